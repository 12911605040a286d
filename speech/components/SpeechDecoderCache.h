// The speech decoder's per-request cache: a key/value cache over past frames
// (never stateful), a sliding window of its own recent hidden frames, and,
// for models whose pre-convolution reads earlier frames, the window of those
// frames' pre-convolution inputs, and for models that keep it, the upsampling
// stack's own history.
#pragma once

#include <cstdint>
#include <optional>

#include "speech/components/KVCache.h"
#include "speech/runtime/Model.h"

namespace speech {

class SpeechDecoderCache : public KVCache {
 public:
  // `preConvWidth` x `preConvContextLen` > 0 also keeps the pre-convolution
  // window, `stackHistorySize` > 0 the stack's history.
  SpeechDecoderCache(int64_t cacheDim, int64_t maxSeqLength, int64_t hiddenDim, int64_t hiddenContextLen,
                     int64_t preConvWidth = 0, int64_t preConvContextLen = 0, int64_t stackHistorySize = 0);

  // float16 [1, hiddenDim, 1, hiddenContextLen], zero at first; element (d, t)
  // at d x hiddenContextLen + t, the newest frame at t = hiddenContextLen - 1.
  runtime::MultiArray hiddenContext;
  const int64_t hiddenDim;
  const int64_t hiddenContextLen;
  // float16 [1, preConvWidth, 1, preConvContextLen], laid out and shifted like
  // hiddenContext: the pre-convolution inputs of the frames before, zero
  // before the first frame. Absent for models without it.
  std::optional<runtime::MultiArray> preConvContext;
  // float32 [1, stackHistorySize], zero at first: what the model left in
  // "stack_context_update" after the frame before. With it the model
  // computes only the new frame's rows of its upsampling stack. Absent for
  // models without it.
  std::optional<runtime::MultiArray> stackContext;

  // Applies one frame's outputs: nothing at all without "key_cache_updates"
  // or "value_cache_updates"; otherwise KVCache::update with them, then, when
  // "hidden_context_update" is present, every row of the window moves one
  // position towards the front and takes the new frame (channel d read at
  // d x its stride along dimension 1) at the end; "pre_conv_context_update"
  // moves into preConvContext alike, and "stack_context_update" replaces
  // stackContext.
  void updateWithHiddenContext(const runtime::FeatureMap& outputs);
};

}  // namespace speech
