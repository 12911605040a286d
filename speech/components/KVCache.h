// The fixed-length key/value cache of the decoders, kept by the caller: the
// key and value arrays passed to every step, the update mask naming the
// position the next step writes, and the padding mask opening the positions a
// step may attend to.
//
// Layout: element (d, t) of the key or value array, d the channel and t the
// position, lies at d x maxSeqLength + t. A mask holds 1.0 (update) or 0
// (padding) at open positions and 0 or -10000.0 elsewhere.
#pragma once

#include <cstdint>
#include <optional>

#include "speech/components/KVCacheSnapshot.h"
#include "speech/runtime/MultiArray.h"

namespace speech {

class KVCache {
 public:
  // Makes the arrays (no key and value arrays when the model keeps them in
  // its state) and resets. Throws runtime::RuntimeError when an array cannot
  // be made.
  KVCache(int64_t cacheDim, int64_t maxSeqLength, bool isStateful);
  virtual ~KVCache() = default;

  int32_t cacheLength = 0;  // positions written so far: the next write position
  const int64_t maxSeqLength;
  const int64_t cacheDim;
  const bool isStateful;
  std::optional<runtime::MultiArray> keyCache;    // float16 [1, cacheDim, 1, maxSeqLength]
  std::optional<runtime::MultiArray> valueCache;  // likewise
  runtime::MultiArray kvCacheUpdateMask;          // float16 [1, maxSeqLength]
  runtime::MultiArray keyPaddingMask;             // float16 [1, maxSeqLength]

  // Length 0, arrays zero, update mask [1, 0, ...], padding mask [0, -10000, ...].
  void reset();

  // Applies one step's columns at position cacheLength (when the cache holds
  // arrays and both columns are given; column channel d is read at d x the
  // column's stride along dimension 1), then advances: the update mask moves
  // to the next position and the padding mask opens it. Past the last
  // position nothing is written; the length still advances. Throws
  // runtime::RuntimeError for a column narrower than cacheDim.
  void update(const runtime::MultiArray* keyCacheUpdates, const runtime::MultiArray* valueCacheUpdates);
  void update(const std::optional<runtime::MultiArray>& keyCacheUpdates,
              const std::optional<runtime::MultiArray>& valueCacheUpdates) {
    update(keyCacheUpdates ? &*keyCacheUpdates : nullptr, valueCacheUpdates ? &*valueCacheUpdates : nullptr);
  }

  bool isFull() const { return cacheLength >= maxSeqLength - 1; }
  int64_t freePositions() const { return (maxSeqLength - 1) - cacheLength; }

  // int32 [1] holding cacheLength.
  runtime::MultiArray makeCacheLengthArray() const;

  KVCacheSnapshot snapshot() const;
  // The snapshot must have this cache's cacheDim and maxSeqLength
  // (std::invalid_argument otherwise). Copies the length, the key and value
  // bytes when both sides have them, and the masks.
  void restore(const KVCacheSnapshot& snapshot);
};

}  // namespace speech
