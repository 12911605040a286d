// The support package's own errors, cases of speech::Error.
#pragma once

#include <string>

#include "speech/runtime/Error.h"

namespace ferrule {

// The model files a caller asked for are not available.
class ModelDownloaderError : public speech::Error {
 public:
  static ModelDownloaderError modelUnavailable(const std::string& message) {
    return ModelDownloaderError(message);
  }

 private:
  explicit ModelDownloaderError(const std::string& message) : Error("modelUnavailable", message, message) {}
};

// A model-set operation was asked for in a configuration or state that cannot
// serve it.
class FerruleError : public speech::Error {
 public:
  static FerruleError invalidConfiguration(const std::string& message) { return FerruleError(message); }

 private:
  explicit FerruleError(const std::string& message) : Error("invalidConfiguration", message, message) {}
};

}  // namespace ferrule
