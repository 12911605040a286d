/*
 * Parses text into a JSON document with a limit on nesting, reads typed members from it and writes
 * values back as one line of text. The parser sends its events through a depth-counting handler,
 * which passes them on to the library's document builder or stops the parse. The member readers
 * share one lookup and then test the type, and the narrower integer readers build on the 64-bit
 * one, so a missing or mistyped member comes back absent.
 */
#include "base/Json.h"

#include <cmath>
#include <limits>

namespace base {

namespace {

// nlohmann's own document builder behind a depth count: the parser itself
// keeps its nesting on the heap, but stops as soon as a handler says no.
class DepthLimitedReader {
 public:
  explicit DepthLimitedReader(Json& root) : dom_(root, /*allow_exceptions=*/false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool value) { return dom_.boolean(value); }
  bool number_integer(Json::number_integer_t value) { return dom_.number_integer(value); }
  bool number_unsigned(Json::number_unsigned_t value) { return dom_.number_unsigned(value); }
  bool number_float(Json::number_float_t value, const std::string& text) { return dom_.number_float(value, text); }
  bool string(std::string& value) { return dom_.string(value); }
  bool binary(Json::binary_t& value) { return dom_.binary(value); }
  bool key(std::string& value) { return dom_.key(value); }
  // The count is checked before the builder sees the container, so a refused one never enters the
  // document.
  bool start_object(size_t size) { return enter() && dom_.start_object(size); }
  bool end_object() { return leave() && dom_.end_object(); }
  bool start_array(size_t size) { return enter() && dom_.start_array(size); }
  bool end_array() { return leave() && dom_.end_array(); }
  template <class Exception>
  bool parse_error(size_t position, const std::string& token, const Exception& error) {
    // Kept here because the builder, set not to throw, would report only the failure and lose its
    // text.
    problem = jsonProblemOf(error);
    return dom_.parse_error(position, token, error);
  }

  std::string problem;

 private:
  bool enter() {
    // The 512th open container passes and the 513th stops the parse. Only open ones count, since
    // leave() steps back at each end: [[],[]] reaches depth 2, not 3.
    if (++depth_ <= kJsonMaxDepth) return true;
    problem = tooDeepProblem();
    return false;
  }
  bool leave() {
    depth_--;
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  size_t depth_ = 0;
};

}  // namespace

std::string jsonProblemOf(const std::exception& error) {
  std::string text = error.what();
  // "[json.exception.parse_error.101] parse error at ..." loses everything through the first "] ";
  // text without the tag is returned whole.
  if (text.rfind("[json.exception.", 0) == 0)
    if (size_t end = text.find("] "); end != std::string::npos) text.erase(0, end + 2);
  return text;
}

std::string tooDeepProblem() { return "nested deeper than " + std::to_string(kJsonMaxDepth) + " levels"; }

std::optional<Json> parseJson(std::string_view text, std::string* problem) {
  Json value;
  DepthLimitedReader reader(value);
  // False can mean bad syntax or the depth limit; either way the partly built value is dropped.
  if (!Json::sax_parse(text.begin(), text.end(), &reader)) {
    if (problem) *problem = reader.problem.empty() ? "not JSON" : reader.problem;
    return std::nullopt;
  }
  return value;
}

std::optional<Json> parseJsonObject(std::string_view text, std::string* problem) {
  auto value = parseJson(text, problem);
  if (value && !value->is_object()) {
    if (problem) *problem = "not a JSON object";
    return std::nullopt;
  }
  return value;
}

// The pointer refers into `object` and is good only while that is alive and unchanged. A member
// holding JSON null is found, and then fails the readers' type tests.
static const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> stringMember(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<bool> boolMember(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (!value || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

std::optional<double> numberMember(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (!value || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

std::optional<int64_t> integerMember(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (!value) return std::nullopt;
  if (value->is_number_integer()) return value->get<int64_t>();
  if (value->is_number_unsigned()) {
    uint64_t u = value->get<uint64_t>();
    if (u > uint64_t(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return int64_t(u);
  }
  if (value->is_number_float()) {
    double d = value->get<double>();
    // 3.0 is accepted as 3, while 3.5 is absent.
    if (!std::isfinite(d) || d != std::trunc(d)) return std::nullopt;
    // Just inside the int64 range of about 9.223e18 either way, since converting a double beyond
    // it is undefined behaviour.
    if (d < -9.2e18 || d > 9.2e18) return std::nullopt;
    return int64_t(d);
  }
  return std::nullopt;
}

std::optional<uint32_t> unsigned32Member(const Json& object, std::string_view key) {
  auto number = integerMember(object, key);
  // Tested before narrowing: 4294967296 would otherwise become 0.
  if (!number || *number < 0 || *number > int64_t(UINT32_MAX)) return std::nullopt;
  return uint32_t(*number);
}

std::optional<pid_t> pidMember(const Json& object, std::string_view key) {
  auto pid = integerMember(object, key);
  if (!pid || *pid <= 0 || *pid > INT32_MAX) return std::nullopt;
  return pid_t(*pid);
}

const Json* objectMember(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  return value && value->is_object() ? value : nullptr;
}

const Json* arrayMember(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  return value && value->is_array() ? value : nullptr;
}

std::string compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string compact(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

}  // namespace base
