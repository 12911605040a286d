// URL text, read and composed the way the platform's URL components do.
//
// Reading: a string that is not a well-formed URL reference (a space, a
// stray "%", a second "#", a byte outside ASCII, a port that is not digits,
// a bracket outside a host...) does not parse at all. The parts are split by
// base::splitURLReference; this adds the checks and the host.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace launcher {

struct URLComponents {
  std::optional<std::string> scheme;  // as written; absent for a relative reference
  // With an authority ("//host"): the host without user and port, brackets of
  // an IP literal kept; as written, and percent-decoded.
  std::optional<std::string> percentEncodedHost;
  std::optional<std::string> host;
  std::string percentEncodedPath;  // as written
  std::string path;                // percent-decoded
  std::optional<std::string> query;  // as written
  std::optional<std::string> fragment;
};

std::optional<URLComponents> parseURLComponents(std::string_view text);

// The scheme of `text`, lower-cased, when it parses and has one.
std::optional<std::string> lowerCasedSchemeOf(std::string_view text);

// "<scheme>://<host>?<name>=<value>" with the host and the value
// percent-encoded: a query value keeps "/", ":", "@", "?" and the sub-
// delimiters other than "&", "=" and "+", which would split or change the
// value for a reader of the query.
std::string urlWithQueryItem(const std::string& scheme, const std::string& host, const std::string& name,
                             const std::string& value);

// The extension of a path's last component, after its last "." ("" when
// there is none, or when the only "." starts the name).
std::string pathExtension(std::string_view path);

}  // namespace launcher
