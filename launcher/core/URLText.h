// Composing URL texts: percent-encoding, the services URL, path extensions.
// (Reading them is URLComponents.h.)
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace launcher {

// Percent-encodes every byte outside the unreserved set and `alsoAllowed`.
std::string percentEncoded(std::string_view bytes, std::string_view alsoAllowed);

// "<scheme>://<host>?<name>=<value>" with the host and the value
// percent-encoded: a query value keeps "/", ":", "@", "?" and the sub-
// delimiters other than "&", "=" and "+", which would split or change the
// value for a reader of the query.
std::string urlWithQueryItem(const std::string& scheme, const std::string& host, const std::string& name,
                             const std::string& value);

// The extension of a path's last component, after its last "." ("" when
// there is none, or when the only "." starts the name).
std::string pathExtension(std::string_view path);

std::string lowerCased(std::string text);

}  // namespace launcher
