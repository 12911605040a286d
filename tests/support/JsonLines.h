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
  for (std::string_view line : base::splitLines(text, false))
    if (auto record = base::parseJson(line)) records.push_back(*record);
  return records;
}

}  // namespace test_support
