#include "speech/generation/Qwen3GenerateTask.h"

#include <algorithm>
#include <future>
#include <stdexcept>

#include "base/Clock.h"
#include "speech/components/EmbedUtilities.h"
#include "speech/components/TTSError.h"
#include "speech/generation/Qwen3TTSConstants.h"
#include "speech/hub/Logging.h"
#include "speech/tokenizer/Tokenizer.h"

namespace speech {

using base::monotonicSeconds;
using ferrule::formatted;
using ferrule::Logging;
namespace C = Qwen3TTSConstants;

namespace {

std::vector<int32_t> sortedSuppressTokenIds() {
  const auto& set = C::suppressTokenIds();
  std::vector<int32_t> ids(set.begin(), set.end());
  std::sort(ids.begin(), ids.end());
  return ids;
}

// One frame's speech decoding, with its wall time.
struct DecodedFrame {
  std::vector<float> samples;
  SpeechTimings timings;  // speechDecoderPredictions
  double wallTime = 0;
};

DecodedFrame decodeFrame(const SpeechDecoding& decoder, const std::vector<int32_t>& codes,
                         SpeechDecoderCache& cache) {
  double start = monotonicSeconds();
  SpeechDecoderTimedResult result = decoder.decodeFrameAsync(codes, cache);
  return {std::move(result.samples), result.timings, monotonicSeconds() - start};
}

}  // namespace

Qwen3GenerateTask::Qwen3GenerateTask(Components components, std::unique_ptr<TokenSampling> sampler,
                                     std::shared_ptr<const ferrule::Tokenizer> tokenizer, SpeechTimings loadTimings,
                                     std::shared_ptr<GenerationProgress> progress)
    : components_(std::move(components)),
      sampler_(std::move(sampler)),
      tokenizer_(std::move(tokenizer)),
      suppressTokenIds_(sortedSuppressTokenIds()),
      loadTimings_(loadTimings),
      progress_(progress ? std::move(progress) : std::make_shared<GenerationProgress>()) {}

PromptEmbedders Qwen3GenerateTask::promptEmbedders() const {
  return {[projector = components_.textProjector](int32_t id) { return projector->project(id); },
          [embedder = components_.codeEmbedder](int32_t id) { return embedder->embed(id); }};
}

TokenizeResult Qwen3GenerateTask::tokenizeAndBuildEmbeds(std::string_view text) const {
  return speech::tokenizeAndBuildEmbeds(*tokenizer_, promptEmbedders(), text);
}

SpeechResult Qwen3GenerateTask::run(const std::string& text, const std::string& voice, const std::string& language,
                                    const GenerationOptions& options, const SpeechCallback& callback,
                                    std::shared_ptr<const TTSPromptCache> prefixCache, std::stop_token stop) {
  SpeechTimings timings = loadTimings_;
  const double start = monotonicSeconds();
  progress_->totalUnitCount = options.maxNewTokens;
  progress_->completedUnitCount = 0;
  // Path choice: a runtime with tensor values (runtime::capabilities().tensors)
  // would take a tensor path unless options.forceLegacyEmbedPath; ours has
  // none, so every embedding, decoder input and cache is a multi-array and
  // this task applies the cache updates itself. Without model state makeState
  // gives nothing.
  std::shared_ptr<runtime::State> state = components_.codeDecoder->makeState();

  TokenizeResult tokens = tokenizeAndBuildEmbeds(text);
  timings.merge(tokens.timings);

  PrefillResult prefill = prefillCodeDecoder(tokens, voice, language, options, state.get(), prefixCache.get());
  timings.merge(prefill.timings);

  LoopResult loop = runGenerationLoop(tokens, prefill, options, state.get(), callback, timings, start, stop);
  timings.merge(loop.timings);
  timings.timeToFirstBuffer = loop.timeToFirstBuffer;

  timings.fullPipeline = monotonicSeconds() - start;
  timings.inputAudioSeconds = double(loop.samples.size()) / 24000.0;
  progress_->completedUnitCount = progress_->totalUnitCount.load();

  const double loopMs = loop.timings.decodingLoop * 1000.0;
  const double msPerStep = loop.steps > 0 ? loopMs / double(loop.steps) : 0.0;
  const double framesPerSecond =
      loop.steps > 0 && loop.timings.decodingLoop > 0 ? double(loop.steps) / loop.timings.decodingLoop : 0.0;
  Logging::info(formatted("Generation: %d frames in %.1fms (%.1fms/step, %.1f frames/s)", int(loop.steps), loopMs,
                          msPerStep, framesPerSecond));
  return SpeechResult{std::move(loop.samples), timings, 24000};
}

Qwen3GenerateTask::PrefillResult Qwen3GenerateTask::prefillCodeDecoder(const TokenizeResult& tokens,
                                                                       const std::string& voice,
                                                                       const std::string& language,
                                                                       const GenerationOptions& options,
                                                                       runtime::State* state,
                                                                       const TTSPromptCache* prefixCache) {
  const double start = monotonicSeconds();
  const CodeDecoding& decoder = *components_.codeDecoder;
  auto cache = std::make_unique<KVCache>(decoder.kvCacheEmbedDim(), decoder.kvCacheMaxSequenceLength(),
                                         decoder.isStateful());

  // A cache built for another model (other dimensions), or one without the
  // key and value arrays this cache needs, is never restored.
  const bool hit = prefixCache && prefixCache->matches(voice, language, options.instruction) &&
                   prefixCache->kvSnapshot.cacheDim == cache->cacheDim &&
                   prefixCache->kvSnapshot.maxSeqLength == cache->maxSeqLength &&
                   (cache->isStateful || !prefixCache->kvSnapshot.keyCacheData.empty());

  std::optional<CodeDecoderOutput> last;
  int64_t tokenCount = 0;
  if (hit) {
    cache->restore(prefixCache->kvSnapshot);
    last = decoder.decode(EmbedUtilities::createEmbedMLArray(tokens.variableEmbed), *cache, state);
    tokenCount = prefixCache->prefixLength + 1;
  } else {
    std::vector<Embedding> embeds =
        buildCombinedEmbeddings(*tokenizer_, promptEmbedders(), resolveSpeaker(voice), resolveLanguage(language),
                                options.instruction, tokens.firstTextEmbed, decoder.embedSize());
    for (size_t i = 0; i < embeds.size(); ++i) {
      if (i >= 1) cache->update(last->keyCacheUpdates, last->valueCacheUpdates);
      last = decoder.decode(EmbedUtilities::createEmbedMLArray(embeds[i]), *cache, state);
    }
    tokenCount = int64_t(embeds.size());
  }
  if (!last) throw TTSError::generationFailed("Prefill produced no decoder output");

  PrefillResult result{std::move(cache), std::move(*last), {}};
  const double elapsed = monotonicSeconds() - start;
  result.timings.prefill = elapsed;
  result.timings.prefillTokens = double(tokenCount);
  const std::string suffix =
      hit ? " (cache hit, restored " + std::to_string(prefixCache->prefixLength) + " tokens)" : std::string();
  Logging::info(formatted("Prefill: %.1fms (%d tokens, %.1f tok/s)%s", elapsed * 1000.0, int(tokenCount),
                          elapsed > 0 ? double(tokenCount) / elapsed : 0.0, suffix.c_str()));
  return result;
}

Qwen3GenerateTask::LoopResult Qwen3GenerateTask::runGenerationLoop(const TokenizeResult& tokens,
                                                                   PrefillResult& prefill,
                                                                   const GenerationOptions& options,
                                                                   runtime::State* state,
                                                                   const SpeechCallback& callback,
                                                                   const SpeechTimings& timingsBefore,
                                                                   double runStart, const std::stop_token& stop) {
  const double loopStart = monotonicSeconds();
  const CodeEmbedding& codeEmbedder = *components_.codeEmbedder;
  const MultiCodeEmbedding& multiCodeEmbedder = *components_.multiCodeEmbedder;
  const TextProjecting& textProjector = *components_.textProjector;
  const CodeDecoding& codeDecoder = *components_.codeDecoder;
  const MultiCodeDecoding& multiCodeDecoder = *components_.multiCodeDecoder;
  const SpeechDecoding& speechDecoder = *components_.speechDecoder;
  KVCache& cdCache = *prefill.cdCache;
  CodeDecoderOutput& last = prefill.lastCdOutput;

  const int64_t roleCount = int64_t(tokenizer_->encode(kAssistantRole).size());
  const int64_t maxFrames = std::max<int64_t>(0, 8 * (int64_t(tokens.textTokenIds.size()) + roleCount));
  SpeechDecoderCache sdCache(speechDecoder.kvCacheEmbedDim(), speechDecoder.kvCacheMaxSequenceLength(),
                             speechDecoder.hiddenDim(), speechDecoder.hiddenContextLen());

  LoopResult result;
  SpeechTimings& t = result.timings;
  auto timed = [](double& field, auto&& work) {
    const double begin = monotonicSeconds();
    auto value = work();
    field += monotonicSeconds() - begin;
    return value;
  };

  int32_t code0 = timed(t.decodingSampling, [&] {
    return sampler_->sampleCodec0(last.logits, options.temperature, options.topK, {}, options.repetitionPenalty,
                                  suppressTokenIds_);
  });
  std::vector<int32_t> generated{code0};
  int64_t steps = 0;

  // Hands a decoded frame to the output and the callback; returns its answer.
  auto deliver = [&](DecodedFrame frame, double stepStart) -> std::optional<bool> {
    t.speechDecoder += frame.wallTime;
    t.merge(frame.timings);
    if (result.samples.empty()) result.timeToFirstBuffer = monotonicSeconds() - runStart;
    result.samples.insert(result.samples.end(), frame.samples.begin(), frame.samples.end());
    if (!callback) return std::nullopt;
    SpeechTimings running = timingsBefore;
    running.merge(t);
    running.decodingLoop = timingsBefore.decodingLoop + (monotonicSeconds() - loopStart);
    running.totalDecodingLoops = timingsBefore.totalDecodingLoops + double(steps + 1);
    running.timeToFirstBuffer = result.timeToFirstBuffer;
    return callback(SpeechProgress(std::move(frame.samples), running, monotonicSeconds() - stepStart, std::nullopt,
                                   std::nullopt, std::nullopt, std::nullopt));
  };

  std::string reason;
  while (true) {
    if (code0 == C::codecEOS) {
      reason = "EOS token";
      break;
    }
    if (cdCache.cacheLength >= cdCache.maxSeqLength - 1 || steps >= maxFrames || steps >= options.maxNewTokens)
      break;
    checkCancellation(stop);
    const double stepStart = monotonicSeconds();

    timed(t.kvCacheUpdate, [&] {
      cdCache.update(last.keyCacheUpdates, last.valueCacheUpdates);
      return 0;
    });
    Embedding code0Embed = timed(t.codeEmbed, [&] { return codeEmbedder.embed(code0); });

    const Embedding* hidden = std::get_if<Embedding>(&last.hiddenStates);
    if (!hidden) throw TTSError::generationFailed("Expected [FloatType] hidden states on legacy path");
    MultiCodeGenerationResult multi = timed(t.multiCodeDecoder, [&] {
      return multiCodeDecoder.generateMultiCodes(*hidden, code0Embed, multiCodeEmbedder, *sampler_, options);
    });
    t.merge(multi.timings);
    if (multi.codes.empty()) throw TTSError::generationFailed("Multi-code generation result has no codes");

    std::vector<int32_t> frameCodes{code0};
    frameCodes.insert(frameCodes.end(), multi.codes.begin(), multi.codes.end());

    // The first frame is decoded here; later ones alongside the next input.
    std::optional<bool> answer;
    std::future<DecodedFrame> pending;
    if (steps == 0) {
      answer = deliver(decodeFrame(speechDecoder, frameCodes, sdCache), stepStart);
    } else {
      pending = std::async(std::launch::async, [&speechDecoder, &sdCache, frameCodes] {
        return decodeFrame(speechDecoder, frameCodes, sdCache);
      });
    }
    // From here until the join, only the decoding thread touches sdCache.
    try {
      const int32_t lastCodeId = multi.codes.back() + 14 * C::codecVocabSize;
      Embedding lastCodeEmbed = timed(t.codeEmbed, [&] { return multiCodeEmbedder.embed(lastCodeId); });
      Embedding codecSum = timed(t.codecHidden, [&] {
        std::vector<Embedding> parts;
        parts.reserve(multi.offsetCodeEmbeds.size() + 2);
        parts.push_back(std::move(code0Embed));
        for (Embedding& e : multi.offsetCodeEmbeds) parts.push_back(std::move(e));
        parts.push_back(std::move(lastCodeEmbed));
        return EmbedUtilities::sumEmbeddings(parts);
      });
      Embedding textEmbed = timed(t.textProjection, [&] {
        return steps < int64_t(tokens.trailingTextTokens.size())
                   ? textProjector.project(tokens.trailingTextTokens[size_t(steps)])
                   : tokens.textPadEmbed;
      });
      Embedding input = timed(t.codecHidden, [&] { return EmbedUtilities::addEmbeddings(codecSum, textEmbed); });
      last = timed(t.decodingPredictions,
                   [&] { return codeDecoder.decode(EmbedUtilities::createEmbedMLArray(input), cdCache, state); });
    } catch (...) {
      if (pending.valid()) pending.wait();  // its result is dropped with the error
      throw;
    }
    if (pending.valid()) answer = deliver(pending.get(), stepStart);

    if (answer == false) break;

    code0 = timed(t.decodingSampling, [&] {
      return sampler_->sampleCodec0(last.logits, options.temperature, options.topK, generated,
                                    options.repetitionPenalty, suppressTokenIds_);
    });
    generated.push_back(code0);

    ++steps;
    t.totalDecodingLoops = double(steps);
    progress_->completedUnitCount = steps;
    if (steps == 1 || steps % 10 == 0) {
      const double stepMs = (monotonicSeconds() - stepStart) * 1000.0;
      const double meanMs = (monotonicSeconds() - loopStart) * 1000.0 / double(steps);
      Logging::debug(formatted("  Step %d: %.1fms (avg %.1fms/step)", int(steps), stepMs, meanMs));
    }
  }

  if (reason.empty()) {
    if (cdCache.cacheLength >= cdCache.maxSeqLength - 1)
      reason = "KV cache full (" + std::to_string(cdCache.cacheLength) + "/" + std::to_string(cdCache.maxSeqLength) +
               ")";
    else if (steps >= maxFrames)
      reason = "Audio token ratio limit (" + std::to_string(steps) + "/" + std::to_string(maxFrames) + " steps)";
    else
      reason = "maxNewTokens limit (" + std::to_string(options.maxNewTokens) + ")";
  }
  Logging::info("Loop stopped: " + reason + " after " + std::to_string(steps) + " steps");

  result.steps = steps;
  t.totalDecodingLoops = double(steps);
  t.decodingLoop = monotonicSeconds() - loopStart;
  return result;
}

TTSPromptCache Qwen3GenerateTask::buildPromptCache(const std::string& voice, const std::string& language,
                                                   const std::optional<std::string>& instruction) {
  const CodeDecoding& decoder = *components_.codeDecoder;
  const int64_t embedSize = decoder.embedSize();
  std::vector<Embedding> embeds =
      buildCombinedEmbeddings(*tokenizer_, promptEmbedders(), resolveSpeaker(voice), resolveLanguage(language),
                              instruction, EmbedUtilities::zeroEmbed(embedSize), embedSize);
  const int64_t prefixLength = embeds.size() > 1 ? int64_t(embeds.size()) - 1 : 0;

  std::shared_ptr<runtime::State> state = decoder.makeState();
  KVCache cache(decoder.kvCacheEmbedDim(), decoder.kvCacheMaxSequenceLength(), decoder.isStateful());
  for (int64_t i = 0; i < prefixLength; ++i) {
    CodeDecoderOutput output = decoder.decode(EmbedUtilities::createEmbedMLArray(embeds[size_t(i)]), cache, state.get());
    cache.update(output.keyCacheUpdates, output.valueCacheUpdates);
  }
  Logging::info("Built prompt cache: " + std::to_string(prefixLength) + " invariant tokens, isStateful=" +
                (cache.isStateful ? "true" : "false") + " for " + voice + "/" + language);

  TTSPromptCache result;
  result.voice = voice;
  result.language = language;
  result.instruction = instruction;
  result.prefixLength = prefixLength;
  result.kvSnapshot = cache.snapshot();
  return result;
}

}  // namespace speech
