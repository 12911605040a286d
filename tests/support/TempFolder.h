// A scratch folder for tests: made fresh under the temporary directory and
// removed with everything in it at the end. Set TARNWELL_KEEP_TEST_FILES to
// keep the folders for a look after a run.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include "base/Files.h"

namespace test_support {

// Gives the owner every right on the folders below `path` (links are not
// followed), so that a tree a test made unreadable or unwritable can be
// removed, then removes it.
inline void removeTree(const std::string& path) {
  namespace fs = std::filesystem;
  auto open = [](auto& self, const fs::path& folder) -> void {
    std::error_code ignored;
    if (!fs::is_directory(fs::symlink_status(folder, ignored))) return;
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add, ignored);
    for (fs::directory_iterator it(folder, ignored), end; !ignored && it != end; it.increment(ignored))
      self(self, it->path());
  };
  open(open, path);
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

// The test program's name, so that a kept folder tells where it came from.
inline std::string defaultPrefix() { return program_invocation_short_name; }

// Makes "<temporary directory>/<prefix>-XXXXXX" and returns its real path
// (links resolved, as the programs under test see their own location).
inline std::string makeTempFolder(const std::string& prefix = defaultPrefix()) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
  return std::filesystem::canonical(pattern).string();
}

inline bool keepTestFiles() { return std::getenv("TARNWELL_KEEP_TEST_FILES") != nullptr; }

class TempFolder {
 public:
  explicit TempFolder(const std::string& prefix = defaultPrefix()) : path_(makeTempFolder(prefix)) {}
  ~TempFolder() {
    if (!keepTestFiles()) removeTree(path_);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& relative) const { return base::joinPath(path_, relative); }

  // Creates the file (and its folders) with `contents`.
  void write(const std::string& relative, const std::string& contents = "x") const {
    base::replaceFile(*this / relative, contents);
  }
  void folder(const std::string& relative) const { base::makeFolders(*this / relative); }

 private:
  std::string path_;
};

}  // namespace test_support
