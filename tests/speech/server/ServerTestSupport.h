// Helpers for the speech server's tests: a scratch folder, file helpers, and
// waiting for an observable effect with a deadline.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/Files.h"
#include "base/Json.h"

namespace server_test {

namespace fs = std::filesystem;

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "speechd-test-XXXXXX").string();
    char* made = ::mkdtemp(pattern.data());
    if (!made) throw std::runtime_error("mkdtemp failed");
    path_ = fs::canonical(made).string();
  }
  ~TempFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& relative) const { return base::joinPath(path_, relative); }

 private:
  std::string path_;
};

// Polls `done` every few milliseconds until it holds or `seconds` passed.
inline bool waitFor(const std::function<bool()>& done, double seconds = 10) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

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
