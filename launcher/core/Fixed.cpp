/*
 * Answers questions about the start-up values without changing them; with no arguments the first
 * one reads as an empty string.
 */
#include "launcher/core/Fixed.h"

#include "base/Files.h"

namespace launcher {

std::optional<std::string> Fixed::runtimeMember(const std::string& key) const {
  auto it = runtime.find(key);
  if (it == runtime.end()) return std::nullopt;
  return it->second;
}

// An absent key matches no value, not even an empty one.
bool Fixed::runtimeSays(const std::string& key, const std::string& value) const {
  auto it = runtime.find(key);
  return it != runtime.end() && it->second == value;
}

std::string Fixed::firstArgument() const { return commandLine.empty() ? std::string() : commandLine[0]; }

std::string Fixed::perUserFolder() const {
  return base::joinPath(base::homeFolder(), "Library/Application Support/" + identity);
}

}  // namespace launcher
