#include "speech/tokenizer/Normalizer.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include <utf8proc.h>

#include "base/Text.h"
#include "speech/tokenizer/Tokenizer.h"

namespace ferrule::tokenization {

namespace {

// Characters whose presence cannot change a text under NFC, whatever their
// neighbours: canonical combining class 0, left alone by NFC on their own,
// and never the second half of a canonical composition. A text made only of
// these is already in NFC (the quick check of the Unicode normalisation
// annex), which is what almost all real text is; it skips utf8proc.
class StableForNfc {
 public:
  StableForNfc() : bits_((0x110000 + 63) / 64, ~uint64_t(0)) {
    auto clear = [&](uint32_t c) { bits_[c >> 6] &= ~(uint64_t(1) << (c & 63)); };
    // Hangul vowels and trailing consonants compose with the syllable before them.
    for (uint32_t c = 0x1161; c <= 0x1175; ++c) clear(c);
    for (uint32_t c = 0x11A8; c <= 0x11C2; ++c) clear(c);
    for (uint32_t c = 0x300; c < 0x110000; ++c) {
      if (c >= 0xD800 && c <= 0xDFFF) continue;
      const utf8proc_property_t* p = utf8proc_get_property(static_cast<utf8proc_int32_t>(c));
      if (p->combining_class != 0) {
        clear(c);
        continue;
      }
      if (p->decomp_seqindex == UINT16_MAX || p->decomp_type != 0) continue;  // no canonical decomposition
      // NFC must give the character back, or it is not stable itself.
      utf8proc_int32_t parts[4];
      int last = 0;
      const utf8proc_ssize_t n = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(c), parts, 4,
                                                         UTF8PROC_DECOMPOSE, &last);
      utf8proc_int32_t composed[4] = {parts[0], parts[1], parts[2], parts[3]};
      const utf8proc_ssize_t m =
          n > 0 && n <= 4 ? utf8proc_normalize_utf32(composed, n, static_cast<utf8proc_option_t>(UTF8PROC_COMPOSE |
                                                                                              UTF8PROC_STABLE))
                          : -1;
      if (m != 1 || composed[0] != static_cast<utf8proc_int32_t>(c)) {
        clear(c);
        continue;
      }
      // c is composed from (the rest, its last part): that last part can join
      // the character before it.
      if (n >= 2) clear(static_cast<uint32_t>(parts[n - 1]));
    }
  }

  bool contains(uint32_t c) const { return (bits_[c >> 6] >> (c & 63)) & 1; }

 private:
  std::vector<uint64_t> bits_;
};

const StableForNfc& stableForNfc() {
  static const StableForNfc table;
  return table;
}

// True when NFC leaves `text` as it is, decided without normalising it.
bool alreadyNfc(std::string_view text) {
  // Below U+0300 every character is stable: bytes under 0xCC start only those.
  size_t i = 0;
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0xCC) ++i;
  if (i == text.size()) return true;
  while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
  const StableForNfc& stable = stableForNfc();
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    if (!stable.contains(base::nextCodePoint(text, i))) return false;
  }
  return true;
}

bool isCompatibility(NormalForm form) { return form == NormalForm::NFKC || form == NormalForm::NFKD; }
bool isComposed(NormalForm form) { return form == NormalForm::NFC || form == NormalForm::NFKC; }

int combiningClass(utf8proc_int32_t c) { return utf8proc_get_property(c)->combining_class; }

// One normal form of valid UTF-8 `text`. utf8proc gives the decompositions
// and the composition; the canonical reordering in between is ours, a stable
// sort of each run of combining marks. (utf8proc's own reordering swaps
// neighbours one step at a time: a long run of alternating marks would take
// quadratic time, minutes for a few hundred kilobytes.)
std::string normalize(std::string_view text, NormalForm form) {
  std::vector<utf8proc_int32_t> points;
  points.reserve(text.size() + 16);
  const auto options = static_cast<utf8proc_option_t>(UTF8PROC_DECOMPOSE | UTF8PROC_STABLE |
                                                      (isCompatibility(form) ? UTF8PROC_COMPAT : 0));
  utf8proc_int32_t parts[32];
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<utf8proc_int32_t>(base::nextCodePoint(text, i));
    int boundary = 0;
    const utf8proc_ssize_t n = utf8proc_decompose_char(c, parts, 32, options, &boundary);
    if (n < 0 || n > 32) throw TokenizerError("Unicode normalisation failed");
    points.insert(points.end(), parts, parts + n);
  }
  // Canonical ordering: within each run of non-starters, by combining class, stably.
  for (size_t start = 0; start < points.size();) {
    if (combiningClass(points[start]) == 0) {
      ++start;
      continue;
    }
    size_t end = start + 1;
    while (end < points.size() && combiningClass(points[end]) != 0) ++end;
    if (end - start > 1)
      std::stable_sort(points.begin() + start, points.begin() + end,
                       [](utf8proc_int32_t a, utf8proc_int32_t b) { return combiningClass(a) < combiningClass(b); });
    start = end;
  }
  utf8proc_ssize_t length = static_cast<utf8proc_ssize_t>(points.size());
  if (isComposed(form)) {
    length = utf8proc_normalize_utf32(points.data(), length,
                                      static_cast<utf8proc_option_t>(UTF8PROC_COMPOSE | UTF8PROC_STABLE));
    if (length < 0) throw TokenizerError("Unicode normalisation failed");
  }
  std::string out;
  out.reserve(static_cast<size_t>(length) * 2);
  for (utf8proc_ssize_t k = 0; k < length; ++k) base::appendUtf8(out, static_cast<uint32_t>(points[k]));
  return out;
}

bool isAscii(std::string_view text) {
  for (unsigned char c : text)
    if (c >= 0x80) return false;
  return true;
}

}  // namespace

Normalizer::Normalizer(std::vector<NormalForm> steps) : steps_(std::move(steps)) {
  if (steps_.size() == 1 && steps_[0] == NormalForm::NFC) stableForNfc();
}

bool Normalizer::apply(std::string_view text, std::string& out) const {
  // Every normal form leaves ASCII as it is.
  if (steps_.empty() || isAscii(text)) return false;
  if (steps_.size() == 1 && steps_[0] == NormalForm::NFC && alreadyNfc(text)) return false;
  std::string current(text);
  for (NormalForm form : steps_) current = normalize(current, form);
  if (current == text) return false;
  out = std::move(current);
  return true;
}

}  // namespace ferrule::tokenization
