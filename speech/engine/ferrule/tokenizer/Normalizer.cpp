/*
 * Applies the configured Unicode normal forms in order, each to the output of the one before,
 * using utf8proc. The result tells the caller whether `out` holds new text; when it is false,
 * `out` is untouched and the original text still stands.
 */
#include "speech/engine/ferrule/tokenizer/Normalizer.h"

#include <cstdlib>
#include <stdexcept>

#include <utf8proc.h>

namespace ferrule::tokenization {

namespace {

bool isAscii(std::string_view text) {
  // Reading bytes as unsigned matters: as signed char, 0x80 and above would be negative and pass
  // as ASCII.
  for (unsigned char c : text)
    if (c >= 0x80) return false;
  return true;
}

utf8proc_option_t optionsOf(NormalForm form) {
  switch (form) {
    case NormalForm::NFC:
      return static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE);
    case NormalForm::NFD:
      return static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_DECOMPOSE);
    case NormalForm::NFKC:
      return static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT);
    case NormalForm::NFKD:
      return static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT);
  }
  return UTF8PROC_STABLE;
}

}  // namespace

bool Normalizer::apply(std::string_view text, std::string& out) const {
  // Every normal form leaves ASCII as it is.
  if (steps_.empty() || isAscii(text)) return false;
  std::string current(text);
  for (NormalForm form : steps_) {
    // utf8proc_map allocates this buffer, and the caller must release it with free.
    utf8proc_uint8_t* result = nullptr;
    const utf8proc_ssize_t length =
        utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(current.data()),
                     static_cast<utf8proc_ssize_t>(current.size()), &result, optionsOf(form));
    if (length < 0) {
      // Only reachable on ill-formed input or exhausted memory; callers pass valid UTF-8.
      throw std::runtime_error(std::string("Unicode normalisation failed: ") + utf8proc_errmsg(length));
    }
    current.assign(reinterpret_cast<const char*>(result), static_cast<size_t>(length));
    std::free(result);
  }
  // Text that was already normalised counts as unchanged.
  if (current == text) return false;
  out = std::move(current);
  return true;
}

}  // namespace ferrule::tokenization
