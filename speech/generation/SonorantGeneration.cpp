// The engine's generation operations: tasks, generate and play, and the
// prompt cache. They live with the generation code they drive; the engine
// object itself is declared in speech/engine/Sonorant.h.
#include <filesystem>

#include "base/Files.h"
#include "speech/engine/Sonorant.h"
#include "speech/engine/TTSError.h"
#include "speech/hub/Logging.h"
#include "speech/generation/GenerationDriver.h"
#include "speech/generation/GreedyTokenSampler.h"
#include "speech/generation/Qwen3GenerateTask.h"
#include "speech/generation/Qwen3Speaker.h"
#include "speech/generation/TTSPromptCache.h"

namespace speech {

using ferrule::Logging;

namespace {

// Builds the driver that both generate and play run through, giving it two ways back into the
// engine: one makes a task, the other builds a prompt cache. Both lambdas hold the engine by
// reference, so a driver must not outlive it; the callers below use theirs as a temporary within
// one statement.
GenerationDriver driverFor(Sonorant& engine) {
  return GenerationDriver(
      engine, [&engine] { return engine.createTask(); },
      [&engine](const std::string& voice, const std::string& language,
                const std::optional<std::string>& instruction) {
        return engine.buildPromptCache(voice, language, instruction);
      });
}

}  // namespace

// The tokenizer check comes first, so a call that fails there uses up no task number. A null
// `progress` is replaced by a fresh one, so the task gets counters whether or not the caller wants
// to watch them.
std::unique_ptr<SpeechGenerating> Sonorant::createTask(std::shared_ptr<GenerationProgress> progress) {
  if (!tokenizer) throw TTSError::tokenizerUnavailable(kTokenizerNotLoaded);
  const uint64_t n = taskCounter++;
  if (!progress) progress = std::make_shared<GenerationProgress>();
  // Mixing the task number into the seed gives tasks different streams while a whole run stays
  // repeatable: with seed 42, n = 0 seeds with 42, n = 1 with 43 and n = 2 with 40. The streams
  // therefore depend on the order in which tasks are made, and a task made just to build a prompt
  // cache takes a number too.
  auto sampler = seed ? std::make_unique<GreedyTokenSampler>(SeededRandomNumberGenerator(*seed ^ n))
                      : std::make_unique<GreedyTokenSampler>();
  return setupGenerateTask(currentTimings, std::move(progress), tokenizer, std::move(sampler));
}

std::unique_ptr<SpeechGenerating> Sonorant::setupGenerateTask(const SpeechTimings& loadTimings,
                                                              std::shared_ptr<GenerationProgress> progress,
                                                              std::shared_ptr<ferrule::Tokenizer> tokenizer,
                                                              std::unique_ptr<TokenSampling> sampler) {
  // A cast gives null both for a component that is not set and for one of another type, so the
  // single check below covers the two cases. The pointers are shared, so the task keeps its
  // components alive even if the engine lets go of them.
  Qwen3GenerateTask::Components components{
      std::dynamic_pointer_cast<Qwen3TextProjector>(textProjector),
      std::dynamic_pointer_cast<Qwen3CodeEmbedder>(codeEmbedder),
      std::dynamic_pointer_cast<Qwen3MultiCodeEmbedder>(multiCodeEmbedder),
      std::dynamic_pointer_cast<Qwen3CodeDecoder>(codeDecoder),
      std::dynamic_pointer_cast<Qwen3MultiCodeDecoder>(multiCodeDecoder),
      std::dynamic_pointer_cast<Qwen3SpeechDecoder>(speechDecoder)};
  if (!components.textProjector || !components.codeEmbedder || !components.multiCodeEmbedder ||
      !components.codeDecoder || !components.multiCodeDecoder || !components.speechDecoder)
    throw TTSError::generationFailed("Qwen3 model family requires Qwen3-specific model components");
  return std::make_unique<Qwen3GenerateTask>(std::move(components), std::move(sampler), std::move(tokenizer),
                                             loadTimings, std::move(progress));
}

SpeechResult Sonorant::generate(const std::string& text, const std::optional<std::string>& voice,
                                const std::optional<std::string>& language, const GenerationOptions& options,
                                const SpeechCallback& callback, std::stop_token stop) {
  return driverFor(*this).generate(text, voice, language, options, callback, stop);
}

// The enum forms of generate, play and buildPromptCache turn their arguments into raw strings and
// call the string forms, so both kinds of call take the same path and name a prompt cache alike.
SpeechResult Sonorant::generate(const std::string& text, Qwen3Speaker speaker, Qwen3Language language,
                                const GenerationOptions& options, const SpeechCallback& callback,
                                std::stop_token stop) {
  return generate(text, std::string(rawValue(speaker)), std::string(rawValue(language)), options, callback, stop);
}

SpeechResult Sonorant::play(const std::string& text, const std::optional<std::string>& voice,
                            const std::optional<std::string>& language, const GenerationOptions& options,
                            PlaybackStrategy playbackStrategy, const SpeechCallback& callback, std::stop_token stop) {
  return driverFor(*this).play(text, voice, language, options, playbackStrategy, callback, stop);
}

SpeechResult Sonorant::play(const std::string& text, Qwen3Speaker speaker, Qwen3Language language,
                            const GenerationOptions& options, PlaybackStrategy playbackStrategy,
                            const SpeechCallback& callback, std::stop_token stop) {
  return play(text, std::string(rawValue(speaker)), std::string(rawValue(language)), options, playbackStrategy,
              callback, stop);
}

// Makes a task just for the build, which needs the concrete Qwen3 type because SpeechGenerating
// has no such operation. An absent voice or language falls back to the task's default.
std::shared_ptr<TTSPromptCache> Sonorant::buildPromptCache(const std::optional<std::string>& voice,
                                                           const std::optional<std::string>& language,
                                                           const std::optional<std::string>& instruction) {
  std::unique_ptr<SpeechGenerating> task = createTask();
  auto* qwen3 = dynamic_cast<Qwen3GenerateTask*>(task.get());
  if (!qwen3) throw TTSError::generationFailed("Prompt caching is not supported by this model family.");
  auto cache = std::make_shared<TTSPromptCache>(qwen3->buildPromptCache(
      voice.value_or(task->defaultVoice()), language.value_or(task->defaultLanguage()), instruction));
  // Reached only when the build succeeded, so an exception above leaves the engine's earlier cache
  // in place. The engine and the caller share the one object.
  promptCache = cache;
  return cache;
}

std::shared_ptr<TTSPromptCache> Sonorant::buildPromptCache(Qwen3Speaker speaker, Qwen3Language language,
                                                           const std::optional<std::string>& instruction) {
  return buildPromptCache(std::string(rawValue(speaker)), std::string(rawValue(language)), instruction);
}

// The name comes from voice, language and instruction alone, so a cache with just these three set
// is enough to find a file; loadPromptCache relies on this.
std::optional<std::string> Sonorant::promptCacheURL(const TTSPromptCache& cache) const {
  std::optional<std::string> folder = modelFolder();
  if (!folder) return std::nullopt;
  return base::joinPath(base::joinPath(*folder, "embeddings"), cache.cacheFileName());
}

// Having no current cache is no error and writes nothing, but having one without a model folder
// throws.
void Sonorant::savePromptCache() {
  if (!promptCache) return;
  std::optional<std::string> path = promptCacheURL(*promptCache);
  if (!path) throw TTSError::generationFailed("Cannot determine prompt cache path (modelFolder not set)");
  promptCache->save(*path);
  Logging::info("Saved prompt cache to " + *path);
}

// Null stands for no model folder, no file, or a file that could not be loaded; only the last is
// logged as an error. In each of these cases the engine's current cache stays as it was.
std::shared_ptr<TTSPromptCache> Sonorant::loadPromptCache(const std::string& voice, const std::string& language,
                                                          const std::optional<std::string>& instruction) {
  TTSPromptCache key;
  key.voice = voice;
  key.language = language;
  key.instruction = instruction;
  std::optional<std::string> path = promptCacheURL(key);
  if (!path || !base::fileExists(*path)) return nullptr;
  try {
    auto cache = std::make_shared<TTSPromptCache>(TTSPromptCache::load(*path));
    promptCache = cache;
    Logging::info("Loaded prompt cache from " + *path);
    return cache;
  } catch (const std::exception& error) {
    Logging::error(std::string("Failed to load prompt cache: ") + error.what());
    return nullptr;
  }
}

}  // namespace speech
