// Errors of the engine and its support package.
//
// Every error is one case of a small family, with a human-readable
// description (what(), shown verbatim to users) and a printed form used when
// the error is embedded into another message: the case name alone, or the
// case name followed by its message in parentheses and double quotes, as in
//   generationFailed("Failed to download models from ...")
#pragma once

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

namespace ferrule {

class Error : public std::runtime_error {
 public:
  Error(std::string caseName, std::optional<std::string> message, const std::string& description)
      : std::runtime_error(description), caseName_(std::move(caseName)), message_(std::move(message)) {}

  const std::string& caseName() const { return caseName_; }
  const std::optional<std::string>& message() const { return message_; }
  std::string description() const { return what(); }
  std::string printedForm() const;

 private:
  std::string caseName_;
  std::optional<std::string> message_;
};

// The message inside double quotes, with quotes, backslashes and control
// characters escaped.
std::string quotedMessage(const std::string& message);

// The printed form of any error: ferrule::Error (and the engine's errors
// derived from it) print as described above, anything else as its what().
std::string printedForm(const std::exception& error);

// The model files a caller asked for are not available.
class ModelDownloaderError : public Error {
 public:
  static ModelDownloaderError modelUnavailable(const std::string& message) {
    return ModelDownloaderError(message);
  }

 private:
  explicit ModelDownloaderError(const std::string& message) : Error("modelUnavailable", message, message) {}
};

// A model-set operation was asked for in a configuration or state that cannot
// serve it.
class FerruleError : public Error {
 public:
  static FerruleError invalidConfiguration(const std::string& message) { return FerruleError(message); }

 private:
  explicit FerruleError(const std::string& message) : Error("invalidConfiguration", message, message) {}
};

}  // namespace ferrule
