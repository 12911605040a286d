// The speech engine's error. Its description is shown verbatim to users (the
// speech server copies it into answers), so the texts are fixed.
#pragma once

#include <string>

#include "speech/runtime/Error.h"

namespace speech {

class TTSError : public Error {
 public:
  enum class Kind {
    modelNotFound,         // "Model directory not found: " + message
    generationFailed,      // "Generation failed: " + message
    tokenizerUnavailable,  // "Tokenizer unavailable: " + message
    audioOutputFailed,     // "Audio output failed: " + message
    invalidConfiguration,  // "Invalid Sonorant configuration: " + message
    emptyText,             // "Input text is empty"
  };

  static TTSError modelNotFound(const std::string& message) { return {Kind::modelNotFound, message}; }
  static TTSError generationFailed(const std::string& message) { return {Kind::generationFailed, message}; }
  static TTSError tokenizerUnavailable(const std::string& message) { return {Kind::tokenizerUnavailable, message}; }
  static TTSError audioOutputFailed(const std::string& message) { return {Kind::audioOutputFailed, message}; }
  static TTSError invalidConfiguration(const std::string& message) { return {Kind::invalidConfiguration, message}; }
  static TTSError emptyText() { return {Kind::emptyText, std::string()}; }

  Kind kind() const { return kind_; }

  friend bool operator==(const TTSError& a, const TTSError& b) {
    return a.kind_ == b.kind_ && a.message() == b.message();
  }

 private:
  TTSError(Kind kind, const std::string& message);
  Kind kind_;
};

}  // namespace speech
