/*
 * Converts and checks text byte by byte: ASCII case, UTF-8, percent escapes and URL parts.
 * `decodeUtf8At` holds the decoding rules; the strict, lossy and appending decoders loop over it,
 * advance by the length it returns, and differ in what they do with an ill-formed step.
 * `isValidUtf8` repeats the same rules in its own loop, so a change to one must be made in the
 * other. No state is kept between calls.
 */
#include "base/Text.h"

#include <cstring>

namespace base {

// ---------------------------------------------------------------- ASCII

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string asciiLowercased(std::string_view text) {
  std::string out(text);
  // Plain range tests don't depend on the locale, and bytes of multi-byte UTF-8 characters fall
  // outside them.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

std::string asciiUppercased(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return out;
}

// ---------------------------------------------------------------- UTF-8

Utf8Step decodeUtf8At(std::string_view text, size_t i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = at(i);
  if (lead < 0x80) return {lead, 1, true};
  size_t need;
  char32_t point;
  unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte
  // C0 and C1 could only start overlong forms of ASCII, so two-byte leads begin at C2.
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1, point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2, point = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3, point = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // no overlong forms
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    // A stray continuation byte, C0, C1, or F5 and above: the defaults report U+FFFD, one byte
    // long.
    return {};
  }
  for (size_t k = 1; k <= need; ++k) {
    // A missing or unexpected byte ends the maximal subpart before it.
    if (i + k >= text.size()) return {kReplacementCharacter, k, false};
    const unsigned char c = at(i + k);
    // The length `k` leaves out the offending byte, so the next step decodes it afresh: E2 82 41
    // gives one U+FFFD of length 2, then "A". ED A0 80 already fails at the second byte, and its
    // other two bytes fail as leads, giving three U+FFFD.
    if (c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xBF)) return {kReplacementCharacter, k, false};
    // Each continuation byte adds six bits: E2 82 AC goes from 2 to 0x82 to 0x20AC.
    point = (point << 6) | (c & 0x3F);
  }
  return {point, need + 1, true};
}

bool isValidUtf8(std::string_view text) {
  // The same rules as decodeUtf8At, written out for speed: a tokenizer checks
  // every text it encodes and decodes.
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  auto continuation = [](unsigned char c) { return (c & 0xC0) == 0x80; };
  while (p < end) {
    // Eight ASCII bytes at a time: the common case for most text.
    if (end - p >= 8) {
      uint64_t word;
      // Copying avoids an unaligned read through a cast pointer.
      std::memcpy(&word, p, 8);
      // The mask picks the top bit of each byte, so the test works in either byte order. One
      // non-ASCII byte sends the loop through the single-character path below.
      if (!(word & 0x8080808080808080ull)) {
        p += 8;
        continue;
      }
    }
    const unsigned char lead = *p;
    if (lead < 0x80) {
      ++p;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      // The length is tested first, so `p[1]` is never read past the end.
      if (end - p < 2 || !continuation(p[1])) return false;
      p += 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      if (end - p < 3 || !continuation(p[1]) || !continuation(p[2])) return false;
      if (lead == 0xE0 && p[1] < 0xA0) return false;  // overlong
      if (lead == 0xED && p[1] > 0x9F) return false;  // surrogate
      p += 3;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      if (end - p < 4 || !continuation(p[1]) || !continuation(p[2]) || !continuation(p[3])) return false;
      if (lead == 0xF0 && p[1] < 0x90) return false;  // overlong
      if (lead == 0xF4 && p[1] > 0x8F) return false;  // above U+10FFFF
      p += 4;
    } else {
      return false;
    }
  }
  return true;
}

std::optional<std::u32string> decodeUtf8(std::string_view text) {
  std::u32string points;
  // A code point takes at least one byte, so the byte count is enough room.
  points.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    Utf8Step step = decodeUtf8At(text, i);
    if (!step.wellFormed) return std::nullopt;
    points.push_back(step.point);
    i += step.length;
  }
  return points;
}

