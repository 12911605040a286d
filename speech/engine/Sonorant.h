// The speech engine object: owns the six model components of the Qwen3
// pipeline, the tokenizer, the model-set state, the timings of the current
// request and the audio output.
//
//   auto config = SonorantConfig::make({.modelFolder = "/models/repo", .load = false});
//   speech::Sonorant engine(config);   // downloads first when asked to
//   engine.prewarmModels();            // compiles each model once, one at a time
//   engine.loadModels(false);          // loads the six concurrently, and the tokenizer
//
// Every change of modelState is reported to modelStateCallback on the thread
// that made it. The object is driven by one caller at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "speech/components/Capabilities.h"
#include "speech/components/SpeechTimings.h"
#include "speech/engine/AudioOutput.h"
#include "speech/engine/PlaybackStrategy.h"
#include "speech/engine/SonorantConfig.h"
#include "speech/engine/TTSModelVariant.h"
#include "speech/generation/GenerationDriver.h"
#include "speech/generation/Qwen3GenerateTask.h"
#include "speech/generation/Qwen3Speaker.h"
#include "speech/generation/SpeechProgress.h"
#include "speech/generation/SpeechResult.h"
#include "speech/hub/Logging.h"
#include "speech/hub/ModelDownloader.h"
#include "speech/hub/ModelState.h"

namespace ferrule {
class Tokenizer;
}

namespace speech {

class TTSPromptCache;

// The arguments of the convenience constructor: the configuration's fields a
// caller usually sets. The endpoint is Qwen3TTSConstants::defaultEndpoint(),
// versionDir and the variants are the model's defaults.
struct SonorantOptions {
  TTSModelVariant model = TTSModelVariant::qwen3TTS_0_6b;
  std::optional<std::string> modelFolder;
  std::optional<std::string> downloadBase;
  std::string modelRepo = std::string(Qwen3TTSConstants::defaultModelRepo);
  std::optional<std::string> tokenizerFolder;
  std::optional<std::string> modelToken;
  std::optional<ComputeOptions> computeOptions;
  PipelineComponents components;
  bool verbose = false;
  ferrule::LogLevel logLevel = ferrule::LogLevel::info;
  std::optional<bool> prewarm;
  std::optional<bool> load;
  bool download = true;
  bool useBackgroundDownloadSession = false;
  std::optional<uint64_t> seed;
};

class Sonorant {
 public:
  using StateCallback = std::function<void(ferrule::ModelState oldState, ferrule::ModelState newState)>;

  // Builds the engine from `config`: sets the log level (config.logLevel
  // when config.verbose, else none), sets up the components, the model files
  // (setupModels), then prewarms and loads as the configuration asks. Throws
  // the first failure.
  explicit Sonorant(std::shared_ptr<SonorantConfig> config);
  explicit Sonorant(const SonorantOptions& options);
  virtual ~Sonorant();
  Sonorant(const Sonorant&) = delete;
  Sonorant& operator=(const Sonorant&) = delete;

  // --- components and state
  std::shared_ptr<TextProjecting> textProjector;
  std::shared_ptr<CodeEmbedding> codeEmbedder;
  std::shared_ptr<MultiCodeEmbedding> multiCodeEmbedder;
  std::shared_ptr<CodeDecoding> codeDecoder;
  std::shared_ptr<MultiCodeDecoding> multiCodeDecoder;
  std::shared_ptr<SpeechDecoding> speechDecoder;
  std::shared_ptr<ferrule::Tokenizer> tokenizer;

  ferrule::ModelState modelState() const { return modelState_; }
  // Every assignment is reported, also one to the same state.
  void setModelState(ferrule::ModelState state);
  StateCallback modelStateCallback;

