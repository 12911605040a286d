// Reading a JSON-lines file another process is still appending to.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/Files.h"
#include "base/Json.h"

namespace test_support {

// Every complete record in the file (none when it is missing); a last line
// without its newline is still being written and is left out, as is a line
// that does not parse.
inline std::vector<base::Json> readJsonLines(const std::string& path) {
  std::vector<base::Json> records;
  std::string text = base::readFile(path).value_or("");
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) break;
    if (auto record = base::parseJson(std::string_view(text).substr(at, end - at))) records.push_back(*record);
    at = end + 1;
  }
  return records;
}

}  // namespace test_support