std::u32string decodeUtf8Lossy(std::string_view text) {
  std::u32string points;
  points.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    Utf8Step step = decodeUtf8At(text, i);
    points.push_back(step.point);
    // The length is at least 1 even for ill-formed input, so the loop always moves on.
    i += step.length;
  }
  return points;
}

void appendWithReplacement(std::string_view text, std::string& out) {
  // `text` must not point into `out`, whose buffer may move here. Room can still run short, as one
  // bad byte becomes the three bytes of U+FFFD.
  out.reserve(out.size() + text.size());
  for (size_t i = 0; i < text.size();) {
    Utf8Step step = decodeUtf8At(text, i);
    if (step.wellFormed)
      out.append(text.data() + i, step.length);
    else
      appendUtf8(out, kReplacementCharacter);
    i += step.length;
  }
}

void appendUtf8(std::string& out, char32_t c) {
  // The smallest form that fits is chosen, so no overlong form is written: U+20AC lies below
  // 0x10000 and becomes E2 82 AC.
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string encodeUtf8(std::u32string_view points) {
  std::string out;
  out.reserve(points.size());
  for (char32_t c : points) appendUtf8(out, c);
  return out;
}

bool isUnicodeWhiteSpace(char32_t c) {
  // Zero-width characters such as U+200B and U+FEFF do not have this property and give false.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// ---------------------------------------------------------------- URLs

namespace {

bool isUnreserved(char c) { return isAsciiLetter(c) || isAsciiDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

}  // namespace

std::string percentEncoded(std::string_view bytes, std::string_view alsoAllowed) {
  static const char hex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(bytes.size());
  for (char c : bytes) {
    if (isUnreserved(c) || alsoAllowed.find(c) != std::string_view::npos) {
      encoded.push_back(c);
    } else {
      // Without the unsigned conversion, a byte above 7F could be negative and index outside
      // `hex`. The bytes C3 A9 become "%C3%A9".
      auto byte = static_cast<unsigned char>(c);
      encoded.push_back('%');
      encoded.push_back(hex[byte >> 4]);
      encoded.push_back(hex[byte & 15]);
    }
  }
  return encoded;
}

std::string percentDecoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); i++) {
    // Output is not scanned again, so "%2541" gives "%41", not "A". The bounds test leaves a
    // trailing "%4" as written.
    if (text[i] == '%' && i + 2 < text.size() && isAsciiHexDigit(text[i + 1]) && isAsciiHexDigit(text[i + 2])) {
      out.push_back(char(hexDigitValue(text[i + 1]) * 16 + hexDigitValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

bool isURLCharacter(char c) {
  if (isUnreserved(c)) return true;
  switch (c) {
    case ':': case '/': case '?': case '[': case ']': case '@':                // general delimiters
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*':
    case '+': case ',': case ';': case '=':                                    // sub-delimiters
      return true;
    default:
      return false;
  }
}

bool isSchemeName(std::string_view text) {
  if (text.empty() || !isAsciiLetter(text[0])) return false;
  for (char c : text.substr(1))
    if (!isAsciiLetter(c) && !isAsciiDigit(c) && c != '+' && c != '-' && c != '.') return false;
  return true;
}

URLReference splitURLReference(std::string_view text) {
  URLReference url;
  std::string_view rest = text;
  // The fragment is cut first because it may itself hold "?" or ":": "a?b#c?d" has query "b" and
  // fragment "c?d".
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  if (size_t question = rest.find('?'); question != std::string_view::npos) {
    url.query = rest.substr(question + 1);
    rest = rest.substr(0, question);
  }
  // A colon after a slash belongs to the path, as in "./a:b". With no slash, `find` gives `npos`,
  // which is larger than any position, so "mailto:x" passes.
  if (size_t colon = rest.find(':'); colon != std::string_view::npos && colon < rest.find('/')) {
    std::string_view scheme = rest.substr(0, colon);
    if (isSchemeName(scheme)) {
      url.scheme = scheme;
      rest = rest.substr(colon + 1);
    }
  }
  if (rest.substr(0, 2) == "//") {
    rest = rest.substr(2);
    size_t end = rest.find('/');
    url.authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  url.path = rest;
  return url;
}

}  // namespace base