  const std::shared_ptr<SonorantConfig>& config() const { return config_; }
  void setConfig(std::shared_ptr<SonorantConfig> config) { config_ = std::move(config); }
  std::optional<std::string> modelFolder() const { return config_->modelFolder; }
  void setModelFolder(std::optional<std::string> folder) { config_->modelFolder = std::move(folder); }
  bool useBackgroundDownloadSession() const { return config_->useBackgroundDownloadSession; }
  void setUseBackgroundDownloadSession(bool value) { config_->useBackgroundDownloadSession = value; }

  SpeechTimings currentTimings;
  double modelLoadTime() const { return currentTimings.modelLoading; }
  double tokenizerLoadTime() const { return currentTimings.tokenizerLoadTime; }
  AudioOutput& audioOutput() { return *audioOutput_; }

  std::optional<uint64_t> seed;
  uint64_t taskCounter = 0;  // numbers the generation tasks
  // The loaded models' special, speaker and language ids (the fixed ones
  // for models that carry none).
  Qwen3ModelIds modelIds = Qwen3ModelIds::fixed();
  // The prompt cache generation uses when it matches the request (at most one).
  std::shared_ptr<TTSPromptCache> promptCache;

  // --- set-up
  // Each component: the configured one, else a new Qwen3 component with the
  // sizes of the released model (the loaded model's own replace them).
  virtual void setupPipeline(TTSModelVariant variant, const SonorantConfig& config);

  // With a model folder: records it. With downloading off: nothing. Else
  // downloads the configuration's files (state downloading, then downloaded)
  // and records their folder; a failure leaves the state unloaded and throws
  // TTSError::modelNotFound ("Model download failed. ...").
  virtual void setupModels(std::optional<TTSModelVariant> model, const std::optional<std::string>& downloadBase,
                           const std::optional<std::string>& modelRepo, const std::optional<std::string>& modelToken,
                           const std::optional<std::string>& modelFolder, bool download, const std::string& endpoint);

  // See SonorantDownload.cpp.
  static std::vector<TTSModelVariant> recommendedModels() { return {TTSModelVariant::qwen3TTS_0_6b}; }
  static std::string download(const SonorantConfig& config,
                              const ferrule::DownloadProgressCallback& progressCallback = {});
  static std::string download(TTSModelVariant variant, const std::optional<std::string>& downloadBase,
                              bool useBackgroundSession, const std::string& repo,
                              const std::optional<std::string>& token, const std::string& endpoint,
                              const std::optional<std::string>& revision,
                              const std::vector<std::string>& additionalPatterns,
                              const ferrule::DownloadProgressCallback& progressCallback = {});
  static std::vector<std::string> fetchAvailableModels(const std::string& repo,
                                                       const std::vector<std::string>& matching,
                                                       const std::optional<std::string>& downloadBase,
                                                       const std::optional<std::string>& token,
                                                       const std::string& endpoint);

  // --- loading
  // loadModels(true): each model compiled once, one after another, and
  // dropped; the tokenizer is not touched.
  virtual void prewarmModels();
  // Loads the tokenizer if needed, then the six models concurrently. Any
  // failure leaves the state unloaded and is thrown unchanged (for a model,
  // the first in component order).
  virtual void loadModels(bool prewarmMode);
  virtual void loadTokenizerIfNeeded();
  // From tokenizerFolder when it holds tokenizer.json, else from the hub
  // repository of that name (kept under the download base). Does not store
  // the result.
  virtual std::shared_ptr<ferrule::Tokenizer> loadTokenizer();
  virtual void unloadModels();
  // Resets every timing to zero.
  virtual void clearState();
  // Installs (or, with an empty function, removes) the sink of every engine
  // log line.
  virtual void loggingCallback(ferrule::Logging::Callback callback);

  // --- generation (SonorantGeneration.cpp)

