/*
 * Turns a menu row's key string into the key equivalent and modifier mask that MenuOwner::menuOf
 * puts on the item, stripping modifiers from the front before looking up or lowercasing the rest.
 */
#include "launcher/desktop/MenuKeys.h"

#include <utf8proc.h>

#include "platform/desktop/Desktop.h"

namespace launcher {

const std::vector<std::pair<std::string, uint64_t>> menuKeyModifiers = {
    {"⌘", desktop::kMenuCommand},
    {"⇧", desktop::kMenuShift},
    {"⌥", desktop::kMenuOption},
    {"⌃", desktop::kMenuControl},
};

const std::vector<std::pair<std::string, std::string>> menuKeyGlyphs = {
    {"Space", " "},           {"↩", "\r"},           {"⎋", "\x1b"},         {"⇥", "\t"},           {"⌫", "\x7f"},
    {"↑", "\xef\x9c\x80"},    {"↓", "\xef\x9c\x81"}, {"←", "\xef\x9c\x82"}, {"→", "\xef\x9c\x83"},
};

namespace {

// Lower case, code point by code point; bytes that are not UTF-8 stay.
std::string lowered(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  size_t at = 0;
  while (at < text.size()) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(bytes + at, utf8proc_ssize_t(text.size() - at), &cp);
    // A malformed sequence gives a negative count; copying one byte and stepping past it keeps the
    // loop moving.
    if (n <= 0) {
      out.push_back(text[at++]);
      continue;
    }
    utf8proc_uint8_t encoded[4];
    utf8proc_ssize_t m = utf8proc_encode_char(utf8proc_tolower(cp), encoded);
    out.append(reinterpret_cast<const char*>(encoded), size_t(m));
    // Advances by the bytes read, not written, since lowercasing can change the encoded length.
    at += size_t(n);
  }
  return out;
}

}  // namespace

std::optional<MenuKey> menuKeyOf(std::string key) {
  if (key.rfind("key:", 0) == 0) key.erase(0, 4);
  MenuKey result;
  // Each match restarts the table, so modifiers may come in any order and repeats change nothing:
  // "⇧⌘K" sets both flags and leaves "K".
  for (bool more = true; more;) {
    more = false;
    for (const auto& [glyph, flag] : menuKeyModifiers)
      if (key.rfind(glyph, 0) == 0) {
        result.mask |= flag;
        key.erase(0, glyph.size());
        more = true;
        break;
      }
  }
  // Tested after stripping, so "⌘" alone and "⌘none" also give no key.
  if (key.empty() || key == "none") return std::nullopt;
  // Names match by exact case, before lowercasing: "Space" becomes " ", but "space" stays as it
  // is.
  for (const auto& [name, equivalent] : menuKeyGlyphs)
    if (key == name) {
      result.equivalent = equivalent;
      return result;
    }
  result.equivalent = lowered(key);
  return result;
}

}  // namespace launcher
