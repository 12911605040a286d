/*
 * Runs one speech request from text to finished audio, reaching the engine only through hooks.
 * generate loads models, settles voice, language and prompt cache, and splits the text. A single
 * chunk goes straight to one task; several go through runSequentially or runConcurrently, and
 * their audio is then crossfaded and their timings merged. Both runners return outcomes in chunk
 * order and wrap the caller's callback to report progress over the whole request.
 */
#include "speech/generation/GenerationDriver.h"

#include <exception>
#include <mutex>
#include <thread>

#include "base/Clock.h"
#include "base/Text.h"
#include "speech/components/TTSError.h"
#include "speech/generation/Crossfade.h"
#include "speech/generation/TTSPromptCache.h"
#include "speech/generation/TextChunker.h"
#include "speech/hub/Logging.h"
#include "speech/tokenizer/Tokenizer.h"

namespace speech {

using ferrule::formatted;
using ferrule::Logging;

const char* const kTokenizerNotLoaded = "Tokenizer is not loaded. Call loadModels() before generating speech.";

namespace {

int64_t stepsOf(const SpeechTimings& timings) { return static_cast<int64_t>(timings.totalDecodingLoops); }

// The first 60 characters, not bytes: never cut a character in two.
std::string preview(const std::string& chunk) {
  size_t characters = 0;
  // The test is true on reaching the 61st character, so a text of exactly 60 comes back whole,
  // without dots.
  for (size_t i = 0; i < chunk.size(); i += base::decodeUtf8At(chunk, i).length)
    if (characters++ == 60) return chunk.substr(0, i) + "...";
  return chunk;
}

size_t characterCount(const std::string& text) { return base::decodeUtf8Lossy(text).size(); }

}  // namespace

// Never returns an empty list, which generate relies on when it takes the first chunk or outcome.
// The local shared_ptr keeps the tokenizer alive while the chunker uses it.
std::vector<std::string> GenerationDriver::chunksOf(const std::string& text, const GenerationOptions& options) const {
  if (options.chunkingStrategy == TextChunkingStrategy::none) return {text};
  std::shared_ptr<const ferrule::Tokenizer> tokenizer = hooks_.tokenizer();
  if (!tokenizer) throw TTSError::tokenizerUnavailable(kTokenizerNotLoaded);
  TextChunker chunker(options.targetChunkSize.value_or(TextChunker::defaultTargetChunkSize),
                      options.minChunkSize.value_or(TextChunker::defaultMinChunkSize), *tokenizer);
  std::vector<std::string> chunks = chunker.chunk(text);
  if (chunks.empty()) chunks.push_back(text);
  return chunks;
}

SpeechResult GenerationDriver::generate(const std::string& text, const std::optional<std::string>& voiceName,
                                        const std::optional<std::string>& languageName,
                                        const GenerationOptions& options, const SpeechCallback& callback,
                                        std::stop_token stop) {
  // Loading must come first: the engine's createTask throws while there is no tokenizer.
  hooks_.loadModelsIfNeeded();
  // Catches a stop requested while the models were loading.
  checkCancellation(stop);

  // Runs the text itself if there is one chunk; otherwise it only supplies the default voice and
  // language and the sample rate.
  std::unique_ptr<SpeechGenerating> task = hooks_.createTask();
  const std::string voice = voiceName.value_or(task->defaultVoice());
  const std::string language = languageName.value_or(task->defaultLanguage());

  // The current cache is used only if it fits this voice, language and instruction. Otherwise a
  // new one is built, which in the engine also replaces the current cache.
  std::shared_ptr<const TTSPromptCache> prefix = hooks_.promptCache();
  if (!prefix || !prefix->matches(voice, language, options.instruction))
    prefix = hooks_.tokenizer() ? hooks_.buildPromptCache(voice, language, options.instruction) : nullptr;

  std::vector<std::string> chunks = chunksOf(text, options);
  if (chunks.size() == 1) return task->run(chunks.front(), voice, language, options, callback, prefix, stop);

  const int64_t count = static_cast<int64_t>(chunks.size());
  Logging::info("Chunked TTS: " + std::to_string(count) + " chunks, concurrency=" +
                (options.concurrentWorkerCount == 0 ? std::string("max")
                                                    : std::to_string(options.concurrentWorkerCount)));
  for (size_t i = 0; i < chunks.size(); ++i)
    Logging::debug("  Chunk " + std::to_string(i + 1) + ": \"" + preview(chunks[i]) + "\" (" +
                   std::to_string(characterCount(chunks[i])) + " chars)");
  const double start = base::monotonicSeconds();

  std::vector<ChunkOutcome> outcomes =
      options.concurrentWorkerCount == 1
          ? runSequentially(chunks, voice, language, options, callback, prefix, stop)
          : runConcurrently(chunks, voice, language, options, callback, prefix, stop);

  const int sampleRate = task->sampleRate();
  std::vector<std::vector<float>> pieces;
  // Starts from the first chunk's timings, so the loop merges only from the second on and counts
  // none twice.
  SpeechTimings timings = outcomes.front().timings;
  for (size_t i = 0; i < outcomes.size(); ++i) {
    if (i > 0) timings.merge(outcomes[i].timings);
    pieces.push_back(std::move(outcomes[i].audio));
  }
  // The overlap is a tenth of a second. At 24000 Hz that is 2400 samples, so three chunks of 24000
  // join into 67200.
  std::vector<float> joined = crossfade(pieces, sampleRate / 10);
  // Elapsed time replaces the merged value, since concurrent chunks overlap in time.
  timings.fullPipeline = base::monotonicSeconds() - start;
  timings.inputAudioSeconds = static_cast<double>(joined.size()) / sampleRate;

  const int64_t steps = stepsOf(timings);
  const double msPerStep = steps > 0 ? timings.decodingLoop * 1000.0 / double(steps) : 0.0;
  Logging::info(formatted("Chunked TTS: %d chunks, %d steps, %.1fms avg/step, %.2fs audio", int(count),
                          int(steps), msPerStep, timings.inputAudioSeconds));
  return SpeechResult{std::move(joined), timings, sampleRate};
}

std::vector<GenerationDriver::ChunkOutcome> GenerationDriver::runSequentially(
    const std::vector<std::string>& chunks, const std::string& voice, const std::string& language,
    const GenerationOptions& options, const SpeechCallback& callback,
    const std::shared_ptr<const TTSPromptCache>& prefix, const std::stop_token& stop) {
  const int64_t count = static_cast<int64_t>(chunks.size());
  // Based on the token limit, so a chunk that ends early leaves the count short of this total.
  const int64_t totalSteps = count * options.maxNewTokens;
  std::vector<ChunkOutcome> outcomes;
  int64_t earlierSteps = 0;
  for (int64_t i = 0; i < count; ++i) {
    Logging::debug(formatted("  Generating chunk %d/%d...", int(i + 1), int(count)));
    // Every chunk gets a new task.
    std::unique_ptr<SpeechGenerating> task = hooks_.createTask();
    SpeechCallback wrapper;
    if (callback) {
      // `i` is copied but the rest is captured by reference, so the wrapper is valid only during
      // this run.
      wrapper = [&, i](const SpeechProgress& progress) {
        SpeechProgress report = progress;
        report.chunkIndex = i;
        report.totalChunks = count;
        // If the first chunk took 120 steps, the second chunk's first step is reported as 121.
        report.stepsCompleted = earlierSteps + stepsOf(progress.timings);
        report.totalSteps = totalSteps;
        return callback(report);
      };
    }
    SpeechResult result = task->run(chunks[size_t(i)], voice, language, options, wrapper, prefix, stop);
    const int64_t steps = stepsOf(result.timings);
    Logging::debug(formatted("  Chunk %d done: %.2fs audio (%d steps)", int(i + 1), result.audioDuration(),
                             int(steps)));
    // Added only after the run, so that the wrapper sees just the earlier chunks' steps while a
    // chunk is running.
    earlierSteps += steps;
    outcomes.push_back({std::move(result.audio), result.timings});
  }
  return outcomes;
}

// Runs chunks in batches, each finishing before the next starts. Progress reports carry no audio,
// because chunks finish in no fixed order; the audio is delivered in chunk order at the end.
std::vector<GenerationDriver::ChunkOutcome> GenerationDriver::runConcurrently(
    const std::vector<std::string>& chunks, const std::string& voice, const std::string& language,
    const GenerationOptions& options, const SpeechCallback& callback,
    const std::shared_ptr<const TTSPromptCache>& prefix, const std::stop_token& stop) {
  const size_t count = chunks.size();
  const int64_t totalSteps = int64_t(count) * options.maxNewTokens;
  // Zero or less puts all chunks in one batch. Five chunks with two workers run as 2, 2 and 1.
  const size_t batchSize = options.concurrentWorkerCount <= 0 ? count : size_t(options.concurrentWorkerCount);

  // Every frame of every chunk counts once; the caller's callback is called
  // under the same lock, so it sees one report at a time, in counter order.
  std::mutex progressLock;
  int64_t framesDone = 0;
  SpeechCallback wrapper;
  if (callback) {
    wrapper = [&](const SpeechProgress& progress) {
      // A slow callback holds up the reports of the other chunks in the batch.
      std::lock_guard lock(progressLock);
      ++framesDone;
      return callback(SpeechProgress({}, progress.timings, std::nullopt, std::nullopt, int64_t(count), framesDone,
                                     totalSteps));
    };
  }

  // One slot per chunk, sized beforehand, so children write their own slots without a lock.
  std::vector<std::optional<SpeechResult>> results(count);
  for (size_t first = 0; first < count; first += batchSize) {
    const size_t end = std::min(count, first + batchSize);
    std::vector<std::unique_ptr<SpeechGenerating>> tasks;
    // Tasks are made on the calling thread in chunk order, before any child starts, so with a
    // seeded engine each chunk's seed does not depend on thread timing.
    for (size_t i = first; i < end; ++i) tasks.push_back(hooks_.createTask());

    // The batch is one group: the first failure stops the others, and the
    // caller's stop reaches all of them.
    std::stop_source group;
    // If the caller has already asked to stop, this fires at once and the batch starts out
    // stopped.
    std::stop_callback forward(stop, [&group] { group.request_stop(); });
    std::mutex failureLock;
    std::exception_ptr failure;
    {
      std::vector<std::jthread> children;
      for (size_t i = first; i < end; ++i) {
        children.emplace_back([&, i] {
          try {
            Logging::debug(formatted("  Starting chunk %d/%d...", int(i + 1), int(count)));
            SpeechResult result =
                tasks[i - first]->run(chunks[i], voice, language, options, wrapper, prefix, group.get_token());
            Logging::debug(formatted("  Chunk %d done: %.2fs audio (%d steps)", int(i + 1),
                                     result.audioDuration(), int(stepsOf(result.timings))));
            results[i] = std::move(result);
          } catch (...) {
            std::lock_guard lock(failureLock);
            // Only the first exception is kept; later ones may merely result from the stop it
            // triggers.
            if (!failure) failure = std::current_exception();
            group.request_stop();
          }
        });
      }
    }  // joins every child
    // All children have been joined, so `failure` can be read without the lock. Throwing here also
    // keeps later batches from starting.
    if (failure) std::rethrow_exception(failure);
  }

  std::vector<ChunkOutcome> outcomes;
  // Every slot is filled by now, since a failed chunk would have thrown above.
  SpeechTimings summed = results.front()->timings;
  for (size_t i = 1; i < count; ++i) summed.merge(results[i]->timings);
  for (size_t i = 0; i < count; ++i) outcomes.push_back({results[i]->audio, results[i]->timings});

  if (callback) {
    for (size_t i = 0; i < count; ++i) {
      // Each delivery carries the timings summed over all chunks, and only the first has the 0.0
      // value.
      SpeechProgress delivery(outcomes[i].audio, summed, i == 0 ? std::optional<double>(0.0) : std::nullopt,
                              int64_t(i), int64_t(count), std::nullopt, std::nullopt);
      // A false answer ends the deliveries only; the full outcomes are still returned.
      if (callback(delivery) == false) break;
    }
  }
  return outcomes;
}

}  // namespace speech
