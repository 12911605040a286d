// The capabilities of the engine's six model components: loading (every
// component), and what a generation task asks of each. The Qwen3 components
// implement them; a configuration may inject other implementations, which the
// engine loads and generates with alike.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "speech/components/EmbedTypes.h"
#include "speech/components/GenerationOptions.h"
#include "speech/components/KVCache.h"
#include "speech/components/SpeechDecoderCache.h"
#include "speech/components/SpeechTimings.h"
#include "speech/components/TokenSampling.h"
#include "speech/runtime/ComputeUnits.h"
#include "speech/runtime/Model.h"

namespace speech {

class MLModelLoading {
 public:
  virtual ~MLModelLoading() = default;

  // Loads the compiled model folder at `location` on `computeUnits`. In
  // prewarm mode the model is loaded (so the runtime prepares it) and dropped
  // at once. Throws the runtime's error when the model cannot be loaded.
  virtual void loadModel(const std::string& location, ComputeUnits computeUnits, bool prewarmMode) = 0;
  void loadModel(const std::string& location, ComputeUnits computeUnits) { loadModel(location, computeUnits, false); }

  // Drops the loaded model, if any. Never fails.
  virtual void unloadModel() = 0;
};

// Text token ids to embeddings (the prompt's text side, the text fed with
// each frame).
class TextProjecting : public MLModelLoading {
 public:
  virtual Embedding project(int32_t tokenId) const = 0;
};

// Codec ids to embeddings: first-codebook codes and the prompt's special,
// language and speaker ids.
class CodeEmbedding : public MLModelLoading {
 public:
  virtual Embedding embed(int32_t tokenId) const = 0;
};

// Codes of codebooks 1 to 15, each at code + k x codecVocabSize, to
// embeddings.
class MultiCodeEmbedding : public MLModelLoading {
 public:
  virtual Embedding embed(int32_t tokenId) const = 0;
};

struct CodeDecoderOutput {
  EmbedTensor logits;        // a multi-array, last dimension the codec vocabulary
  EmbedTensor hiddenStates;  // the last hidden state, copied out as half floats
  std::optional<runtime::MultiArray> keyCacheUpdates;    // this step's key column
  std::optional<runtime::MultiArray> valueCacheUpdates;  // this step's value column
  double internalCacheUpdateTime = 0;  // seconds; only a tensor path spends any
};

// One step of the autoregressive code decoder over a cache the caller keeps.
class CodeDecoding : public MLModelLoading {
 public:
  virtual bool isStateful() const = 0;
  virtual int64_t kvCacheEmbedDim() const = 0;
  virtual int64_t kvCacheMaxSequenceLength() const = 0;
  virtual int64_t embedSize() const = 0;
  // A fresh state object when the model is stateful; otherwise null.
  virtual std::shared_ptr<runtime::State> makeState() const = 0;
  // The cache is read, not changed; the caller applies the returned columns.
  virtual CodeDecoderOutput decode(const EmbedInput& inputEmbeds, const KVCache& cache,
                                   runtime::State* state = nullptr) const = 0;
  // A prompt's positions (at least one) from the cache's current length: the
  // cache takes the columns of every position but the last, and the last
  // position's output comes back with its columns still to apply, as
  // decoding them one by one with an update before each but the first
  // leaves them. This one decodes one by one; fails as decode does.
  virtual CodeDecoderOutput decodeAll(const std::vector<Embedding>& embeds, KVCache& cache,
                                      runtime::State* state = nullptr) const;
};

struct MultiCodeGenerationResult {
  std::vector<int32_t> codes;  // codebooks 1 to 15, each in 0...codecVocabSize - 1
  // Only multiCodeDecoderPredictions, multiCodeDecoderSampling,
  // multiCodeDecoderEmbedding, decodingKvCaching and
  // totalMultiCodeDecoderPredictions are set.
  SpeechTimings timings;
  // The embeddings of codes 1 to 14 (code k at offset (k - 1) x
  // codecVocabSize), as fed back to the decoder.
  std::vector<Embedding> offsetCodeEmbeds;
};

// The fifteen further codes of a frame from the code decoder's hidden state.
class MultiCodeDecoding : public MLModelLoading {
 public:
  virtual MultiCodeGenerationResult generateMultiCodes(const Embedding& hiddenStates, const Embedding& code0Embed,
                                                       const MultiCodeEmbedding& multiCodeEmbedder,
                                                       TokenSampling& sampler,
                                                       const GenerationOptions& options) const = 0;
};

struct SpeechDecoderTimedResult {
  std::vector<float> samples;
  SpeechTimings timings;  // only speechDecoderPredictions (seconds)
};

// One frame of sixteen codes to samples, streaming over a cache the caller
// keeps.
class SpeechDecoding : public MLModelLoading {
 public:
  // Samples per second of the audio it produces.
  virtual int sampleRate() const = 0;
  virtual int64_t hiddenContextLen() const = 0;
  virtual int64_t kvCacheEmbedDim() const = 0;
  virtual int64_t kvCacheMaxSequenceLength() const = 0;
  virtual int64_t hiddenDim() const = 0;
  // A request's cache with this decoder's sizes.
  virtual SpeechDecoderCache makeCache() const {
    return SpeechDecoderCache(kvCacheEmbedDim(), kvCacheMaxSequenceLength(), hiddenDim(), hiddenContextLen());
  }
  // Applies the frame's outputs to the cache and returns its samples, with
  // the prediction's time.
  virtual SpeechDecoderTimedResult decodeFrameAsync(std::span<const int32_t> codes,
                                                    SpeechDecoderCache& cache) const = 0;
};

// The six components of one pipeline, by their capabilities.
struct PipelineComponents {
  std::shared_ptr<TextProjecting> textProjector;
  std::shared_ptr<CodeEmbedding> codeEmbedder;
  std::shared_ptr<MultiCodeEmbedding> multiCodeEmbedder;
  std::shared_ptr<CodeDecoding> codeDecoder;
  std::shared_ptr<MultiCodeDecoding> multiCodeDecoder;
  std::shared_ptr<SpeechDecoding> speechDecoder;
};

}  // namespace speech
