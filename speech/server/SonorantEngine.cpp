/*
 * Puts the speech engine behind the `LoadedEngine` interface. `openSonorant` builds the wrapper,
 * whose constructor prewarms and loads the models, so a caller holds an engine only once both
 * steps have returned. Each `generate` then passes on its text and voice with the same fixed
 * options.
 */
#include "speech/server/SonorantEngine.h"

#include "speech/components/GenerationOptions.h"
#include "speech/engine/Sonorant.h"

namespace speech {

namespace {

// Every request is spoken with these: chunks of about 42 tokens by sentence,
// one after another, each at most 245 frames.
GenerationOptions serverGenerationOptions() {
  GenerationOptions options;
  options.temperature = 0.9f;
  options.topK = 50;
  options.repetitionPenalty = 1.05f;
  options.maxNewTokens = 245;
  options.concurrentWorkerCount = 1;
  options.chunkingStrategy = std::nullopt;
  options.targetChunkSize = std::nullopt;
  options.minChunkSize = std::nullopt;
  options.instruction = std::nullopt;
  options.forceLegacyEmbedPath = false;
  return options;
}

class LoadedSonorant : public LoadedEngine {
 public:
  explicit LoadedSonorant(std::shared_ptr<SonorantConfig> config) : engine_(std::move(config)) {
    engine_.prewarmModels();
    engine_.loadModels(false);
  }

  SpeechResult generate(const std::string& text, const std::string& voice,
                        const std::function<bool(const SpeechProgress&)>& callback) override {
    // The lambda turns the callback's plain bool into an optional that always holds a value. It
    // refers to `callback` by reference, so it is valid only until this `generate` returns.
    return engine_.generate(text, voice, std::nullopt, serverGenerationOptions(),
                            [&callback](const SpeechProgress& report) -> std::optional<bool> { return callback(report); });
  }

 private:
  Sonorant engine_;
};

}  // namespace

std::shared_ptr<LoadedEngine> openSonorant(std::shared_ptr<SonorantConfig> config) {
  return std::make_shared<LoadedSonorant>(std::move(config));
}

}  // namespace speech
