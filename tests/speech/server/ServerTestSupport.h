// Helpers for the speech server's tests: a scratch folder, file helpers, and
// waiting for an observable effect with a deadline.
#pragma once

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/Files.h"
#include "base/Json.h"
#include "tests/support/TempFolder.h"
#include "tests/support/Wait.h"

namespace server_test {

namespace fs = std::filesystem;

using test_support::TempFolder;
using test_support::waitUntil;

inline std::optional<base::Json> readJson(const std::string& path) {
  auto bytes = base::readFile(path);
  if (!bytes) return std::nullopt;
  return base::parseJson(*bytes);
}

// Writes a request the way clients should: under a hidden name, then renamed.
inline void dropRequest(const std::string& folder, const std::string& name, const std::string& contents) {
  std::string hidden = base::joinPath(folder, ".incoming-" + name);
  base::replaceFile(hidden, contents);
  fs::rename(hidden, base::joinPath(folder, name));
}

// Names in `folder`, sorted.
inline std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace server_test
