// The speech decoder's per-request cache: a key/value cache over past frames
// (never stateful) and a sliding window of its own recent hidden frames.
#pragma once

#include <cstdint>

#include "speech/components/KVCache.h"
#include "speech/runtime/Model.h"

namespace speech {

class SpeechDecoderCache : public KVCache {
 public:
  SpeechDecoderCache(int64_t cacheDim, int64_t maxSeqLength, int64_t hiddenDim, int64_t hiddenContextLen);

  // float16 [1, hiddenDim, 1, hiddenContextLen], zero at first; element (d, t)
  // at d x hiddenContextLen + t, the newest frame at t = hiddenContextLen - 1.
  runtime::MultiArray hiddenContext;
  const int64_t hiddenDim;
  const int64_t hiddenContextLen;

  // Applies one frame's outputs: nothing at all without "key_cache_updates"
  // or "value_cache_updates"; otherwise KVCache::update with them, then, when
  // "hidden_context_update" is present, every row of the window moves one
  // position towards the front and takes the new frame (channel d read at
  // d x its stride along dimension 1) at the end.
  void updateWithHiddenContext(const runtime::FeatureMap& outputs);
};

}  // namespace speech
