// JSON helpers shared by every program.
//
// Input is read leniently: a member of the wrong type counts as absent, and
// parsing never throws. Containers nested deeper than `kJsonMaxDepth` are
// refused: copying, comparing and serialising a value recurse over its
// depth, so a file of a million brackets would otherwise overflow the stack
// long after it was read. Output written to files uses sorted keys (nlohmann's
// `json` keeps its objects sorted); where a member order is fixed by a format,
// use `OrderedJson`, which keeps insertion order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include <nlohmann/json.hpp>

namespace base {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// No JSON any of the programs reads comes near this; real files nest a few
// levels.
inline constexpr size_t kJsonMaxDepth = 512;

// Parses `text`; absent when it is not JSON (or holds trailing garbage, or
// nests deeper than kJsonMaxDepth). `problem`, when given, receives why.
std::optional<Json> parseJson(std::string_view text, std::string* problem = nullptr);
// Parses `text` and keeps it only when it is an object.
std::optional<Json> parseJsonObject(std::string_view text, std::string* problem = nullptr);

// What a JSON exception says, without nlohmann's "[json.exception...] " tag.
std::string jsonProblemOf(const std::exception& error);

// The text of a refusal for nesting, for readers with a SAX parser of their
// own: "nested deeper than 512 levels".
std::string tooDeepProblem();

// Member readers: absent when `object` is not an object, has no such member,
// or the member has another type.
std::optional<std::string> stringMember(const Json& object, std::string_view key);
std::optional<bool> boolMember(const Json& object, std::string_view key);
// Any JSON number.
std::optional<double> numberMember(const Json& object, std::string_view key);
// A JSON integer, or a float with an integral value, that fits in int64.
std::optional<int64_t> integerMember(const Json& object, std::string_view key);
// An integer member from 0 to UINT32_MAX (key codes, modifier masks...).
std::optional<uint32_t> unsigned32Member(const Json& object, std::string_view key);
// An integer member that can be a process id: from 1 to INT32_MAX; a larger
// one is refused rather than wrapped around onto some other process.
std::optional<pid_t> pidMember(const Json& object, std::string_view key);
const Json* objectMember(const Json& object, std::string_view key);
const Json* arrayMember(const Json& object, std::string_view key);

// Compact serialisation that never throws: invalid UTF-8 in strings is
// replaced by U+FFFD. Keys come out sorted for `Json`, in insertion order for
// `OrderedJson`.
std::string compact(const Json& value);
std::string compact(const OrderedJson& value);

}  // namespace base
