/*
 * Builds URL text from raw strings and offers two small text helpers. The query URL is put
 * together from pieces that each pass through the percent encoder with their own set of extra
 * allowed characters; the scheme is inserted as given.
 */
#include "launcher/core/URLText.h"

namespace launcher {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

}  // namespace

// A "%" is encoded like other reserved bytes unless allowed, so text that is already encoded gets
// encoded twice: "%20" becomes "%2520".
std::string percentEncoded(std::string_view bytes, std::string_view alsoAllowed) {
  static const char hex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(bytes.size());
  for (char c : bytes) {
    if (isUnreserved(c) || alsoAllowed.find(c) != std::string_view::npos) {
      encoded.push_back(c);
    } else {
      // Where char is signed, a byte above 127 would be negative and index outside the table;
      // unsigned, 0xE9 gives "%E9".
      auto byte = static_cast<unsigned char>(c);
      encoded.push_back('%');
      encoded.push_back(hex[byte >> 4]);
      encoded.push_back(hex[byte & 15]);
    }
  }
  return encoded;
}

std::string urlWithQueryItem(const std::string& scheme, const std::string& host, const std::string& name,
                             const std::string& value) {
  const std::string_view hostAllowed = "!$&'()*+,;=";
  const std::string_view queryAllowed = "!$'()*,;:@/?";
  // A value "a&b=c" ends as "a%26b%3Dc", so it stays one item.
  return scheme + "://" + percentEncoded(host, hostAllowed) + "?" + percentEncoded(name, queryAllowed) + "=" +
         percentEncoded(value, queryAllowed);
}

std::string pathExtension(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "";
  return std::string(name.substr(dot + 1));
}

// Changes only A to Z, independent of locale, so bytes of UTF-8 sequences stay intact.
std::string lowerCased(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return text;
}

}  // namespace launcher
