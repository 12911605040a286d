// One piece of text to audio with the Qwen3 pipeline: tokenize and build the
// prompt, prefill the code decoder (or restore a cached prompt), then one
// frame per step until the end-of-speech code or a limit:
//
//   code0      <- sampler over the code decoder's logits
//   codes 1-15 <- multi-code decoder from the hidden state and code0's embedding
//   samples    <- speech decoder over the sixteen codes   (on a second thread,
//                                                          from the second frame)
//   next input <- sum of the sixteen codes' embeddings + the next text token's
//                 projection (or the text pad), through the code decoder
//
// The speech decoding of frame n overlaps the preparation of frame n + 1 and
// is joined before the next frame's decoding starts; the first frame is
// decoded without overlap so that its audio reaches the callback early.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "speech/components/Capabilities.h"
#include "speech/components/KVCache.h"
#include "speech/components/TokenSampling.h"
#include "speech/generation/Prompt.h"
#include "speech/generation/SpeechGenerating.h"
#include "speech/generation/TTSPromptCache.h"

namespace speech {

class Qwen3GenerateTask : public SpeechGenerating {
 public:
  using Components = PipelineComponents;

  // `loadTimings` are the engine's timings when the task is made (model and
  // tokenizer load times); `progress` counts frames.
  Qwen3GenerateTask(Components components, std::unique_ptr<TokenSampling> sampler,
                    std::shared_ptr<const ferrule::Tokenizer> tokenizer, SpeechTimings loadTimings,
                    std::shared_ptr<GenerationProgress> progress, Qwen3ModelIds ids = Qwen3ModelIds::fixed());

  std::string defaultVoice() const override { return "ryan"; }
  std::string defaultLanguage() const override { return "english"; }
  int sampleRate() const override { return 24000; }
  int samplesPerFrame() const override { return 1920; }
  double minimumBufferDuration() const override { return 0.08; }

  SpeechResult run(const std::string& text, const std::string& voice, const std::string& language,
                   const GenerationOptions& options, const SpeechCallback& callback,
                   std::shared_ptr<const TTSPromptCache> prefixCache, std::stop_token stop = {}) override;

  // The code decoder's cache after the invariant positions of the prompt for
  // (voice, language, instruction).
  TTSPromptCache buildPromptCache(const std::string& voice, const std::string& language,
                                  const std::optional<std::string>& instruction);

  // --- the steps of run, in call order

  TokenizeResult tokenizeAndBuildEmbeds(std::string_view text) const;

  struct PrefillResult {
    std::unique_ptr<KVCache> cdCache;
    CodeDecoderOutput lastCdOutput;  // its update columns are still to be applied
    SpeechTimings timings;           // prefill and prefillTokens
  };
  // A cache hit needs `prefixCache` to match (voice, language,
  // options.instruction) and to have the code decoder's cache dimensions.
  PrefillResult prefillCodeDecoder(const TokenizeResult& tokens, const std::string& voice,
                                   const std::string& language, const GenerationOptions& options,
                                   runtime::State* state, const TTSPromptCache* prefixCache);

  struct LoopResult {
    std::vector<float> samples;
    int64_t steps = 0;
    SpeechTimings timings;
    double timeToFirstBuffer = 0;
  };
  LoopResult runGenerationLoop(const TokenizeResult& tokens, PrefillResult& prefill, const GenerationOptions& options,
                               runtime::State* state, const SpeechCallback& callback,
                               const SpeechTimings& timingsBefore, double runStart, const std::stop_token& stop);

  const Components& components() const { return components_; }
  const std::shared_ptr<GenerationProgress>& progress() const { return progress_; }
  const SpeechTimings& loadTimings() const { return loadTimings_; }

 private:
  // The steps of the decoding loop (see the top of this file).
  struct Loop;
  struct FrameCodes;
  struct DecodedFrame;

  bool atLimit(const Loop& loop) const;
  bool runFrame(Loop& loop);
  FrameCodes predictFrameCodes(Loop& loop);
  void prepareNextInput(Loop& loop, FrameCodes& frame) const;
  static DecodedFrame decodeFrame(const SpeechDecoding& decoder, const std::vector<int32_t>& codes,
                                  SpeechDecoderCache& cache);
  std::optional<bool> deliver(Loop& loop, DecodedFrame frame) const;
  void sampleNextCode(Loop& loop);
  void countStep(Loop& loop) const;
  void finishLoop(Loop& loop) const;

  PromptEmbedders promptEmbedders() const;

  Components components_;
  std::unique_ptr<TokenSampling> sampler_;
  std::shared_ptr<const ferrule::Tokenizer> tokenizer_;
  Qwen3ModelIds ids_;  // the model's special, speaker and language ids
  std::vector<int32_t> suppressTokenIds_;
  std::vector<int32_t> earlySuppressTokenIds_;  // with end of speech: the first frames
  SpeechTimings loadTimings_;
  std::shared_ptr<GenerationProgress> progress_;
};

}  // namespace speech
