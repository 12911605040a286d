/*
 * Converts between the text of a desktop entry and a list of its keys, and builds the command line
 * such an entry holds. Reading splits the text into lines, keeps those of the one group and
 * unescapes the values; writing escapes them again. A command passes through two layers:
 * desktopExecValue quotes the arguments, then desktopEntryText escapes the result as a string
 * value. Both layers are needed, in that order, for the command to survive being written and read.
 */
#include "platform/desktop/DesktopEntryFormat.h"

#include <cstring>
#include <unistd.h>

#include "base/Files.h"
#include "base/Text.h"

namespace desktop {

namespace {

const std::string kDesktopGroup = "[Desktop Entry]";

// Characters that make the entry format ask for a quoted argument.
bool isReserved(char c) {
  // strchr also matches the terminating NUL of its list, so a NUL counts as reserved here;
  // desktopExecValue has turned it down before it asks.
  return std::strchr(" \t\n\"'\\><~|&;$*?#()`", c) != nullptr || c == '\r';
}

}  // namespace

std::string keyFileString(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case ' ':
        // Only the first blank needs "\s", since the reader skips plain blanks after "=" and stops
        // at the backslash: two blanks and "a" are written as "\s a" and come back whole.
        out += i == 0 ? "\\s" : " ";
        break;
      default: out += c;
    }
  }
  return out;
}

std::string unescapedKeyFileString(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    // A backslash at the very end has nothing to escape and is kept as it is.
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    char next = text[++i];
    switch (next) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      default:
        // An unknown escape keeps its backslash, so "\;" stays "\;" for whoever interprets the
        // value next.
        out += '\\';
        out += next;
    }
  }
  return out;
}

DesktopEntryKeys desktopEntryKeys(const std::string& text) {
  DesktopEntryKeys keys;
  bool inGroup = false;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    // Only a line ending can leave a bare carriage return here, as one inside a written value is
    // escaped to "\r".
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      inGroup = line == kDesktopGroup;
      continue;
    }
    if (!inGroup) continue;
    size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    std::string key = line.substr(0, equals);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    size_t valueStart = equals + 1;
    while (valueStart < line.size() && line[valueStart] == ' ') valueStart++;
    keys.emplace_back(key, unescapedKeyFileString(line.substr(valueStart)));
  }
  return keys;
}

// The list may hold a key twice; the first one counts.
std::optional<std::string> keyOf(const DesktopEntryKeys& keys, const std::string& key) {
  for (const auto& [name, value] : keys)
    if (name == key) return value;
  return std::nullopt;
}

std::string desktopEntryText(const DesktopEntryKeys& keys) {
  std::string text = kDesktopGroup + "\n";
  for (const auto& [key, value] : keys) text += key + "=" + keyFileString(value) + "\n";
  return text;
}

FoundDesktopEntry findDesktopEntry(const std::string& path) {
  FoundDesktopEntry found;
  auto text = base::readFile(path, 1 << 20);
  // A file that exists but could not be read is still present, with `keys` left absent, so that a
  // caller can tell it from a free path.
  found.present = text || access(path.c_str(), F_OK) == 0;
  if (text) found.keys = desktopEntryKeys(*text);
  return found;
}

bool needsQuoting(const std::string& argument) {
  if (argument.empty()) return true;
  for (char c : argument)
    if (isReserved(c)) return true;
  return false;
}

std::optional<std::string> desktopExecValue(const std::vector<std::string>& arguments, std::string* problem) {
  auto fail = [&](const std::string& why) -> std::optional<std::string> {
    if (problem) *problem = why;
    return std::nullopt;
  };
  if (arguments.empty() || arguments[0].empty()) return fail("the program is missing");
  std::string exec;
  for (size_t n = 0; n < arguments.size(); n++) {
    const std::string& argument = arguments[n];
    // Checks whole characters, stepping by their decoded length, before anything of this argument
    // is added.
    for (size_t i = 0; i < argument.size();) {
      base::Utf8Step step = base::decodeUtf8At(argument, i);
      if (!step.wellFormed) return fail("argument " + std::to_string(n) + " is not UTF-8");
      unsigned char c = static_cast<unsigned char>(argument[i]);
      if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F)
        return fail("argument " + std::to_string(n) + " holds a control character");
      i += step.length;
    }
    // Inside quotes the entry format escapes ", `, $ and \ with a backslash;
    // "%" starts a field code everywhere, so a literal one is doubled.
    bool quote = needsQuoting(argument);
    // For example, the argument a b$ becomes "a b\$" with its quotes, while 50% needs no quotes
    // and becomes 50%%. Writing the first one to a file then doubles its backslash.
    std::string word;
    if (quote) word += '"';
    for (char c : argument) {
      if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) word += '\\';
      if (c == '%') word += '%';
      word += c;
    }
    if (quote) word += '"';
    if (n > 0) exec += ' ';
    exec += word;
  }
  return exec;
}

}  // namespace desktop
