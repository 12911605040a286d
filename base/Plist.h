// Property lists (XML and binary) as JSON-like values, through libplist.
//
// Reading maps a property list onto `base::Json`:
//   dictionary -> object          array   -> array
//   string     -> string          boolean -> boolean
//   integer    -> integer (values above 2^63-1 read back as negative int64,
//                 the way 64-bit signed integers are stored)
//   real       -> float           date    -> string in `clockString` form
//   data       -> binary (Json::binary_t, raw bytes)
//   uid        -> integer
// Strings are UTF-8 both ways: each ill-formed sequence in a string or a key
// becomes U+FFFD (maximal subparts), never a cut-short or unreadable value.
// Input that is not a well-formed property list (truncated, wrong magic,
// nesting deeper than `kPlistMaxDepth`, cyclic binary references...) gives
// an absent value; it never crashes.
//
// Writing maps back the other way: objects, arrays, strings, booleans,
// integers, floats and binary values. Null has no property-list form and is
// left out of objects and arrays.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/Json.h"

namespace base {

// Deeper nesting than this is treated as malformed.
inline constexpr int kPlistMaxDepth = 256;

// Parses XML or binary property-list bytes (detected by their content).
std::optional<Json> parsePlist(std::string_view bytes);
// Reads and parses a property-list file (at most 64 MiB).
std::optional<Json> readPlist(const std::string& path);
// Reads a file and keeps it only when its root is a dictionary. The usual
// way to read an Info.plist.
std::optional<Json> readPlistDictionary(const std::string& path);

enum class PlistFormat { xml, binary };
// Serialises `value`; absent when it has no property-list form (a null root,
// or nesting deeper than kPlistMaxDepth).
std::optional<std::string> plistBytes(const Json& value, PlistFormat format);

}  // namespace base
