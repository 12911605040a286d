#include "speech/generation/TextChunker.h"

#include <algorithm>

namespace speech {

static bool isWhitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the UTF-8 scalar of `length` bytes at `p`; U+FFFD when malformed.
static char32_t scalarAt(std::string_view text, size_t start, size_t length) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[start + i]); };
  if (length == 1) return byte(0);
  char32_t c = byte(0) & (0x7F >> length);
  for (size_t i = 1; i < length; i++) {
    if ((byte(i) & 0xC0) != 0x80) return 0xFFFD;
    c = (c << 6) | (byte(i) & 0x3F);
  }
  return c;
}

static size_t sequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

std::string trimmed(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t length = std::min(sequenceLength(static_cast<unsigned char>(text[begin])), text.size() - begin);
    if (!isWhitespace(scalarAt(text, begin, length))) break;
    begin += length;
  }
  size_t end = text.size();
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) start--;
    size_t length = end - start;
    if (sequenceLength(static_cast<unsigned char>(text[start])) != length) length = 1, start = end - 1;
    if (!isWhitespace(scalarAt(text, start, length))) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

// The end (one past the last byte) of the last occurrence of any of `marks`,
// or npos.
static size_t endOfLast(std::string_view text, std::initializer_list<std::string_view> marks) {
  size_t best = std::string_view::npos;
  for (std::string_view mark : marks) {
    size_t at = text.rfind(mark);
    if (at == std::string_view::npos) continue;
    size_t end = at + mark.size();
    if (best == std::string_view::npos || end > best) best = end;
  }
  return best;
}

std::optional<std::string> lastNaturalBoundary(std::string_view text, int minTokenCount, const EncodeText& encode) {
  auto acceptable = [&](const std::string& candidate) {
    return int64_t(encode(candidate).size()) >= int64_t(minTokenCount);
  };
  // Sentence ends, then clause marks ("–" is the en dash).
  for (auto marks : {std::initializer_list<std::string_view>{".", "!", "?", "\n"},
                     std::initializer_list<std::string_view>{",", ";", ":", "-", "\xE2\x80\x93"}}) {
    size_t end = endOfLast(text, marks);
    if (end == std::string_view::npos) continue;
    std::string candidate = trimmed(text.substr(0, end));
    if (acceptable(candidate)) return candidate;
  }
  size_t space = text.rfind(' ');
  if (space != std::string_view::npos) {
    std::string candidate = trimmed(text.substr(0, space));
    if (acceptable(candidate)) return candidate;
  }
  return std::nullopt;
}

std::vector<std::string> TextChunker::chunk(std::string_view text) const {
  const std::string whole = trimmed(text);
  if (whole.empty()) return {};
  const std::vector<int32_t> tokens = encodeText(whole);
  if (int64_t(tokens.size()) <= int64_t(targetChunkSize)) return {whole};

  std::vector<std::string> pieces;
  size_t offset = 0;  // tokens already spoken for
  for (;;) {
    const size_t remaining = tokens.size() - offset;
    if (int64_t(remaining) <= int64_t(targetChunkSize)) {
      std::string tail = trimmed(decodeTokens(std::vector<int32_t>(tokens.begin() + offset, tokens.end())));
      if (!tail.empty()) {
        if (int64_t(encodeText(tail).size()) < int64_t(minChunkSize) && !pieces.empty())
          pieces.back() += " " + tail;
        else
          pieces.push_back(std::move(tail));
      }
      break;
    }
    const size_t windowSize = size_t(std::max(targetChunkSize, 0));
    std::string window = trimmed(
        decodeTokens(std::vector<int32_t>(tokens.begin() + offset, tokens.begin() + offset + windowSize)));
    std::string piece = lastNaturalBoundary(window, minChunkSize, encodeText).value_or(window);
    const size_t used = encodeText(piece).size();
    if (!piece.empty()) pieces.push_back(std::move(piece));
    offset += std::max<size_t>(1, std::min(used, remaining));
  }
  return pieces;
}

}  // namespace speech
