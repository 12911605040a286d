// The multi-code decoder: a small autoregressive transformer with a short
// cache of its own that turns the code decoder's hidden state and the first
// code's embedding into the other fifteen codes of a frame, one head per
// codebook. Every frame starts from an empty cache.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "speech/components/Capabilities.h"
#include "speech/components/EmbedTypes.h"
#include "speech/components/GenerationOptions.h"
#include "speech/components/KVCache.h"
#include "speech/components/Qwen3ModelComponent.h"
#include "speech/components/SpeechTimings.h"
#include "speech/components/TokenSampling.h"

namespace speech {

struct MultiCodeDecoderOutput {
  EmbedTensor allLogits;  // a multi-array [1, heads, codecVocabSize]
  std::optional<runtime::MultiArray> keyCacheUpdates;
  std::optional<runtime::MultiArray> valueCacheUpdates;
};

// The two masks of one step at `position` of a cache of `sequenceLength`
// positions, as half-float arrays [1, sequenceLength].
struct StepMasks {
  runtime::MultiArray updateMask;   // 1.0 at position (when inside), 0 elsewhere
  runtime::MultiArray paddingMask;  // 0 at 0...min(position, sequenceLength - 1), -10000 elsewhere
};

class Qwen3MultiCodeDecoder : public MultiCodeDecoding, public Qwen3ModelComponent {
 public:
  explicit Qwen3MultiCodeDecoder(int64_t kvCacheEmbedDim = 5120, int64_t kvCacheMaxSequenceLength = 64,
                                 int64_t codecVocabSize = 2048, int64_t inputEmbedDim = 1024);

  void loadModel(const std::string& location, ComputeUnits computeUnits, bool prewarmMode) override;
  using MultiCodeDecoding::loadModel;
  void unloadModel() override;

  int64_t kvCacheEmbedDim() const;           // output "key_cache_updates", dimension 1
  int64_t kvCacheMaxSequenceLength() const;  // input "key_padding_mask", dimension 1
  int64_t codecVocabSize() const;            // output "all_logits", dimension 2
  int64_t inputEmbedDim() const;             // input "input_embeds", dimension 1
  std::shared_ptr<runtime::State> makeState() const;

  // One step from a [1, inputEmbedDim, 1, 1] half-float multi-array; the cache
  // is read, not changed. Fails with TTSError::generationFailed
  // ("MultiCodeDecoder model not loaded", "MultiCodeDecoder: unsupported embed
  // input type " + type name); runtime errors propagate. Missing outputs are
  // left empty for the caller to report.
  virtual MultiCodeDecoderOutput decode(const EmbedInput& inputEmbeds, const KVCache& cache,
                                        runtime::State* state = nullptr) const;

  static StepMasks buildMasks(int64_t position, int64_t sequenceLength);

  // The fifteen further codes of a frame (the array form): prompt steps with
  // the hidden state and the first code's embedding, then one step per code,
  // each head i sampled for codebook i + 1 and fed back through the embedder
  // at code + i x codecVocabSize (the fifteenth code is not embedded). Sampler
  // and embedder errors propagate; the decoder's own failures are
  // TTSError::generationFailed with the texts of Algorithms in this file.
  MultiCodeGenerationResult generateMultiCodes(const Embedding& hiddenStates, const Embedding& code0Embed,
                                               const MultiCodeEmbedding& multiCodeEmbedder, TokenSampling& sampler,
                                               const GenerationOptions& options) const override;

 private:
  // decode, computing only the head that will be sampled (none when negative).
  MultiCodeDecoderOutput decodeForHead(const EmbedInput& inputEmbeds, const KVCache& cache, runtime::State* state,
                                       int head) const;

  int64_t kvCacheEmbedDim_;
  int64_t kvCacheMaxSequenceLength_;
  int64_t codecVocabSize_;
  int64_t inputEmbedDim_;
};

}  // namespace speech
