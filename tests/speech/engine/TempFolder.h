// A fresh folder under /tmp, removed with everything in it at the end.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/Files.h"

namespace testing_support {

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "engine-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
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

}  // namespace testing_support
