#include "speech/components/SpeechDecoderCache.h"

#include <cstring>

#include "speech/components/Qwen3ModelComponent.h"
#include "speech/runtime/RuntimeError.h"

namespace speech {

using runtime::Float16;

SpeechDecoderCache::SpeechDecoderCache(int64_t cacheDim, int64_t maxSeqLength, int64_t hiddenDim,
                                       int64_t hiddenContextLen)
    : KVCache(cacheDim, maxSeqLength, false),
      hiddenContext({1, hiddenDim, 1, hiddenContextLen}, runtime::ElementType::float16),
      hiddenDim(hiddenDim),
      hiddenContextLen(hiddenContextLen) {}

void SpeechDecoderCache::updateWithHiddenContext(const runtime::FeatureMap& outputs) {
  const runtime::MultiArray* keys = findOutput(outputs, "key_cache_updates");
  const runtime::MultiArray* values = findOutput(outputs, "value_cache_updates");
  if (!keys || !values) return;
  const runtime::MultiArray* frame = findOutput(outputs, "hidden_context_update");
  if (frame && (frame->shape().size() < 2 || frame->shape()[1] < hiddenDim))
    throw runtime::RuntimeError("A hidden frame of shape " + runtime::shapeText(frame->shape()) + " does not fill " +
                                std::to_string(hiddenDim) + " channels");
  update(keys, values);
  if (!frame || hiddenContextLen <= 0) return;
  int64_t stride = frame->strides()[1];
  Float16* window = hiddenContext.data<Float16>();
  for (int64_t d = 0; d < hiddenDim; ++d) {
    Float16* row = window + d * hiddenContextLen;
    std::memmove(row, row + 1, size_t(hiddenContextLen - 1) * sizeof(Float16));
    row[hiddenContextLen - 1] = frame->elementType() == runtime::ElementType::float16
                                    ? frame->data<Float16>()[d * stride]
                                    : runtime::toHalf(float(frame->value(d * stride)));
  }
}

}  // namespace speech
