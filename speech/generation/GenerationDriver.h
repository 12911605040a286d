// The driver behind the engine's `generate`: makes sure the models are
// loaded, supplies the prompt cache, cuts long text into chunks, runs one task
// per chunk (one after another, or several at once), reports progress through
// the caller's callback and joins the chunks' audio with a short crossfade.
//
// The driver asks the engine it speaks for through Hooks, read at every call
// (so a tokenizer or prompt cache installed later is seen); tests may give
// other task and prompt-cache makers.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "speech/components/GenerationOptions.h"
#include "speech/generation/SpeechGenerating.h"
#include "speech/generation/SpeechResult.h"

namespace ferrule {
class Tokenizer;
}

namespace speech {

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

  // What the driver needs of the engine it speaks for.
  struct Hooks {
    std::function<void()> loadModelsIfNeeded;  // throws the load's failure
    std::function<std::shared_ptr<const ferrule::Tokenizer>()> tokenizer;  // null when none is loaded
    std::function<std::shared_ptr<const TTSPromptCache>()> promptCache;    // the installed one, or null
    TaskMaker createTask;
    PromptCacheMaker buildPromptCache;
  };

  explicit GenerationDriver(Hooks hooks) : hooks_(std::move(hooks)) {}

  // Speaks `text` with `voice` and `language` (the task's defaults when
  // absent). A text of one chunk is exactly one task's run; several chunks
  // give progress with chunk fields and are joined with a 100 ms crossfade.
  SpeechResult generate(const std::string& text, const std::optional<std::string>& voice,
                        const std::optional<std::string>& language, const GenerationOptions& options,
                        const SpeechCallback& callback = {}, std::stop_token stop = {});

  // A new task from the engine, as generate makes them.
  std::unique_ptr<SpeechGenerating> createTask() const { return hooks_.createTask(); }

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

  Hooks hooks_;
};

}  // namespace speech
