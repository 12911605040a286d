// Reading URL text the way the platform's URL components do: a string that
// is not a well-formed URL reference (a space, a stray "%", a second "#",
// a byte outside ASCII...) does not parse at all.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace launcher {

struct URLComponents {
  std::optional<std::string> scheme;  // as written; absent for a relative reference
  std::optional<std::string> host;    // with an authority ("//host"), percent-decoded
  std::string path;                   // percent-decoded
  std::optional<std::string> query;   // as written
  std::optional<std::string> fragment;
};

std::optional<URLComponents> parseURLComponents(std::string_view text);

// The scheme of `text`, lower-cased, when it parses and has one.
std::optional<std::string> lowerCasedSchemeOf(std::string_view text);

}  // namespace launcher
