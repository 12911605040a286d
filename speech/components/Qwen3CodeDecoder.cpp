#include "speech/components/Qwen3CodeDecoder.h"

#include "speech/components/EmbedUtilities.h"
#include "speech/components/TTSError.h"
#include "speech/hub/ModelUtilities.h"

namespace speech {

using ferrule::ModelUtilities::getModelInputDimension;
using ferrule::ModelUtilities::getModelOutputDimension;

namespace {

struct Outputs {
  const runtime::MultiArray *keys, *values, *logits, *hidden;
};

// A step's outputs, all of them present.
Outputs findOutputs(const runtime::FeatureMap& outputs) {
  Outputs found{findOutput(outputs, "key_cache_updates"), findOutput(outputs, "value_cache_updates"),
                findOutput(outputs, "logits"), findOutput(outputs, "hidden_states")};
  if (!found.keys || !found.values)
    throw TTSError::generationFailed("CodeDecoder: missing key/value cache update arrays");
  if (!found.logits || !found.hidden)
    throw TTSError::generationFailed("CodeDecoder: missing logits or hidden_states array");
  return found;
}

}  // namespace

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
  loadComponentModel(location, computeUnits, prewarmMode, [this](const runtime::Model& model) {
    kvCacheEmbedDim_ = getModelOutputDimension(&model, "key_cache_updates", 1).value_or(kvCacheEmbedDim_);
    kvCacheMaxSequenceLength_ =
        getModelInputDimension(&model, "key_padding_mask", 1).value_or(kvCacheMaxSequenceLength_);
    embedSize_ = getModelInputDimension(&model, "input_embeds", 1).value_or(embedSize_);
  });
}

void Qwen3CodeDecoder::unloadModel() { unloadComponentModel(); }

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

  Outputs found = findOutputs(outputs);
  CodeDecoderOutput output{*found.logits, EmbedUtilities::extractEmbed(*found.hidden), *found.keys, *found.values, 0};
  return output;
}

CodeDecoderOutput CodeDecoding::decodeAll(const std::vector<Embedding>& embeds, KVCache& cache,
                                          runtime::State* state) const {
  std::optional<CodeDecoderOutput> last;
  for (const Embedding& embed : embeds) {
    if (last) cache.update(last->keyCacheUpdates, last->valueCacheUpdates);
    last = decode(EmbedUtilities::createEmbedMLArray(embed), cache, state);
  }
  if (!last) throw TTSError::generationFailed("CodeDecoder: no positions to decode");
  return std::move(*last);
}

CodeDecoderOutput Qwen3CodeDecoder::decodeAll(const std::vector<Embedding>& embeds, KVCache& cache,
                                              runtime::State* state) const {
  std::shared_ptr<const runtime::Model> loaded = model();
  const int64_t steps = int64_t(embeds.size()), width = embedSize();
  bool onePass = loaded && loaded->predictsSteps() && steps > 1 && !cache.isStateful && cache.keyCache &&
                 cache.valueCache && cache.cacheLength + steps <= cache.maxSeqLength;
  for (const Embedding& embed : embeds) onePass = onePass && int64_t(embed.size()) == width;
  if (!onePass) return CodeDecoding::decodeAll(embeds, cache, state);

  runtime::MultiArray input({steps, width, 1, 1}, runtime::ElementType::float16);
  for (int64_t s = 0; s < steps; ++s)
    std::copy(embeds[size_t(s)].begin(), embeds[size_t(s)].end(), input.data<runtime::Float16>() + s * width);
  runtime::FeatureMap inputs{{"input_embeds", input}};
  addCacheInputs(cache, inputs);
  runtime::FeatureMap outputs;
  loaded->predictSteps(inputs, outputs, steps);

  const Outputs found = findOutputs(outputs);
  const runtime::MultiArray *keys = found.keys, *values = found.values;
  // Step s's columns: the s-th of the per-step outputs.
  const int64_t cacheDim = keys->shape()[1];
  auto column = [&](const runtime::MultiArray& all, int64_t s) {
    return runtime::MultiArray::wrap(all.data<runtime::Float16>() + s * cacheDim, {1, cacheDim, 1, 1},
                                     runtime::ElementType::float16, {cacheDim, 1, 1, 1});
  };
  for (int64_t s = 0; s + 1 < steps; ++s) {
    runtime::MultiArray key = column(*keys, s), value = column(*values, s);
    cache.update(&key, &value);
  }
  return CodeDecoderOutput{*found.logits, EmbedUtilities::extractEmbed(*found.hidden), column(*keys, steps - 1).copy(),
                           column(*values, steps - 1).copy(), 0};
}

}  // namespace speech
