#include "speech/hub/Glob.h"

#include <optional>
#include <vector>

namespace ferrule {
namespace {

// Matches the bracket expression starting at pattern[p] ("[") against c.
// Returns the index just past the closing "]" and whether c is in the set;
// nothing when the bracket is not closed (then "[" is an ordinary character).
std::optional<size_t> matchBracket(std::string_view pattern, size_t p, char c, bool& matched) {
  size_t i = p + 1;
  bool negate = false;
  if (i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^')) {
    negate = true;
    ++i;
  }
  bool found = false;
  bool first = true;
  while (i < pattern.size() && (first || pattern[i] != ']')) {
    first = false;
    char low = pattern[i];
    if (low == '\\' && i + 1 < pattern.size()) low = pattern[++i];
    char high = low;
    if (i + 2 < pattern.size() && pattern[i + 1] == '-' && pattern[i + 2] != ']') {
      high = pattern[i + 2];
      if (high == '\\' && i + 3 < pattern.size()) high = pattern[++i + 2];
      i += 2;
    }
    if (low <= c && c <= high) found = true;
    ++i;
  }
  if (i >= pattern.size()) return std::nullopt;
  matched = (found != negate) && c != '/';
  return i + 1;
}

// Pairs (pattern position, path position) already known not to match:
// without them a pattern with several stars backtracks exponentially (a
// hundred bytes took ten seconds); with them each pair is tried once.
struct Failures {
  Failures(size_t patternSize, size_t pathSize) : width(pathSize + 1), failed((patternSize + 1) * width) {}
  size_t width;
  std::vector<bool> failed;
};

bool matchFrom(std::string_view pattern, size_t p, std::string_view path, size_t s, Failures& known);

bool match(std::string_view pattern, size_t p, std::string_view path, size_t s, Failures& known) {
  const size_t key = p * known.width + s;
  if (known.failed[key]) return false;
  const bool matched = matchFrom(pattern, p, path, s, known);
  if (!matched) known.failed[key] = true;
  return matched;
}

bool matchFrom(std::string_view pattern, size_t p, std::string_view path, size_t s, Failures& known) {
  while (p < pattern.size()) {
    char pc = pattern[p];
    if (pc == '*') {
      bool across = p + 1 < pattern.size() && pattern[p + 1] == '*';
      if (across) {
        size_t next = p + 2;
        while (next < pattern.size() && pattern[next] == '*') ++next;
        // "**/" may also stand for no folder at all.
        if (next < pattern.size() && pattern[next] == '/' && match(pattern, next + 1, path, s, known)) return true;
        for (size_t k = s; k <= path.size(); ++k)
          if (match(pattern, next, path, k, known)) return true;
        return false;
      }
      for (size_t k = s; k <= path.size(); ++k) {
        if (match(pattern, p + 1, path, k, known)) return true;
        if (k < path.size() && path[k] == '/') break;
      }
      return false;
    }
    if (s >= path.size()) return false;
    char c = path[s];
    if (pc == '?') {
      if (c == '/') return false;
      ++p;
      ++s;
      continue;
    }
    if (pc == '[') {
      bool matched = false;
      if (auto after = matchBracket(pattern, p, c, matched)) {
        if (!matched) return false;
        p = *after;
        ++s;
        continue;
      }
    }
    if (pc == '\\' && p + 1 < pattern.size()) pc = pattern[++p];
    if (pc != c) return false;
    ++p;
    ++s;
  }
  return s == path.size();
}

}  // namespace

bool globMatch(std::string_view pattern, std::string_view path) {
  Failures known(pattern.size(), path.size());
  return match(pattern, 0, path, 0, known);
}

bool globSelects(std::string_view pattern, std::string_view path) {
  if (globMatch(pattern, path)) return true;
  for (size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
    if (globMatch(pattern, path.substr(0, slash))) return true;
  }
  return false;
}

bool globSelectsAny(const std::vector<std::string>& patterns, std::string_view path) {
  for (const std::string& pattern : patterns)
    if (globSelects(pattern, path)) return true;
  return false;
}

}  // namespace ferrule
