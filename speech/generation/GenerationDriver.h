// The driver behind the engine's `generate` and `play`: makes sure the models
// are loaded, supplies the prompt cache, cuts long text into chunks, runs one
// task per chunk (one after another, or several at once), reports progress
// through the caller's callback and joins the chunks' audio with a short
// crossfade. `play` also plays the audio through the engine's output while it
// is being generated.
//
// The engine's own operations call it with the engine's task and prompt-cache
// makers; tests may give other makers.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "speech/engine/PlaybackStrategy.h"
#include "speech/engine/SpeechResult.h"
#include "speech/generation/GenerationOptions.h"
#include "speech/generation/SpeechGenerating.h"

namespace speech {

class Sonorant;
class TTSPromptCache;

// "Tokenizer is not loaded. Call loadModels() before generating speech."
extern const char* const kTokenizerNotLoaded;

class GenerationDriver {
 public:
  // A new task, numbered by the engine's task counter (throws when it cannot
  // be made, for instance without a tokenizer).
  using TaskMaker = std::function<std::unique_ptr<SpeechGenerating>()>;
  // Builds the prompt cache for (voice, language, instruction) and installs it
  // as the engine's.
  using PromptCacheMaker = std::function<std::shared_ptr<TTSPromptCache>(
      const std::string& voice, const std::string& language, const std::optional<std::string>& instruction)>;

  GenerationDriver(Sonorant& engine, TaskMaker createTask, PromptCacheMaker buildPromptCache);

  // Speaks `text` with `voice` and `language` (the task's defaults when
  // absent). A text of one chunk is exactly one task's run; several chunks
  // give progress with chunk fields and are joined with a 100 ms crossfade.
  SpeechResult generate(const std::string& text, const std::optional<std::string>& voice,
                        const std::optional<std::string>& language, const GenerationOptions& options,
                        const SpeechCallback& callback = {}, std::stop_token stop = {});

  // `generate`, playing the audio through the engine's output as `strategy`
  // says, and waiting until it has played.
  SpeechResult play(const std::string& text, const std::optional<std::string>& voice,
                    const std::optional<std::string>& language, const GenerationOptions& options,
                    PlaybackStrategy strategy, const SpeechCallback& callback = {}, std::stop_token stop = {});

 private:
  struct ChunkOutcome {
    std::vector<float> audio;
    SpeechTimings timings;
  };

  std::vector<std::string> chunksOf(const std::string& text, const GenerationOptions& options) const;
  std::vector<ChunkOutcome> runSequentially(const std::vector<std::string>& chunks, const std::string& voice,
                                            const std::string& language, const GenerationOptions& options,
                                            const SpeechCallback& callback,
                                            const std::shared_ptr<const TTSPromptCache>& prefix,
                                            const std::stop_token& stop);
  std::vector<ChunkOutcome> runConcurrently(const std::vector<std::string>& chunks, const std::string& voice,
                                            const std::string& language, const GenerationOptions& options,
                                            const SpeechCallback& callback,
                                            const std::shared_ptr<const TTSPromptCache>& prefix,
                                            const std::stop_token& stop);

  Sonorant& engine_;
  TaskMaker createTask_;
  PromptCacheMaker buildPromptCache_;
};

}  // namespace speech
