// The code decoder: the large autoregressive transformer of the pipeline. Fed
// one embedding per step, it gives the first codebook's logits for the next
// frame, the hidden state the multi-code decoder expands, and this step's key
// and value columns. On our runtime (no model state, no tensors) the cache
// arrays are passed in on every call and the caller applies the returned
// columns with KVCache::update before the next step.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "speech/engine/MLModelLoading.h"
#include "speech/generation/EmbedTypes.h"
#include "speech/generation/KVCache.h"
#include "speech/generation/Qwen3ModelComponent.h"

namespace speech {

struct CodeDecoderOutput {
  EmbedTensor logits;        // a multi-array, last dimension the codec vocabulary
  EmbedTensor hiddenStates;  // the last hidden state, copied out as half floats
  std::optional<runtime::MultiArray> keyCacheUpdates;    // this step's key column
  std::optional<runtime::MultiArray> valueCacheUpdates;  // this step's value column
  double internalCacheUpdateTime = 0;  // seconds; only a tensor path spends any
};

class Qwen3CodeDecoder : public CodeDecoding, public Qwen3ModelComponent {
 public:
  explicit Qwen3CodeDecoder(int64_t kvCacheEmbedDim = 28672, int64_t kvCacheMaxSequenceLength = 256,
                            int64_t embedSize = 1024);

  // Loads the model; unless prewarming, reads the three sizes from it (a size
  // it does not declare keeps its value). Runtime errors propagate.
  void loadModel(const std::string& location, ComputeUnits computeUnits, bool prewarmMode) override;
  using CodeDecoding::loadModel;
  void unloadModel() override;

  int64_t kvCacheEmbedDim() const;           // output "key_cache_updates", dimension 1
  int64_t kvCacheMaxSequenceLength() const;  // input "key_padding_mask", dimension 1
  int64_t embedSize() const;                 // input "input_embeds", dimension 1

  // A fresh state object when the model is stateful; otherwise null.
  std::shared_ptr<runtime::State> makeState() const;

  // One step. `inputEmbeds` is a [1, embedSize, 1, 1] half-float multi-array.
  // The cache is read, not changed. Fails with TTSError::generationFailed:
  // "CodeDecoder model not loaded"; "CodeDecoder: unsupported embed input
  // type " + the input's type name; "CodeDecoder: missing key/value cache
  // update arrays"; "CodeDecoder: missing logits or hidden_states array".
  // Runtime errors propagate unchanged.
  virtual CodeDecoderOutput decode(const EmbedInput& inputEmbeds, const KVCache& cache,
                                   runtime::State* state = nullptr) const;

 private:
  int64_t kvCacheEmbedDim_;
  int64_t kvCacheMaxSequenceLength_;
  int64_t embedSize_;
};

// The cache inputs every cached decoder takes, from `cache` (its key and value
// arrays only when the cache is not stateful and holds both).
void addCacheInputs(const KVCache& cache, runtime::FeatureMap& inputs);

}  // namespace speech
