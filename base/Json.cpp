#include "base/Json.h"

#include <cmath>
#include <limits>

namespace base {

std::optional<Json> parseJson(std::string_view text) {
  Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::optional<Json> parseJsonObject(std::string_view text) {
  auto value = parseJson(text);
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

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
    if (!std::isfinite(d) || d != std::trunc(d)) return std::nullopt;
    if (d < -9.2e18 || d > 9.2e18) return std::nullopt;
    return int64_t(d);
  }
  return std::nullopt;
}

std::optional<uint32_t> unsigned32Member(const Json& object, std::string_view key) {
  auto number = integerMember(object, key);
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
