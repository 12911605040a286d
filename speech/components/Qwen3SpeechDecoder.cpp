/*
 * Decodes speech one frame at a time: codes and the caller's streaming cache go in as named
 * inputs, the outputs roll the cache forward, and the audio comes back as floats. Both public
 * decode calls share decodeFrameTimed and differ in error suffix and timing. Since each frame
 * continues from the cache the last one left, frames of a stream must be decoded in order with the
 * same cache, one made by makeCache for the loaded model.
 */
#include "speech/components/Qwen3SpeechDecoder.h"

#include <chrono>
#include <cstring>
#include <stdexcept>

#include "speech/components/Qwen3CodeDecoder.h"
#include "speech/components/TTSError.h"
#include "speech/hub/ModelUtilities.h"

namespace speech {

using ferrule::ModelUtilities::getModelInputDimension;

Qwen3SpeechDecoder::Qwen3SpeechDecoder(int64_t hiddenContextLen, int64_t kvCacheEmbedDim,
                                       int64_t kvCacheMaxSequenceLength, int64_t hiddenDim)
    : hiddenContextLen_(hiddenContextLen),
      kvCacheEmbedDim_(kvCacheEmbedDim),
      kvCacheMaxSequenceLength_(kvCacheMaxSequenceLength),
      hiddenDim_(hiddenDim) {}

void Qwen3SpeechDecoder::loadModel(const std::string& location, ComputeUnits computeUnits, bool prewarmMode) {
  // Runs under the component's lock. The first four sizes keep their value when undeclared, but
  // the last three fall back to 0, so loading a model without those optional inputs clears what an
  // earlier model set.
  loadComponentModel(location, computeUnits, prewarmMode, [this](const runtime::Model& model) {
    hiddenContextLen_ = getModelInputDimension(&model, "hidden_context", 3).value_or(hiddenContextLen_);
    kvCacheEmbedDim_ = getModelInputDimension(&model, "key_cache", 1).value_or(kvCacheEmbedDim_);
    kvCacheMaxSequenceLength_ = getModelInputDimension(&model, "key_cache", 3).value_or(kvCacheMaxSequenceLength_);
    hiddenDim_ = getModelInputDimension(&model, "hidden_context", 1).value_or(hiddenDim_);
    preConvWidth_ = getModelInputDimension(&model, "pre_conv_context", 1).value_or(0);
    preConvContextLen_ = getModelInputDimension(&model, "pre_conv_context", 3).value_or(0);
    stackHistorySize_ = getModelInputDimension(&model, "stack_context", 1).value_or(0);
  });
}

void Qwen3SpeechDecoder::unloadModel() { unloadComponentModel(); }

int64_t Qwen3SpeechDecoder::hiddenContextLen() const { return locked(hiddenContextLen_); }
int64_t Qwen3SpeechDecoder::kvCacheEmbedDim() const { return locked(kvCacheEmbedDim_); }
int64_t Qwen3SpeechDecoder::kvCacheMaxSequenceLength() const { return locked(kvCacheMaxSequenceLength_); }
int64_t Qwen3SpeechDecoder::hiddenDim() const { return locked(hiddenDim_); }
SpeechDecoderCache Qwen3SpeechDecoder::makeCache() const {
  // One lock covers all seven reads, so a concurrent load cannot mix sizes of two models. The
  // getters can't be used here, because they would take the same non-recursive mutex again.
  std::lock_guard lock(mutex_);
  return SpeechDecoderCache(kvCacheEmbedDim_, kvCacheMaxSequenceLength_, hiddenDim_, hiddenContextLen_, preConvWidth_,
                            preConvContextLen_, stackHistorySize_);
}

std::vector<float> Qwen3SpeechDecoder::decodeFrameTimed(std::span<const int32_t> codes, SpeechDecoderCache& cache,
                                                        const char* suffix, double* predictionSeconds) const {
  std::shared_ptr<const runtime::Model> loaded = model();
  if (!loaded) throw TTSError::generationFailed("SpeechDecoder model not loaded");
  if (codes.size() < 16)
    throw std::invalid_argument("a speech frame needs 16 codes, not " + std::to_string(codes.size()));
  runtime::MultiArray audioCodes({1, 16, 1}, runtime::ElementType::int32);
  // Copies exactly sixteen codes, 64 bytes, in codebook order; further entries in the span are
  // ignored.
  std::memcpy(audioCodes.data<int32_t>(), codes.data(), 16 * sizeof(int32_t));
  if (!cache.keyCache || !cache.valueCache)
    throw TTSError::generationFailed(std::string("SpeechDecoder: KV cache not initialized") + suffix);

  runtime::FeatureMap inputs{{"audio_codes", audioCodes}, {"hidden_context", cache.hiddenContext}};
  // Each optional context is sent only if the cache holds it, so a model that does not take the
  // input is not handed one.
  if (cache.preConvContext) inputs["pre_conv_context"] = *cache.preConvContext;
  if (cache.stackContext) inputs["stack_context"] = *cache.stackContext;
  addCacheInputs(cache, inputs);
  runtime::FeatureMap outputs;
  auto start = std::chrono::steady_clock::now();
  predict(*loaded, inputs, outputs);
  // Written after the prediction returns, so a prediction that throws leaves the caller's value
  // alone.
  if (predictionSeconds)
    *predictionSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  // The cache moves on before the audio is checked, so a missing audio output throws with the
  // cache already changed; decoding the same frame again would not start from the same state.
  cache.updateWithHiddenContext(outputs);
  const runtime::MultiArray* audio = findOutput(outputs, "audio");
  if (!audio) throw TTSError::generationFailed(std::string("SpeechDecoder: missing audio output array") + suffix);
  // The bulk conversion below walks the data as one gap-free run, so an array with strided layout
  // is copied into packed form first.
  runtime::MultiArray packed = audio->isContiguous() ? *audio : audio->copy();
  std::vector<float> samples(size_t(packed.count()));
  if (packed.elementType() == runtime::ElementType::float16) {
    runtime::halfToFloat(packed.data<runtime::Float16>(), samples.data(), samples.size());
  } else {
    // Other element types are read one by one through value(), which is slower but leaves the type
    // handling to the array.
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = float(packed.value(int64_t(i)));
  }
  return samples;
}

std::vector<float> Qwen3SpeechDecoder::decodeFrame(std::span<const int32_t> codes, SpeechDecoderCache& cache) const {
  return decodeFrameTimed(codes, cache, "", nullptr);
}

SpeechDecoderTimedResult Qwen3SpeechDecoder::decodeFrameAsync(std::span<const int32_t> codes,
                                                              SpeechDecoderCache& cache) const {
  // A runtime with tensors would take its tensor path here.
  SpeechDecoderTimedResult result;
  // Stays local until the decode succeeds; on an exception no partial result or timing reaches the
  // caller.
  double seconds = 0;
  result.samples = decodeFrameTimed(codes, cache, " (legacy path)", &seconds);
  result.timings.speechDecoderPredictions = seconds;
  return result;
}

}  // namespace speech
