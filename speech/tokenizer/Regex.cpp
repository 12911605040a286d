#define PCRE2_CODE_UNIT_WIDTH 8
#include "speech/tokenizer/Regex.h"

#include <stdexcept>

#include <pcre2.h>

#include "speech/tokenizer/Tokenizer.h"

namespace ferrule::tokenization {

std::string withOnigurumaWhiteSpace(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size() + 16);
  bool inClass = false;
  size_t i = 0;
  while (i < pattern.size()) {
    const char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      const char e = pattern[i + 1];
      if (e == 'Q') {  // \Q...\E is literal text
        const size_t end = pattern.find("\\E", i + 2);
        const size_t stop = end == std::string_view::npos ? pattern.size() : end + 2;
        out.append(pattern.substr(i, stop - i));
        i = stop;
        continue;
      }
      if (e == 's') {
        // In a negated class, adding U+0085 to the excluded set is what is wanted too.
        out += inClass ? "\\s\\x{85}" : "[\\s\\x{85}]";
      } else if (e == 'S' && !inClass) {
        out += "[^\\s\\x{85}]";
      } else {
        // \S inside a class stays as it is (no pattern we read has one there).
        out += c;
        out += e;
      }
      i += 2;
      continue;
    }
    if (!inClass && c == '[') {
      inClass = true;
      out += c;
      ++i;
      if (i < pattern.size() && pattern[i] == '^') out += pattern[i++];
      if (i < pattern.size() && pattern[i] == ']') out += pattern[i++];  // a leading ] is literal
      continue;
    }
    if (inClass && c == '[' && i + 1 < pattern.size() && pattern[i + 1] == ':') {
      const size_t end = pattern.find(":]", i + 2);
      if (end != std::string_view::npos) {
        out.append(pattern.substr(i, end + 2 - i));
        i = end + 2;
        continue;
      }
    }
    if (inClass && c == ']') inClass = false;
    out += c;
    ++i;
  }
  return out;
}

Regex::Regex(std::string_view pattern) {
  const std::string adjusted = withOnigurumaWhiteSpace(pattern);
  int error = 0;
  PCRE2_SIZE offset = 0;
  auto* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(adjusted.data()), adjusted.size(),
                             PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
  if (!code) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    throw std::invalid_argument(std::string(reinterpret_cast<const char*>(message)) + " at offset " +
                                std::to_string(offset));
  }
  code_ = code;
  jit_ = pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0;
}

Regex::~Regex() { pcre2_code_free(static_cast<pcre2_code*>(code_)); }

Regex::Matcher::Matcher(const Regex& regex)
    : regex_(regex),
      matchData_(pcre2_match_data_create_from_pattern(static_cast<pcre2_code*>(regex.code_), nullptr)) {
  if (!matchData_) throw std::bad_alloc();
}

Regex::Matcher::~Matcher() { pcre2_match_data_free(static_cast<pcre2_match_data*>(matchData_)); }

bool Regex::Matcher::find(std::string_view subject, size_t from, size_t& start, size_t& end) {
  auto* code = static_cast<pcre2_code*>(regex_.code_);
  auto* data = static_cast<pcre2_match_data*>(matchData_);
  const auto* text = reinterpret_cast<PCRE2_SPTR>(subject.data());
  while (from < subject.size()) {
    // Empty matches split nothing: ask for a non-empty one at the start position.
    int rc = PCRE2_ERROR_JIT_STACKLIMIT;
    if (regex_.jit_) rc = pcre2_jit_match(code, text, subject.size(), from, PCRE2_NOTEMPTY_ATSTART, data, nullptr);
    // The interpreter keeps its backtracking state on the heap: it takes over
    // when the JIT's stack is too small for a very long piece.
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT)
      rc = pcre2_match(code, text, subject.size(), from, PCRE2_NOTEMPTY_ATSTART | PCRE2_NO_UTF_CHECK, data, nullptr);
    if (rc == PCRE2_ERROR_NOMATCH) return false;
    if (rc < 0) {
      PCRE2_UCHAR message[256];
      pcre2_get_error_message(rc, message, sizeof message);
      throw TokenizerError(std::string("the pre-tokenizer pattern failed on this text: ") +
                           reinterpret_cast<const char*>(message));
    }
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
    start = ovector[0];
    end = ovector[1];
    if (end > start) return true;
    // An empty match later on (NOTEMPTY_ATSTART only guards the start): search past it.
    from = start + 1;
    while (from < subject.size() && (static_cast<unsigned char>(subject[from]) & 0xC0) == 0x80) ++from;
  }
  return false;
}

}  // namespace ferrule::tokenization
