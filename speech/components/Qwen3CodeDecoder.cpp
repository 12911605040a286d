/*
 * Runs one transformer step at a time: decode takes a shared hold on the loaded model, packs the
 * embedding and the cache into named inputs, predicts, and checks the named outputs before copying
 * them into the result. It keeps no sequence state of its own; position, masks and past columns
 * come from the caller's cache on each call. The three sizes start from the constructor and are
 * replaced during a load, under the same lock the getters take.
 */
#include "speech/components/Qwen3CodeDecoder.h"

#include "speech/components/EmbedUtilities.h"
#include "speech/components/TTSError.h"
#include "speech/hub/ModelUtilities.h"

namespace speech {

using ferrule::ModelUtilities::getModelInputDimension;
using ferrule::ModelUtilities::getModelOutputDimension;

// A stateful cache, or one lacking either array, adds just the length and the two masks, so a
// model fed from it gets no "key_cache" or "value_cache" input.
void addCacheInputs(const KVCache& cache, runtime::FeatureMap& inputs) {
  inputs["cache_length"] = cache.makeCacheLengthArray();
  inputs["kv_cache_update_mask"] = cache.kvCacheUpdateMask;
  inputs["key_padding_mask"] = cache.keyPaddingMask;
  if (!cache.isStateful && cache.keyCache && cache.valueCache) {
    inputs["key_cache"] = *cache.keyCache;
    inputs["value_cache"] = *cache.valueCache;
  }
}

Qwen3CodeDecoder::Qwen3CodeDecoder(int64_t kvCacheEmbedDim, int64_t kvCacheMaxSequenceLength, int64_t embedSize)
    : kvCacheEmbedDim_(kvCacheEmbedDim), kvCacheMaxSequenceLength_(kvCacheMaxSequenceLength), embedSize_(embedSize) {}

void Qwen3CodeDecoder::loadModel(const std::string& location, ComputeUnits computeUnits, bool prewarmMode) {
  // This callback runs with mutex_ already held, so it writes the fields directly; calling model()
  // or a size getter here would lock the non-recursive mutex twice.
  loadComponentModel(location, computeUnits, prewarmMode, [this](const runtime::Model& model) {
    kvCacheEmbedDim_ = getModelOutputDimension(&model, "key_cache_updates", 1).value_or(kvCacheEmbedDim_);
    kvCacheMaxSequenceLength_ =
        getModelInputDimension(&model, "key_padding_mask", 1).value_or(kvCacheMaxSequenceLength_);
    embedSize_ = getModelInputDimension(&model, "input_embeds", 1).value_or(embedSize_);
  });
}

void Qwen3CodeDecoder::unloadModel() { unloadComponentModel(); }

// The field goes to locked() by reference, so the read happens inside the lock rather than before
// the call.
int64_t Qwen3CodeDecoder::kvCacheEmbedDim() const { return locked(kvCacheEmbedDim_); }
int64_t Qwen3CodeDecoder::kvCacheMaxSequenceLength() const { return locked(kvCacheMaxSequenceLength_); }
int64_t Qwen3CodeDecoder::embedSize() const { return locked(embedSize_); }
std::shared_ptr<runtime::State> Qwen3CodeDecoder::makeState() const { return nullptr; }

CodeDecoderOutput Qwen3CodeDecoder::decode(const EmbedInput& inputEmbeds, const KVCache& cache,
                                           runtime::State* state) const {
  std::shared_ptr<const runtime::Model> loaded = model();
  if (!loaded) throw TTSError::generationFailed("CodeDecoder model not loaded");
  // A runtime with tensors would take its tensor path here; ours offers
  // multi-arrays only.
  const runtime::MultiArray* embeds = std::get_if<runtime::MultiArray>(&inputEmbeds);
  if (!embeds) throw TTSError::generationFailed("CodeDecoder: unsupported embed input type " + typeName(inputEmbeds));

  runtime::FeatureMap inputs{{"input_embeds", *embeds}};
  addCacheInputs(cache, inputs);
  runtime::FeatureMap outputs;
  predict(*loaded, inputs, outputs);

  // These pointers look into the local outputs map, so what they refer to must be copied into the
  // result before returning.
  const runtime::MultiArray* keys = findOutput(outputs, "key_cache_updates");
  const runtime::MultiArray* values = findOutput(outputs, "value_cache_updates");
  if (!keys || !values) throw TTSError::generationFailed("CodeDecoder: missing key/value cache update arrays");
  const runtime::MultiArray* logits = findOutput(outputs, "logits");
  const runtime::MultiArray* hidden = findOutput(outputs, "hidden_states");
  if (!logits || !hidden) throw TTSError::generationFailed("CodeDecoder: missing logits or hidden_states array");

  CodeDecoderOutput output{*logits, EmbedUtilities::extractEmbed(*hidden), *keys, *values, 0};
  return output;
}

}  // namespace speech