  // A generation task numbered by taskCounter (then incremented), with its
  // own sampler: seeded with seed xor n when a seed is configured, else from
  // the system's random source. Throws TTSError::tokenizerUnavailable without
  // a tokenizer.
  std::unique_ptr<SpeechGenerating> createTask(std::shared_ptr<GenerationProgress> progress = nullptr);
  // A Qwen3 task over the six components; TTSError::generationFailed when one
  // of them is missing.
  std::unique_ptr<SpeechGenerating> setupGenerateTask(const SpeechTimings& loadTimings,
                                                      std::shared_ptr<GenerationProgress> progress,
                                                      std::shared_ptr<ferrule::Tokenizer> tokenizer,
                                                      std::unique_ptr<TokenSampling> sampler);

  // Speaks `text` (the task's default voice and language when absent),
  // loading the models first when needed. `callback` receives a report per
  // frame; `stop` cancels. See GenerationDriver.
  SpeechResult generate(const std::string& text, const std::optional<std::string>& voice,
                        const std::optional<std::string>& language, const GenerationOptions& options,
                        const SpeechCallback& callback = {}, std::stop_token stop = {});
  SpeechResult generate(const std::string& text, Qwen3Speaker speaker, Qwen3Language language,
                        const GenerationOptions& options, const SpeechCallback& callback = {},
                        std::stop_token stop = {});
  // generate, playing the audio through audioOutput() as it comes (see
  // playWhileGenerating).
  SpeechResult play(const std::string& text, const std::optional<std::string>& voice,
                    const std::optional<std::string>& language, const GenerationOptions& options,
                    PlaybackStrategy playbackStrategy, const SpeechCallback& callback = {},
                    std::stop_token stop = {});
  SpeechResult play(const std::string& text, Qwen3Speaker speaker, Qwen3Language language,
                    const GenerationOptions& options, PlaybackStrategy playbackStrategy,
                    const SpeechCallback& callback = {}, std::stop_token stop = {});

  // Builds the prompt cache for (voice, language, instruction), installs it
  // as promptCache and returns it.
  std::shared_ptr<TTSPromptCache> buildPromptCache(const std::optional<std::string>& voice,
                                                   const std::optional<std::string>& language,
                                                   const std::optional<std::string>& instruction);
  std::shared_ptr<TTSPromptCache> buildPromptCache(Qwen3Speaker speaker, Qwen3Language language,
                                                   const std::optional<std::string>& instruction);
  // Writes promptCache (if any) to its file under the model folder.
  void savePromptCache();
  // Reads the cache file for the key and installs it; nothing (and the
  // current cache kept) when there is no file or it cannot be read.
  std::shared_ptr<TTSPromptCache> loadPromptCache(const std::string& voice, const std::string& language,
                                                  const std::optional<std::string>& instruction);
  // <modelFolder>/embeddings/<cache file name>; none without a model folder.
  std::optional<std::string> promptCacheURL(const TTSPromptCache& cache) const;

  // What generate asks of this engine: loaded models, the tokenizer, the
  // prompt cache, its tasks and its prompt-cache builder.
  GenerationDriver::Hooks driverHooks();

 private:
  struct ModelSet;
  // The phases of loadModels.
  ModelSet resolveModelSet();
  void prewarmEach(const ModelSet& set);
  void loadConcurrently(const ModelSet& set);

  std::vector<MLModelLoading*> components() const;
  // The task createTask and buildPromptCache make: numbered by taskCounter
  // (then incremented), with its own sampler.
  std::unique_ptr<Qwen3GenerateTask> newTask(std::shared_ptr<GenerationProgress> progress);
  std::unique_ptr<Qwen3GenerateTask> newTask(const SpeechTimings& loadTimings,
                                             std::shared_ptr<GenerationProgress> progress,
                                             std::shared_ptr<ferrule::Tokenizer> tokenizer,
                                             std::unique_ptr<TokenSampling> sampler);

  ferrule::ModelState modelState_ = ferrule::ModelState::unloaded;
  std::shared_ptr<SonorantConfig> config_;
  std::unique_ptr<AudioOutput> audioOutput_;
};

}  // namespace speech
