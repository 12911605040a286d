/*
 * Speaks one text: run tokenizes it, prefills the code decoder, then loops frame by frame until a
 * limit, an end code or the callback stops it. Each frame expands the sampled first code into a
 * full set of codes, decodes them to audio and feeds their summed embeddings back for the next
 * logits. The loop's state travels in a Loop object; its `last` output carries cache columns that
 * must be applied before the next decode. buildPromptCache runs the same prompt without its last
 * position, so that a later prefill can resume from the snapshot.
 */
#include "speech/generation/Qwen3GenerateTask.h"

#include <algorithm>
#include <future>
#include <stdexcept>

#include "base/Clock.h"
#include "base/SerialExecutor.h"
#include "speech/components/EmbedUtilities.h"
#include "speech/components/StepTimer.h"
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

}  // namespace

// The two suppression sets are computed from the member `ids_`, not from the moved-from parameter,
// so `ids_` has to be declared before them in the class. A null `progress` is replaced by a
// private object, which lets the other methods write to it unchecked.
Qwen3GenerateTask::Qwen3GenerateTask(Components components, std::unique_ptr<TokenSampling> sampler,
                                     std::shared_ptr<const ferrule::Tokenizer> tokenizer, SpeechTimings loadTimings,
                                     std::shared_ptr<GenerationProgress> progress, Qwen3ModelIds ids)
    : components_(std::move(components)),
      sampler_(std::move(sampler)),
      tokenizer_(std::move(tokenizer)),
      ids_(std::move(ids)),
      suppressTokenIds_(ids_.suppressedIds(false)),
      earlySuppressTokenIds_(ids_.suppressedIds(true)),
      loadTimings_(loadTimings),
      progress_(progress ? std::move(progress) : std::make_shared<GenerationProgress>()) {}

PromptEmbedders Qwen3GenerateTask::promptEmbedders() const {
  // The lambdas hold their own copies of the component pointers instead of capturing `this`.
  return {[projector = components_.textProjector](int32_t id) { return projector->project(id); },
          [embedder = components_.codeEmbedder](int32_t id) { return embedder->embed(id); }};
}

TokenizeResult Qwen3GenerateTask::tokenizeAndBuildEmbeds(std::string_view text) const {
  // The `speech::` qualifier is needed: inside the class the bare name finds this member, not the
  // free function.
  return speech::tokenizeAndBuildEmbeds(*tokenizer_, promptEmbedders(), text, ids_);
}

SpeechResult Qwen3GenerateTask::run(const std::string& text, const std::string& voice, const std::string& language,
                                    const GenerationOptions& options, const SpeechCallback& callback,
                                    std::shared_ptr<const TTSPromptCache> prefixCache, std::stop_token stop) {
  // Starting from the load timings makes them part of both the progress reports and the final
  // result.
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

  // `timings` is passed as the totals before the loop; the loop gathers its own figures
  // separately, and they are merged once it returns.
  LoopResult loop = runGenerationLoop(tokens, prefill, options, state.get(), callback, timings, start, stop);
  timings.merge(loop.timings);
  // Measured from `start`, so it includes tokenizing and prefill but not model loading.
  timings.timeToFirstBuffer = loop.timeToFirstBuffer;

  timings.fullPipeline = monotonicSeconds() - start;
  // The length of the audio produced, at 24000 samples per second: 48000 samples are 2 seconds.
  timings.inputAudioSeconds = double(loop.samples.size()) / 24000.0;
  // An end code usually comes before maxNewTokens, so progress is moved to its total: a run of 37
  // frames out of 200 still finishes at 200.
  progress_->completedUnitCount = progress_->totalUnitCount.load();

  const double loopMs = loop.timings.decodingLoop * 1000.0;
  // Both rates are guarded against a run without frames. 50 frames in 2.5 s are logged as 50 ms
  // per step and 20 frames/s.
  const double msPerStep = loop.steps > 0 ? loopMs / double(loop.steps) : 0.0;
  const double framesPerSecond =
      loop.steps > 0 && loop.timings.decodingLoop > 0 ? double(loop.steps) / loop.timings.decodingLoop : 0.0;
  Logging::info(formatted("Generation: %d frames in %.1fms (%.1fms/step, %.1f frames/s)", int(loop.steps), loopMs,
                          msPerStep, framesPerSecond));
  return SpeechResult{std::move(loop.samples), timings, 24000};
}

