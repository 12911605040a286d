// Text helpers shared by every program: ASCII classes and case, UTF-8
// decoding and encoding, Unicode white space, percent-encoding, and the parts
// of a URL reference.
//
// UTF-8 is decoded strictly (no overlong forms, no surrogates, nothing above
// U+10FFFF). Where ill-formed input is replaced rather than refused, each
// maximal subpart of an ill-formed sequence becomes one U+FFFD, as the Unicode
// standard recommends and as browsers' and Rust's lossy decoders do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// ---------------------------------------------------------------- ASCII

inline bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
inline bool isAsciiHexDigit(char c) { return isAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The value of a hexadecimal digit; -1 for any other character.
int hexDigitValue(char c);

// Only A-Z and a-z change; every other byte, UTF-8 included, stays.
std::string asciiLowercased(std::string_view text);
std::string asciiUppercased(std::string_view text);

// ---------------------------------------------------------------- UTF-8

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// One step of decoding at a position.
struct Utf8Step {
  char32_t point = kReplacementCharacter;  // U+FFFD when ill-formed
  size_t length = 1;                       // bytes taken: the sequence, or the maximal subpart (>= 1)
  bool wellFormed = false;
};
// Decodes the sequence that starts at `text[i]`; `i` must be inside `text`.
Utf8Step decodeUtf8At(std::string_view text, size_t i);

// True when all of `text` is well-formed UTF-8.
bool isValidUtf8(std::string_view text);

// The code points of `text`; absent on any ill-formed sequence.
std::optional<std::u32string> decodeUtf8(std::string_view text);
// The code points of `text`, each maximal subpart of an ill-formed sequence
// replaced by U+FFFD.
std::u32string decodeUtf8Lossy(std::string_view text);

// Appends `text`, each maximal subpart of an ill-formed sequence replaced by
// U+FFFD.
void appendWithReplacement(std::string_view text, std::string& out);

// Appends the UTF-8 form of `point` (a Unicode scalar value).
void appendUtf8(std::string& out, char32_t point);
std::string encodeUtf8(std::u32string_view points);

// Decodes the code point at `text[i]` and moves `i` past it; `text` must be
// well-formed UTF-8 and `i` inside it. For loops over text already checked.
inline char32_t nextCodePoint(std::string_view text, size_t& i) {
  auto byte = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(text[k])); };
  char32_t c = byte(i);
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
// first byte; `text` must be well-formed UTF-8 and `i` > 0.
inline char32_t previousCodePoint(std::string_view text, size_t& i) {
  size_t start = i - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  size_t k = start;
  char32_t c = nextCodePoint(text, k);
  i = start;
  return c;
}

// Unicode White_Space (line breaks included).
bool isUnicodeWhiteSpace(char32_t c);

// ---------------------------------------------------------------- URLs

// Percent-encodes every byte outside the unreserved set (A-Z a-z 0-9 - . _ ~)
// and `alsoAllowed`, with upper-case hexadecimal digits.
std::string percentEncoded(std::string_view bytes, std::string_view alsoAllowed = {});
// Decodes every complete escape ("%" and two hexadecimal digits); anything
// else, an incomplete escape included, stays as written.
std::string percentDecoded(std::string_view text);

// A character a URL reference may hold outside escapes (RFC 3986: unreserved,
// general delimiters and sub-delimiters; "%" and "#" are not among them).
bool isURLCharacter(char c);

// A scheme name: a letter, then letters, digits, "+", "-" or ".".
bool isSchemeName(std::string_view text);

// The five parts of a URL reference, split as RFC 3986 (appendix B) does:
// scheme ":" "//" authority path "?" query "#" fragment. The parts point into
// the text given. A scheme is taken only where its name is valid; otherwise
// the text is a relative reference and `scheme` is absent.
struct URLReference {
  std::optional<std::string_view> scheme;
  std::optional<std::string_view> authority;  // present when "//" follows the scheme
  std::string_view path;
  std::optional<std::string_view> query;
  std::optional<std::string_view> fragment;  // after the first "#"
};
URLReference splitURLReference(std::string_view text);

}  // namespace base
