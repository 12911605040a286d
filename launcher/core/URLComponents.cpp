#include "launcher/core/URLComponents.h"

namespace launcher {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hexValue(char c) { return isDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

// Characters allowed in a URL reference outside percent escapes, "#"
// excepted (it may appear once, before the fragment).
bool isURLCharacter(char c) {
  if (isAlpha(c) || isDigit(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':                                    // unreserved
    case ':': case '/': case '?': case '[': case ']': case '@':                // general delimiters
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*':
    case '+': case ',': case ';': case '=':                                    // sub-delimiters
      return true;
    default:
      return false;
  }
}

std::string decoded(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == '%' && i + 2 < text.size() + 0 && isHex(text[i + 1]) && isHex(text[i + 2])) {
      out.push_back(char(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace

std::optional<URLComponents> parseURLComponents(std::string_view text) {
  // Every character must be allowed, escapes complete, and "#" at most once.
  size_t hashes = 0;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) return std::nullopt;
      i += 2;
    } else if (c == '#') {
      if (++hashes > 1) return std::nullopt;
    } else if (!isURLCharacter(c)) {
      return std::nullopt;
    }
  }
  URLComponents url;
  std::string_view rest = text;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (size_t question = rest.find('?'); question != std::string_view::npos) {
    url.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  // A scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  if (size_t colon = rest.find(':'); colon != std::string_view::npos && colon > 0 && isAlpha(rest[0])) {
    bool scheme = true;
    for (size_t i = 1; i < colon; i++)
      if (!isAlpha(rest[i]) && !isDigit(rest[i]) && rest[i] != '+' && rest[i] != '-' && rest[i] != '.') scheme = false;
    if (scheme && rest.substr(0, colon).find('/') == std::string_view::npos) {
      url.scheme = std::string(rest.substr(0, colon));
      rest = rest.substr(colon + 1);
    }
  }
  if (!url.scheme) {
    // A relative reference: a colon in its first segment makes it invalid.
    size_t slash = rest.find('/');
    if (rest.substr(0, slash).find(':') != std::string_view::npos) return std::nullopt;
  }
  if (rest.substr(0, 2) == "//") {
    rest = rest.substr(2);
    size_t end = rest.find('/');
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    std::string_view host = authority;
    if (!host.empty() && host[0] == '[') {
      size_t close = host.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      std::string_view after = host.substr(close + 1);
      if (!after.empty() && after[0] != ':') return std::nullopt;
      host = host.substr(0, close + 1);
    } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
      for (char c : host.substr(colon + 1))
        if (!isDigit(c)) return std::nullopt;  // a port is digits only
      host = host.substr(0, colon);
    }
    url.host = decoded(host);
  } else if (rest.find_first_of("[]") != std::string_view::npos) {
    return std::nullopt;  // brackets belong to a host
  }
  url.path = decoded(rest);
  return url;
}

std::optional<std::string> lowerCasedSchemeOf(std::string_view text) {
  auto url = parseURLComponents(text);
  if (!url || !url->scheme) return std::nullopt;
  std::string scheme = *url->scheme;
  for (char& c : scheme) c = char(std::tolower(static_cast<unsigned char>(c)));
  return scheme;
}

}  // namespace launcher
