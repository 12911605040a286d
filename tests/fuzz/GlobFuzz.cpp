// Glob patterns against repository paths from a hub listing: the first line
// is the pattern, the rest the path. A match of the whole path also selects
// it, and so does a match of any leading folder; a pattern made of the path
// with every character escaped matches that path and nothing longer.
#include "speech/hub/Glob.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

using fuzz::check;

std::string escaped(std::string_view text) {
  std::string pattern;
  for (char c : text) {
    pattern += '\\';
    pattern += c;
  }
  return pattern;
}

bool aLeadingFolderMatches(std::string_view pattern, std::string_view path) {
  for (size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1))
    if (ferrule::globMatch(pattern, path.substr(0, slash))) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes = fuzz::bytesOf(data, size);
  size_t cut = bytes.find('\n');
  if (cut == std::string_view::npos) return 0;
  std::string_view pattern = bytes.substr(0, cut), path = bytes.substr(cut + 1);
  const bool matches = ferrule::globMatch(pattern, path);
  const bool selects = ferrule::globSelects(pattern, path);
  check(selects == (matches || aLeadingFolderMatches(pattern, path)), "a pattern selects what it or a folder matches");
  check(ferrule::globSelectsAny({"nothing/at/all", std::string(pattern)}, path) == selects,
        "any of several selects what one selects");
  const std::string exact = escaped(path);
  check(ferrule::globMatch(exact, path), "an escaped path matches itself");
  check(!ferrule::globMatch(exact, std::string(path) + "x"), "an escaped path matches nothing longer");
  return 0;
}
