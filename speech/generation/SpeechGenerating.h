// The capability of a generation task: turning one piece of text into
// samples. The driver makes one task per text chunk and runs it once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <stop_token>
#include <string>

#include "speech/components/GenerationOptions.h"
#include "speech/generation/SpeechProgress.h"
#include "speech/generation/SpeechResult.h"
#include "speech/runtime/Error.h"

namespace speech {

class TTSPromptCache;

// A generation ended because its caller asked it to (through the stop token
// it was given).
class CancellationError : public Error {
 public:
  CancellationError() : Error("Generation was cancelled") {}
};

// Throws CancellationError when a stop has been requested.
inline void checkCancellation(const std::stop_token& stop) {
  if (stop.stop_requested()) throw CancellationError();
}

// A task's unit counts (frames), readable from any thread while it runs.
struct GenerationProgress {
  std::atomic<int64_t> totalUnitCount{0};
  std::atomic<int64_t> completedUnitCount{0};
};

class SpeechGenerating {
 public:
  virtual ~SpeechGenerating() = default;

  virtual std::string defaultVoice() const = 0;
  virtual std::string defaultLanguage() const = 0;
  virtual int sampleRate() const = 0;
  virtual int samplesPerFrame() const = 0;
  virtual double minimumBufferDuration() const = 0;

  // Speaks `text`. `callback`, when given, receives every decoded frame;
  // `prefixCache`, when it matches voice, language and instruction, replaces
  // the prompt's invariant positions; `stop` is checked once per frame.
  // Throws the components' errors, TTSError::emptyText, or CancellationError.
  virtual SpeechResult run(const std::string& text, const std::string& voice, const std::string& language,
                           const GenerationOptions& options, const SpeechCallback& callback,
                           std::shared_ptr<const TTSPromptCache> prefixCache, std::stop_token stop) = 0;
};

}  // namespace speech
