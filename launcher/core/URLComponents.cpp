/*
 * Parses URL references into components and composes URLs with one query item. Parsing first
 * checks the whole text character by character, then splits it, then takes the host out of the
 * authority; a failure at any stage yields no result instead of a partial one. The scheme lookup
 * rests on that parse, while the path extension works on plain text.
 */
#include "launcher/core/URLComponents.h"

#include "base/Text.h"

namespace launcher {

namespace {

// Every character allowed, every escape complete, and "#" at most once.
bool holdsOnlyURLText(std::string_view text) {
  size_t hashes = 0;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c == '%') {
      // Two more characters must follow: "%4" at the end fails because i + 2 equals the size,
      // while "%41" passes.
      if (i + 2 >= text.size() || !base::isAsciiHexDigit(text[i + 1]) || !base::isAsciiHexDigit(text[i + 2]))
        return false;
      // Skips the two digits just checked; the loop's own step passes the "%".
      i += 2;
    } else if (c == '#') {
      if (++hashes > 1) return false;
    } else if (!base::isURLCharacter(c)) {
      return false;
    }
  }
  return true;
}

// The host of an authority: the user part dropped, an IP literal kept in its
// brackets, a port (digits only) dropped. Absent when the authority is
// malformed.
std::optional<std::string_view> hostOf(std::string_view authority) {
  // Cuts at the last "@", so "a@b@c" leaves "c".
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  // Handled before the port search, since an IP literal holds colons itself: "[::1]:80" gives
  // "[::1]".
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after[0] != ':') return std::nullopt;
    return authority.substr(0, close + 1);
  }
  // "example.com:80" gives "example.com". An empty port is accepted, so "example.com:" gives the
  // same, and an empty authority gives an empty host, not an absent one.
  size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) return authority;
  for (char c : authority.substr(colon + 1))
    if (!base::isAsciiDigit(c)) return std::nullopt;
  return authority.substr(0, colon);
}

}  // namespace

std::optional<URLComponents> parseURLComponents(std::string_view text) {
  if (!holdsOnlyURLText(text)) return std::nullopt;
  base::URLReference parts = base::splitURLReference(text);
  URLComponents url;
  if (parts.scheme) url.scheme = std::string(*parts.scheme);
  if (parts.authority) {
    auto host = hostOf(*parts.authority);
    if (!host) return std::nullopt;
    url.percentEncodedHost = std::string(*host);
    url.host = base::percentDecoded(*host);
  } else {
    // Brackets belong to a host; in a relative reference a colon in the first
    // segment would have made it a scheme.
    if (parts.path.find_first_of("[]") != std::string_view::npos) return std::nullopt;
    // Only the text before the first "/" counts: "1:b" without a scheme is refused, "a/b:c" is
    // not.
    if (!parts.scheme && parts.path.substr(0, parts.path.find('/')).find(':') != std::string_view::npos)
      return std::nullopt;
  }
  url.percentEncodedPath = std::string(parts.path);
  url.path = base::percentDecoded(parts.path);
  if (parts.query) url.query = std::string(*parts.query);
  if (parts.fragment) url.fragment = std::string(*parts.fragment);
  return url;
}

std::optional<std::string> lowerCasedSchemeOf(std::string_view text) {
  auto url = parseURLComponents(text);
  if (!url || !url->scheme) return std::nullopt;
  return base::asciiLowercased(*url->scheme);
}

std::string urlWithQueryItem(const std::string& scheme, const std::string& host, const std::string& name,
                             const std::string& value) {
  const std::string_view hostAllowed = "!$&'()*+,;=";
  const std::string_view queryAllowed = "!$'()*,;:@/?";
  return scheme + "://" + base::percentEncoded(host, hostAllowed) + "?" + base::percentEncoded(name, queryAllowed) +
         "=" + base::percentEncoded(value, queryAllowed);
}

std::string pathExtension(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Searching only after the last "/" keeps a folder's dot out: "a.d/file" gives "", "x.tar.gz"
  // gives "gz" and "name." gives "".
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "";
  return std::string(name.substr(dot + 1));
}

}  // namespace launcher
