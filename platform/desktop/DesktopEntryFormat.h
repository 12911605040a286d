// The desktop entry format (.desktop files), as far as the launcher reads
// and writes entries of its own: login items in the autostart folder, and
// the handler of the application's URL schemes.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace desktop {

using DesktopEntryKeys = std::vector<std::pair<std::string, std::string>>;

// A key-file string value: backslash, line breaks and tabs escaped, and a
// leading blank kept with "\s"; and back.
std::string keyFileString(const std::string& text);
std::string unescapedKeyFileString(const std::string& text);

// The keys of the "[Desktop Entry]" group, in file order, values unescaped.
DesktopEntryKeys desktopEntryKeys(const std::string& text);
std::optional<std::string> keyOf(const DesktopEntryKeys& keys, const std::string& key);
// A "[Desktop Entry]" group holding `keys` in order, each value escaped as a
// key-file string: what `desktopEntryKeys` reads back.
std::string desktopEntryText(const DesktopEntryKeys& keys);

// An entry file the launcher writes, as found at its path before writing:
// absent, or present with its keys, or present but unreadable (`keys`
// absent). Anything present may belong to another program.
struct FoundDesktopEntry {
  bool present = false;
  std::optional<DesktopEntryKeys> keys;
};
FoundDesktopEntry findDesktopEntry(const std::string& path);

// Whether the entry format asks for an argument to be quoted (it is empty
// or holds a blank or one of its reserved characters).
bool needsQuoting(const std::string& argument);

// The Exec value of a desktop entry that runs `arguments` (program first)
// exactly: each argument quoted where the entry format asks for it and "%"
// doubled (unescaped: writing it as a key-file string is `desktopEntryText`'s
// part). Absent when an argument cannot be carried (invalid UTF-8, a control
// character other than tab, line feed and carriage return) or there is no
// program.
std::optional<std::string> desktopExecValue(const std::vector<std::string>& arguments, std::string* problem = nullptr);

}  // namespace desktop
