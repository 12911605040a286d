// Collects the engine's log lines for the lifetime of the object, at a given
// level, and restores a silent logger afterwards.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "speech/hub/Logging.h"

namespace testing_support {

class LogCapture {
 public:
  explicit LogCapture(ferrule::LogLevel level = ferrule::LogLevel::debug) {
    ferrule::Logging::shared().setLogLevel(level);
    ferrule::Logging::shared().setLoggingCallback([this](const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    });
  }
  ~LogCapture() {
    ferrule::Logging::shared().setLoggingCallback(nullptr);
    ferrule::Logging::shared().setLogLevel(ferrule::LogLevel::none);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }
  bool contains(const std::string& line) const {
    std::lock_guard lock(mutex_);
    for (const auto& l : lines_)
      if (l == line) return true;
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace testing_support
