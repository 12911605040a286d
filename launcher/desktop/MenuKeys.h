// Key equivalents of menu rows: "⌘⇧K", "key:⌥Space", "↩".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace launcher {

// Leading characters of a key string and the modifier flags they add.
extern const std::vector<std::pair<std::string, uint64_t>> menuKeyModifiers;
// Key names that stand for another key equivalent.
extern const std::vector<std::pair<std::string, std::string>> menuKeyGlyphs;

struct MenuKey {
  std::string equivalent;
  uint64_t mask = 0;
  bool operator==(const MenuKey&) const = default;
};

// Drops a leading "key:", then takes modifier characters from the front;
// nothing left, or exactly "none", gives no key. The rest is a glyph name's
// equivalent, else the rest in lower case.
std::optional<MenuKey> menuKeyOf(std::string key);

}  // namespace launcher
