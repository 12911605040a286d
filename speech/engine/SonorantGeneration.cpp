// The engine's generation operations: tasks, generate and play, and the
// prompt cache.
#include <filesystem>

#include "base/Files.h"
#include "speech/components/TTSError.h"
#include "speech/engine/Playback.h"
#include "speech/engine/Sonorant.h"
#include "speech/generation/GreedyTokenSampler.h"
#include "speech/generation/TTSPromptCache.h"
#include "speech/hub/Logging.h"

namespace speech {

using ferrule::Logging;

// Gives GenerationDriver its access to the engine. The lambdas capture `this` and read the members
// when called, not now, so a tokenizer or prompt cache set by an earlier hook is seen by later
// ones. The engine must outlive any driver holding them.
GenerationDriver::Hooks Sonorant::driverHooks() {
  return {
      .loadModelsIfNeeded = [this] { if (modelState() != ferrule::ModelState::loaded) loadModels(false); },
      .tokenizer = [this] { return std::shared_ptr<const ferrule::Tokenizer>(tokenizer); },
      .promptCache = [this] { return std::shared_ptr<const TTSPromptCache>(promptCache); },
      .createTask = [this] { return createTask(); },
      .buildPromptCache = [this](const std::string& voice, const std::string& language,
                                 const std::optional<std::string>& instruction) {
        return buildPromptCache(voice, language, instruction);
      },
  };
}

// Hands out newTask's concrete task as the interface the driver works with; buildPromptCache calls
// newTask directly because it needs the concrete type.
std::unique_ptr<SpeechGenerating> Sonorant::createTask(std::shared_ptr<GenerationProgress> progress) {
  return newTask(std::move(progress));
}

// Makes a task from the engine's current state: its tokenizer, timings and optional seed. Throws
// when no tokenizer is loaded; a null progress gets a fresh object.
std::unique_ptr<Qwen3GenerateTask> Sonorant::newTask(std::shared_ptr<GenerationProgress> progress) {
  if (!tokenizer) throw TTSError::tokenizerUnavailable(kTokenizerNotLoaded);
  // The counter moves on for each task made here, including those that only build a prompt cache,
  // so the order of creation decides which number a task gets.
  const uint64_t n = taskCounter++;
  if (!progress) progress = std::make_shared<GenerationProgress>();
  // Mixing in the counter gives each task its own seed that can still be repeated. Seed 42 yields
  // 42, 43 and 40 for n = 0, 1 and 2. Without a seed the sampler is default-constructed.
  auto sampler = seed ? std::make_unique<GreedyTokenSampler>(SeededRandomNumberGenerator(*seed ^ n))
                      : std::make_unique<GreedyTokenSampler>();
  return newTask(currentTimings, std::move(progress), tokenizer, std::move(sampler));
}

// Takes timings, tokenizer and sampler from the caller, so the engine's seed and taskCounter play
// no part. The `tokenizer` parameter hides the member of the same name.
std::unique_ptr<SpeechGenerating> Sonorant::setupGenerateTask(const SpeechTimings& loadTimings,
                                                              std::shared_ptr<GenerationProgress> progress,
                                                              std::shared_ptr<ferrule::Tokenizer> tokenizer,
                                                              std::unique_ptr<TokenSampling> sampler) {
  return newTask(loadTimings, std::move(progress), std::move(tokenizer), std::move(sampler));
}

// Both ways of making a task end here, so this is the one place where the model components are
// checked and bundled.
std::unique_ptr<Qwen3GenerateTask> Sonorant::newTask(const SpeechTimings& loadTimings,
                                                     std::shared_ptr<GenerationProgress> progress,
                                                     std::shared_ptr<ferrule::Tokenizer> tokenizer,
                                                     std::unique_ptr<TokenSampling> sampler) {
  // The six fields are the caller's to replace; the pipeline needs all six.
  if (!textProjector || !codeEmbedder || !multiCodeEmbedder || !codeDecoder || !multiCodeDecoder || !speechDecoder)
    throw TTSError::generationFailed("Qwen3 model family requires Qwen3-specific model components");
  Qwen3GenerateTask::Components components{textProjector, codeEmbedder,     multiCodeEmbedder,
                                           codeDecoder,   multiCodeDecoder, speechDecoder};
  return std::make_unique<Qwen3GenerateTask>(std::move(components), std::move(sampler), std::move(tokenizer),
                                             loadTimings, std::move(progress), modelIds);
}

// The driver lives for this call only; what persists between calls, such as the prompt cache,
// stays in the engine and is reached through the hooks.
SpeechResult Sonorant::generate(const std::string& text, const std::optional<std::string>& voice,
                                const std::optional<std::string>& language, const GenerationOptions& options,
                                const SpeechCallback& callback, std::stop_token stop) {
  return GenerationDriver(driverHooks()).generate(text, voice, language, options, callback, stop);
}

// Turns the enums into their raw strings, which also fills the optional voice and language, so the
// task's defaults are not consulted.
SpeechResult Sonorant::generate(const std::string& text, Qwen3Speaker speaker, Qwen3Language language,
                                const GenerationOptions& options, const SpeechCallback& callback,
                                std::stop_token stop) {
  return generate(text, std::string(rawValue(speaker)), std::string(rawValue(language)), options, callback, stop);
}

SpeechResult Sonorant::play(const std::string& text, const std::optional<std::string>& voice,
                            const std::optional<std::string>& language, const GenerationOptions& options,
                            PlaybackStrategy playbackStrategy, const SpeechCallback& callback, std::stop_token stop) {
  // Playback drives the same kind of driver as generate, so model loading, chunking and prompt
  // cache reuse follow the same hooks.
  GenerationDriver driver(driverHooks());
  return playWhileGenerating(driver, *audioOutput_, text, voice, language, options, playbackStrategy, callback,
                             stop);
}

SpeechResult Sonorant::play(const std::string& text, Qwen3Speaker speaker, Qwen3Language language,
                            const GenerationOptions& options, PlaybackStrategy playbackStrategy,
                            const SpeechCallback& callback, std::stop_token stop) {
  return play(text, std::string(rawValue(speaker)), std::string(rawValue(language)), options, playbackStrategy,
              callback, stop);
}

// Builds a cache for the voice, language and instruction and makes it the engine's current one,
// replacing the previous cache. A missing voice or language takes the task's default. If building
// throws, the previous cache stays in place.
std::shared_ptr<TTSPromptCache> Sonorant::buildPromptCache(const std::optional<std::string>& voice,
                                                           const std::optional<std::string>& language,
                                                           const std::optional<std::string>& instruction) {
  // This task exists only to build the cache and supply the defaults; it still uses up one
  // taskCounter number.
  std::unique_ptr<Qwen3GenerateTask> task = newTask(nullptr);
  auto cache = std::make_shared<TTSPromptCache>(task->buildPromptCache(
      voice.value_or(task->defaultVoice()), language.value_or(task->defaultLanguage()), instruction));
  promptCache = cache;
  return cache;
}
std::shared_ptr<TTSPromptCache> Sonorant::buildPromptCache(Qwen3Speaker speaker, Qwen3Language language,
                                                           const std::optional<std::string>& instruction) {
  return buildPromptCache(std::string(rawValue(speaker)), std::string(rawValue(language)), instruction);
}

// The path is the model folder, then "embeddings", then the cache's own file name. Nothing is
// returned without a model folder, and the file need not exist.
std::optional<std::string> Sonorant::promptCacheURL(const TTSPromptCache& cache) const {
  std::optional<std::string> folder = modelFolder();
  if (!folder) return std::nullopt;
  return base::joinPath(base::joinPath(*folder, "embeddings"), cache.cacheFileName());
}

// Does nothing when there is no current cache, but throws when there is one and no model folder to
// put it in.
void Sonorant::savePromptCache() {
  if (!promptCache) return;
  std::optional<std::string> path = promptCacheURL(*promptCache);
  if (!path) throw TTSError::generationFailed("Cannot determine prompt cache path (modelFolder not set)");
  promptCache->save(*path);
  Logging::info("Saved prompt cache to " + *path);
}

// Returns null when there is no model folder, no file, or the file fails to load. In those cases
// the engine's current cache is left as it was, so a caller can go on to build one.
std::shared_ptr<TTSPromptCache> Sonorant::loadPromptCache(const std::string& voice, const std::string& language,
                                                          const std::optional<std::string>& instruction) {
  // A cache with only these three fields filled serves to work out the file name, so loading looks
  // where savePromptCache writes.
  TTSPromptCache key;
  key.voice = voice;
  key.language = language;
  key.instruction = instruction;
  std::optional<std::string> path = promptCacheURL(key);
  if (!path || !base::fileExists(*path)) return nullptr;
  try {
    // Loading finishes before promptCache is assigned, so a throwing load cannot leave a half-read
    // cache current.
    auto cache = std::make_shared<TTSPromptCache>(TTSPromptCache::load(*path));
    promptCache = cache;
    Logging::info("Loaded prompt cache from " + *path);
    return cache;
  } catch (const std::exception& error) {
    // A load failure is logged and reported as null instead of being thrown, the same result as a
    // missing file.
    Logging::error(std::string("Failed to load prompt cache: ") + error.what());
    return nullptr;
  }
}

}  // namespace speech
