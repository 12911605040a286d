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

#include "speech/components/Capabilities.h"
#include "speech/components/EmbedTypes.h"
#include "speech/components/KVCache.h"
#include "speech/components/Qwen3ModelComponent.h"

namespace speech {

class Qwen3CodeDecoder : public CodeDecoding, public Qwen3ModelComponent {
 public:
  explicit Qwen3CodeDecoder(int64_t kvCacheEmbedDim = 28672, int64_t kvCacheMaxSequenceLength = 256,
                            int64_t embedSize = 1024);

  // Loads the model; unless prewarming, reads the three sizes from it (a size
  // it does not declare keeps its value). Runtime errors propagate.
  void loadModel(const std::string& location, ComputeUnits computeUnits, bool prewarmMode) override;
  using CodeDecoding::loadModel;
  void unloadModel() override;

  bool isStateful() const override { return Qwen3ModelComponent::isStateful(); }
  int64_t kvCacheEmbedDim() const override;           // output "key_cache_updates", dimension 1
  int64_t kvCacheMaxSequenceLength() const override;  // input "key_padding_mask", dimension 1
  int64_t embedSize() const override;                 // input "input_embeds", dimension 1

  // A fresh state object when the model is stateful; otherwise null.
  std::shared_ptr<runtime::State> makeState() const override;

  // One step. `inputEmbeds` is a [1, embedSize, 1, 1] half-float multi-array.
  // The cache is read, not changed. Fails with TTSError::generationFailed:
  // "CodeDecoder model not loaded"; "CodeDecoder: unsupported embed input
  // type " + the input's type name; "CodeDecoder: missing key/value cache
  // update arrays"; "CodeDecoder: missing logits or hidden_states array".
  // Runtime errors propagate unchanged.
  CodeDecoderOutput decode(const EmbedInput& inputEmbeds, const KVCache& cache,
                           runtime::State* state = nullptr) const override;

 private:
  int64_t kvCacheEmbedDim_;
  int64_t kvCacheMaxSequenceLength_;
  int64_t embedSize_;
};

// The cache inputs every cached decoder takes, from `cache` (its key and value
// arrays only when the cache is not stateful and holds both).
void addCacheInputs(const KVCache& cache, runtime::FeatureMap& inputs);

}  // namespace speech
