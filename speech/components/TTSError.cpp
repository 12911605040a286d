/*
 * Turns an error kind and a detail message into the three things the base Error receives: a kind
 * name, an optional message and the full description. Both switches list the kinds by hand, so a
 * new kind needs a case in each as well as its factory in the class.
 */
#include "speech/components/TTSError.h"

#include <optional>

namespace speech {
namespace {

const char* kindName(TTSError::Kind kind) {
  switch (kind) {
    case TTSError::Kind::modelNotFound: return "modelNotFound";
    case TTSError::Kind::generationFailed: return "generationFailed";
    case TTSError::Kind::tokenizerUnavailable: return "tokenizerUnavailable";
    case TTSError::Kind::audioOutputFailed: return "audioOutputFailed";
    case TTSError::Kind::invalidConfiguration: return "invalidConfiguration";
    case TTSError::Kind::emptyText: return "emptyText";
  }
  // Reached just for a value outside the enumerators. Having no default case lets the compiler
  // warn when a kind is left out.
  return "";
}

std::string describe(TTSError::Kind kind, const std::string& message) {
  switch (kind) {
    case TTSError::Kind::modelNotFound: return "Model directory not found: " + message;
    case TTSError::Kind::generationFailed: return "Generation failed: " + message;
    case TTSError::Kind::tokenizerUnavailable: return "Tokenizer unavailable: " + message;
    case TTSError::Kind::audioOutputFailed: return "Audio output failed: " + message;
    case TTSError::Kind::invalidConfiguration: return "Invalid Sonorant configuration: " + message;
    case TTSError::Kind::emptyText: return "Input text is empty";
  }
  return message;
}

}  // namespace

// emptyText carries no message, so the base gets nullopt for it; other kinds pass their message on
// even if it is an empty string.
TTSError::TTSError(Kind kind, const std::string& message)
    : Error(kindName(kind), kind == Kind::emptyText ? std::nullopt : std::optional<std::string>(message),
                     describe(kind, message)),
      kind_(kind) {}

}  // namespace speech