// Brings the decoder to the point where the first code can be sampled, either by restoring the
// cached prefix and decoding one position, or by decoding the whole prompt. Both ways return an
// output whose key and value columns are still to be applied to the cache.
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
    // Counts the restored positions too: with a prefix of 20 the log shows 21 tokens although one
    // step ran, so the logged rate is far higher on a hit.
    tokenCount = prefixCache->prefixLength + 1;
  } else {
    std::vector<Embedding> embeds =
        buildCombinedEmbeddings(*tokenizer_, promptEmbedders(), resolveSpeaker(voice), resolveLanguage(language),
                                options.instruction, tokens.firstTextEmbed, decoder.embedSize(), ids_);
    // An empty prompt leaves `last` unset, which the check below turns into an error before it is
    // dereferenced.
    if (!embeds.empty()) last = decoder.decodeAll(embeds, *cache, state);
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

// The decoding loop's state from one frame to the next.
struct Qwen3GenerateTask::Loop {
  // The reference members borrow from runGenerationLoop's arguments, so a Loop must not outlive
  // that call.
  const TokenizeResult& tokens;
  KVCache& cdCache;
  CodeDecoderOutput& last;  // the code decoder's latest output; its columns are not yet in cdCache
  const GenerationOptions& options;
  runtime::State* state;
  const SpeechCallback& callback;
  const SpeechTimings& timingsBefore;  // the run's timings before the loop
  const double runStart;
  const double loopStart;
  const int64_t maxFrames;
  // The speech decoder's own history, carried from frame to frame; frames must therefore be
  // decoded in order.
  SpeechDecoderCache sdCache;
  LoopResult result;
  // Runs one ahead of `steps` at each limit check, because the code for the coming frame has
  // already been sampled.
  std::vector<int32_t> generated;  // every first-codebook code sampled so far
  base::SerialExecutor speechThread{};  // decodes frames from the second on
  // Built on `result.timings`, so `result` has to be declared earlier.
  StepTimer timer{result.timings};
  int32_t code0 = 0;  // the latest code sampled
  int64_t steps = 0;               // frames finished
  double stepStart = 0;
};

// One frame's sixteen codes and the embeddings the next input is summed from.
struct Qwen3GenerateTask::FrameCodes {
  std::vector<int32_t> codes;  // code0, then codebooks 1 to 15
  Embedding code0Embed;
  MultiCodeGenerationResult multi;
};

// One frame's speech decoding, with its wall time.
struct Qwen3GenerateTask::DecodedFrame {
  std::vector<float> samples;
  SpeechTimings timings;  // speechDecoderPredictions
  double wallTime = 0;
};

// Alternates between sampling a code and running the frame for it. The first code comes from the
// prefill's logits, so an immediate end code yields no audio.
Qwen3GenerateTask::LoopResult Qwen3GenerateTask::runGenerationLoop(const TokenizeResult& tokens,
                                                                   PrefillResult& prefill,
                                                                   const GenerationOptions& options,
                                                                   runtime::State* state,
                                                                   const SpeechCallback& callback,
                                                                   const SpeechTimings& timingsBefore,
                                                                   double runStart, const std::stop_token& stop) {
  const double loopStart = monotonicSeconds();
  const SpeechDecoding& speechDecoder = *components_.speechDecoder;
  // At most eight frames per text token, role included.
  const int64_t roleCount = int64_t(tokenizer_->encode(kAssistantRole).size());
  // With 10 text tokens and 3 role tokens the limit is 8 x 13 = 104 frames. It bounds a run in
  // which the end code never comes.
  const int64_t maxFrames = std::max<int64_t>(0, 8 * (int64_t(tokens.textTokenIds.size()) + roleCount));
  // The initializers are matched to Loop's fields by position, so a field added or moved there
  // must be changed here too. Fields after `generated` take their default values.
  Loop loop{tokens,
            *prefill.cdCache,
            prefill.lastCdOutput,
            options,
            state,
            callback,
            timingsBefore,
            runStart,
            loopStart,
            maxFrames,
            speechDecoder.makeCache(),
            LoopResult{},
            {}};

  sampleNextCode(loop);
  while (!atLimit(loop)) {
    // Looked at once per frame, before its work starts; a stop requested during a frame waits
    // until that frame is over.
    checkCancellation(stop);
    if (!runFrame(loop)) break;  // the callback asked to stop
    sampleNextCode(loop);
    // Comes after the sampling so that the logged step time includes it.
    countStep(loop);
  }
  finishLoop(loop);
  // The explicit move is needed because a member, unlike a local variable, would be copied on
  // return.
  return std::move(loop.result);
}

bool Qwen3GenerateTask::atLimit(const Loop& loop) const {
  // The cache limit leaves a slot for the column still pending. With 256 positions the loop stops
  // at 255: one more frame would fill the cache, and its decode would produce a column with no
  // room left.
  return loop.code0 == ids_.codecEos || loop.cdCache.cacheLength >= loop.cdCache.maxSeqLength - 1 ||
         loop.steps >= loop.maxFrames || loop.steps >= loop.options.maxNewTokens;
}

// Turns the current code into audio and into the decoder output for the next one. Returns false
// when the callback asked to stop.
bool Qwen3GenerateTask::runFrame(Loop& loop) {
  loop.stepStart = monotonicSeconds();
  FrameCodes frame = predictFrameCodes(loop);

  // The first frame is decoded at once, so that its audio comes early; later
  // ones on a second thread while the next input is prepared. From here until
  // the join, only the decoding thread touches sdCache.
  const SpeechDecoding& speechDecoder = *components_.speechDecoder;
  std::optional<bool> answer;
  std::future<DecodedFrame> pending;
  if (loop.steps == 0) {
    answer = deliver(loop, decodeFrame(speechDecoder, frame.codes, loop.sdCache));
  } else {
    // The codes are copied into the task, while `loop` is captured by reference; that is why each
    // path out of this method waits for the future first.
    pending = loop.speechThread.submit([&speechDecoder, &loop, codes = frame.codes] {
      return decodeFrame(speechDecoder, codes, loop.sdCache);
    });
  }
  try {
    prepareNextInput(loop, frame);
  } catch (...) {
    // Without this wait the error would unwind the Loop while the other thread is still using its
    // sdCache.
    if (pending.valid()) pending.wait();  // its result is dropped with the error
    throw;
  }
  // get() rethrows a decoding failure here, and delivery on this thread keeps samples and
  // callbacks in frame order.
  if (pending.valid()) answer = deliver(loop, pending.get());
  // An empty optional, meaning there is no callback, compares unequal to false, so just an
  // explicit false ends the loop.
  return answer != false;
}

Qwen3GenerateTask::FrameCodes Qwen3GenerateTask::predictFrameCodes(Loop& loop) {
  // Applies the columns of the previous decode. This must happen before prepareNextInput, which
  // decodes against the cache and then overwrites `last`, losing any columns not yet applied.
  loop.timer.time(&SpeechTimings::kvCacheUpdate,
                  [&] { loop.cdCache.update(loop.last.keyCacheUpdates, loop.last.valueCacheUpdates); });
  FrameCodes frame;
  frame.code0Embed =
      loop.timer.time(&SpeechTimings::codeEmbed, [&] { return components_.codeEmbedder->embed(loop.code0); });

  const Embedding* hidden = std::get_if<Embedding>(&loop.last.hiddenStates);
  if (!hidden) throw TTSError::generationFailed("Expected [FloatType] hidden states on legacy path");
  // Uses the same sampler as the first codebook, so with a seeded generator these draws fall
  // between two first-codebook draws.
  frame.multi = loop.timer.time(&SpeechTimings::multiCodeDecoder, [&] {
    return components_.multiCodeDecoder->generateMultiCodes(*hidden, frame.code0Embed,
                                                            *components_.multiCodeEmbedder, *sampler_, loop.options);
  });
  loop.result.timings.merge(frame.multi.timings);
  if (frame.multi.codes.empty()) throw TTSError::generationFailed("Multi-code generation result has no codes");

  frame.codes.push_back(loop.code0);
  frame.codes.insert(frame.codes.end(), frame.multi.codes.begin(), frame.multi.codes.end());
  return frame;
}

// Sums the embeddings of the frame's codes, adds the text side and runs the code decoder one step.
// The embeddings in `frame` are moved out, so they cannot be used afterwards; the codes stay
// intact.
void Qwen3GenerateTask::prepareNextInput(Loop& loop, FrameCodes& frame) const {
  StepTimer& timer = loop.timer;
  // One embedding table serves codebooks 1 to 15, each offset by a whole vocabulary, and the last
  // one has index 14. Were the vocabulary 2048, its code 5 would be entry 28677.
  const int32_t lastCodeId = frame.multi.codes.back() + 14 * C::codecVocabSize;
  Embedding lastCodeEmbed =
      timer.time(&SpeechTimings::codeEmbed, [&] { return components_.multiCodeEmbedder->embed(lastCodeId); });
  Embedding codecSum = timer.time(&SpeechTimings::codecHidden, [&] {
    std::vector<Embedding> parts;
    parts.reserve(frame.multi.offsetCodeEmbeds.size() + 2);
    parts.push_back(std::move(frame.code0Embed));
    for (Embedding& e : frame.multi.offsetCodeEmbeds) parts.push_back(std::move(e));
    parts.push_back(std::move(lastCodeEmbed));
    return EmbedUtilities::sumEmbeddings(parts);
  });
  // The next text token, the text's end once it is spoken, then the pad.
  const std::vector<int32_t>& trailing = loop.tokens.trailingTextTokens;
  const int64_t count = int64_t(trailing.size());
  Embedding textEmbed = timer.time(&SpeechTimings::textProjection, [&] {
    // `steps` still counts the frames before this one. With two trailing tokens, frames 0 and 1
    // take them, frame 2 takes the end embedding and later frames the pad.
    if (loop.steps < count) return components_.textProjector->project(trailing[size_t(loop.steps)]);
    return loop.steps == count ? loop.tokens.textEosEmbed : loop.tokens.textPadEmbed;
  });
  Embedding input =
      timer.time(&SpeechTimings::codecHidden, [&] { return EmbedUtilities::addEmbeddings(codecSum, textEmbed); });
  // The new columns stay pending in `last` until the next frame applies them.
  loop.last = timer.time(&SpeechTimings::decodingPredictions, [&] {
    return components_.codeDecoder->decode(EmbedUtilities::createEmbedMLArray(input), loop.cdCache, loop.state);
  });
}

// Takes everything it needs as arguments, since it may run on the speech thread while the loop's
// other fields are changing.
Qwen3GenerateTask::DecodedFrame Qwen3GenerateTask::decodeFrame(const SpeechDecoding& decoder,
                                                                const std::vector<int32_t>& codes,
                                                                SpeechDecoderCache& cache) {
  double start = monotonicSeconds();
  SpeechDecoderTimedResult result = decoder.decodeFrameAsync(codes, cache);
  return {std::move(result.samples), result.timings, monotonicSeconds() - start};
}

// Appends a frame's audio to the result and reports it. Returns the callback's answer, or nothing
// when there is no callback.
std::optional<bool> Qwen3GenerateTask::deliver(Loop& loop, DecodedFrame frame) const {
  LoopResult& result = loop.result;
  result.timings.speechDecoder += frame.wallTime;
  result.timings.merge(frame.timings);
  // Set before the samples are appended, so it marks the first audio; the later frames find the
  // buffer filled and leave it alone.
  if (result.samples.empty()) result.timeToFirstBuffer = monotonicSeconds() - loop.runStart;
  result.samples.insert(result.samples.end(), frame.samples.begin(), frame.samples.end());
  if (!loop.callback) return std::nullopt;

  // The report carries the run's timings so far, this frame included.
  SpeechTimings running = loop.timingsBefore;
  // Merged into a fresh copy each time, so earlier frames are not counted twice.
  running.merge(result.timings);
  running.decodingLoop = loop.timingsBefore.decodingLoop + (monotonicSeconds() - loop.loopStart);
  // countStep has not yet run for this frame, hence the + 1: the third frame sees steps = 2 and
  // reports 3.
  running.totalDecodingLoops = loop.timingsBefore.totalDecodingLoops + double(loop.steps + 1);
  running.timeToFirstBuffer = result.timeToFirstBuffer;
  // The samples can be moved away because the result already has its copy.
  return loop.callback(SpeechProgress(std::move(frame.samples), running, monotonicSeconds() - loop.stepStart,
                                      std::nullopt, std::nullopt, std::nullopt, std::nullopt));
}

void Qwen3GenerateTask::sampleNextCode(Loop& loop) {
  const GenerationOptions& options = loop.options;
  // Counts the codes sampled before this one. Were minFrames 2, the first two draws would use the
  // early set and the third the normal one.
  const bool early = loop.generated.size() < size_t(C::minFrames);
  loop.code0 = loop.timer.time(&SpeechTimings::decodingSampling, [&] {
    return sampler_->sampleCodec0(loop.last.logits, options.temperature, options.topK, loop.generated,
                                  options.repetitionPenalty, early ? earlySuppressTokenIds_ : suppressTokenIds_);
  });
  // Added after the draw, so the repetition penalty sees earlier codes and not the one being
  // chosen.
  loop.generated.push_back(loop.code0);
}

void Qwen3GenerateTask::countStep(Loop& loop) const {
  ++loop.steps;
  loop.result.timings.totalDecodingLoops = double(loop.steps);
  progress_->completedUnitCount = loop.steps;
  // Logs steps 1, 10, 20 and so on, to keep the debug output short.
  if (loop.steps == 1 || loop.steps % 10 == 0) {
    const double stepMs = (monotonicSeconds() - loop.stepStart) * 1000.0;
    const double meanMs = (monotonicSeconds() - loop.loopStart) * 1000.0 / double(loop.steps);
    Logging::debug(formatted("  Step %d: %.1fms (avg %.1fms/step)", int(loop.steps), stepMs, meanMs));
  }
}

void Qwen3GenerateTask::finishLoop(Loop& loop) const {
  const KVCache& cache = loop.cdCache;
  std::string reason;
  // The tests follow the order in atLimit, so when two limits are reached together the first is
  // the one logged.
  if (loop.code0 == ids_.codecEos)
    reason = "EOS token";
  else if (cache.cacheLength >= cache.maxSeqLength - 1)
    reason = "KV cache full (" + std::to_string(cache.cacheLength) + "/" + std::to_string(cache.maxSeqLength) + ")";
  else if (loop.steps >= loop.maxFrames)
    reason = "Audio token ratio limit (" + std::to_string(loop.steps) + "/" + std::to_string(loop.maxFrames) +
             " steps)";
  else
    reason = "maxNewTokens limit (" + std::to_string(loop.options.maxNewTokens) + ")";
  Logging::info("Loop stopped: " + reason + " after " + std::to_string(loop.steps) + " steps");

  loop.result.steps = loop.steps;
  loop.result.timings.totalDecodingLoops = double(loop.steps);
  // The wall time of the whole loop, which run uses for its frame rate. Until this point progress
  // reports work out the elapsed time themselves.
  loop.result.timings.decodingLoop = monotonicSeconds() - loop.loopStart;
}

// Decodes the part of the prompt that does not depend on the text and returns it as a snapshot,
// keyed by voice, language and instruction.
TTSPromptCache Qwen3GenerateTask::buildPromptCache(const std::string& voice, const std::string& language,
                                                   const std::optional<std::string>& instruction) {
  const CodeDecoding& decoder = *components_.codeDecoder;
  const int64_t embedSize = decoder.embedSize();
  std::vector<Embedding> embeds =
      buildCombinedEmbeddings(*tokenizer_, promptEmbedders(), resolveSpeaker(voice), resolveLanguage(language),
                              instruction, EmbedUtilities::zeroEmbed(embedSize), embedSize, ids_);
  // A prompt of 20 positions gives a prefix of 19.
  const int64_t prefixLength = embeds.size() > 1 ? int64_t(embeds.size()) - 1 : 0;

  std::shared_ptr<runtime::State> state = decoder.makeState();
  KVCache cache(decoder.kvCacheEmbedDim(), decoder.kvCacheMaxSequenceLength(), decoder.isStateful());
  if (prefixLength > 0) {
    embeds.resize(size_t(prefixLength));
    CodeDecoderOutput output = decoder.decodeAll(embeds, cache, state.get());
    // decodeAll leaves the last position's columns unapplied. No later frame will do it here, so
    // without this line the snapshot would lack a position that prefixLength counts.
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
