// UTF-8 helpers for the tokenizer: validation with replacement, code point
// iteration over text already known to be valid, and a few Unicode classes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ferrule::tokenization {

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool isValidUtf8(std::string_view text);

// Appends `text` to `out`, replacing every ill-formed sequence by U+FFFD. Each
// maximal subpart of an ill-formed sequence becomes one U+FFFD, as the Unicode
// standard recommends and as browsers' and Rust's lossy decoders do.
void appendWithReplacement(std::string_view text, std::string& out);

// Decodes the code point at `text[i]` and advances `i` past it. `text` must be
// valid UTF-8 and `i` inside it.
inline uint32_t nextCodePoint(std::string_view text, size_t& i) {
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(text[k])); };
  uint32_t c = byte(i);
  if (c < 0x80) {
    i += 1;
    return c;
  }
  if (c < 0xE0) {
    c = ((c & 0x1F) << 6) | (byte(i + 1) & 0x3F);
    i += 2;
    return c;
  }
  if (c < 0xF0) {
    c = ((c & 0x0F) << 12) | ((byte(i + 1) & 0x3F) << 6) | (byte(i + 2) & 0x3F);
    i += 3;
    return c;
  }
  c = ((c & 0x07) << 18) | ((byte(i + 1) & 0x3F) << 12) | ((byte(i + 2) & 0x3F) << 6) | (byte(i + 3) & 0x3F);
  i += 4;
  return c;
}

// Decodes the code point that ends just before `text[i]` and moves `i` to its
// first byte. `text` must be valid UTF-8 and `i` > 0.
inline uint32_t previousCodePoint(std::string_view text, size_t& i) {
  size_t start = i - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  size_t k = start;
  uint32_t c = nextCodePoint(text, k);
  i = start;
  return c;
}

void appendCodePoint(std::string& out, uint32_t c);

// Unicode White_Space.
bool isWhiteSpace(uint32_t c);
// A word character: letter, mark, decimal digit or connector punctuation.
bool isWordCharacter(uint32_t c);

}  // namespace ferrule::tokenization
