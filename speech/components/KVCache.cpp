/*
 * Holds the decoder's key and value arrays, the two masks and the write position, which must all
 * move together. A caller passes them to a model step, then hands the returned columns to
 * update(), which stores them and opens the next position. reset() starts a new sequence, while
 * snapshot() and restore() save a point in one and return to it. A stateful cache has no key and
 * value arrays, so only its masks and length advance.
 */
#include "speech/components/KVCache.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "speech/runtime/RuntimeError.h"

namespace speech {

using runtime::ElementType;
using runtime::Float16;
using runtime::MultiArray;

KVCache::KVCache(int64_t cacheDim, int64_t maxSeqLength, bool isStateful)
    : maxSeqLength(maxSeqLength),
      cacheDim(cacheDim),
      isStateful(isStateful),
      kvCacheUpdateMask({1, maxSeqLength}, ElementType::float16),
      keyPaddingMask({1, maxSeqLength}, ElementType::float16) {
  if (!isStateful) {
    keyCache = MultiArray({1, cacheDim, 1, maxSeqLength}, ElementType::float16);
    valueCache = MultiArray({1, cacheDim, 1, maxSeqLength}, ElementType::float16);
  }
  // Also gives the masks their first contents, so it must run after all arrays exist.
  reset();
}

void KVCache::reset() {
  cacheLength = 0;
  if (keyCache) keyCache->zero();
  if (valueCache) valueCache->zero();
  Float16* update = kvCacheUpdateMask.data<Float16>();
  Float16* padding = keyPaddingMask.data<Float16>();
  // Position 0 is open from the start although nothing is stored there yet, because it is the one
  // the first step writes.
  for (int64_t t = 0; t < maxSeqLength; ++t) {
    update[t] = t == 0 ? runtime::HALF_ONE : 0;
    padding[t] = t == 0 ? 0 : runtime::HALF_MINUS_10000;
  }
}

namespace {

// Writes channel d of `column` (read with its stride along dimension 1) to
// row d of `cache` at `position`.
void writeColumn(const MultiArray& cache, const MultiArray& column, int64_t cacheDim, int64_t maxSeqLength,
                 int64_t position) {
  const auto& shape = column.shape();
  // Checked before reading: a rank below 2 has no stride along dimension 1, and a narrower column
  // would be read past its end.
  if (shape.size() < 2 || shape[1] < cacheDim)
    throw runtime::RuntimeError("A cache column of shape " + runtime::shapeText(shape) + " does not fill " +
                                std::to_string(cacheDim) + " channels");
  int64_t stride = column.strides()[1];
  Float16* target = cache.data<Float16>() + position;
  if (column.elementType() == ElementType::float16) {
    const Float16* source = column.data<Float16>();
    // One position's channels lie maxSeqLength apart in the cache: with length 8 and position 3,
    // channel 2 goes to element 2 * 8 + 3 = 19.
    for (int64_t d = 0; d < cacheDim; ++d) target[d * maxSeqLength] = source[d * stride];
  } else {
    for (int64_t d = 0; d < cacheDim; ++d) target[d * maxSeqLength] = runtime::toHalf(float(column.value(d * stride)));
  }
}

}  // namespace

// With maxSeqLength 4, the first call after a reset turns the update mask from [1, 0, 0, 0] into
// [0, 1, 0, 0] and the padding mask from [0, -10000, -10000, -10000] into [0, 0, -10000, -10000].
void KVCache::update(const MultiArray* keyCacheUpdates, const MultiArray* valueCacheUpdates) {
  const int64_t position = cacheLength;
  if (position < maxSeqLength) {
    // Columns are stored before the masks and length change, so if one is refused the cache still
    // points at the same position.
    if (!isStateful && keyCache && valueCache && keyCacheUpdates && valueCacheUpdates) {
      writeColumn(*keyCache, *keyCacheUpdates, cacheDim, maxSeqLength, position);
      writeColumn(*valueCache, *valueCacheUpdates, cacheDim, maxSeqLength, position);
    }
    kvCacheUpdateMask.data<Float16>()[position] = 0;
    // After the last position there is no next one to open, and the update mask is left all zero.
    if (position + 1 < maxSeqLength) {
      kvCacheUpdateMask.data<Float16>()[position + 1] = runtime::HALF_ONE;
      keyPaddingMask.data<Float16>()[position + 1] = 0;
    }
  }
  cacheLength = int32_t(position + 1);
}

// Builds a new array on each call, so one handed out earlier keeps its value when the cache
// advances.
MultiArray KVCache::makeCacheLengthArray() const {
  MultiArray array({1}, ElementType::int32);
  array.data<int32_t>()[0] = cacheLength;
  return array;
}

namespace {
Bytes bytesOf(const MultiArray& array) {
  const uint8_t* data = static_cast<const uint8_t*>(array.dataPointer());
  // Sizes the copy as half floats, which holds for the arrays this class makes.
  return Bytes(data, data + array.count() * int64_t(sizeof(Float16)));
}

void copyInto(const MultiArray& array, const Bytes& bytes) {
  // Takes the smaller of the two sizes, so neither buffer is overrun; with short data the rest of
  // the array stays as it was.
  size_t size = std::min(bytes.size(), size_t(array.count()) * sizeof(Float16));
  std::memcpy(array.dataPointer(), bytes.data(), size);
}
}  // namespace

KVCacheSnapshot KVCache::snapshot() const {
  KVCacheSnapshot snapshot;
  snapshot.isStateful = isStateful;
  snapshot.cacheDim = cacheDim;
  snapshot.maxSeqLength = maxSeqLength;
  snapshot.cacheLength = cacheLength;
  // For a stateful cache the key and value bytes stay empty; the snapshot then holds just the
  // sizes, length and masks.
  if (keyCache && valueCache) {
    snapshot.keyCacheData = bytesOf(*keyCache);
    snapshot.valueCacheData = bytesOf(*valueCache);
  }
  snapshot.updateMaskData = bytesOf(kvCacheUpdateMask);
  snapshot.paddingMaskData = bytesOf(keyPaddingMask);
  return snapshot;
}

void KVCache::restore(const KVCacheSnapshot& snapshot) {
  // Both sizes must match because maxSeqLength sets where each channel's row begins. The test
  // comes before any change, so a refused snapshot leaves the cache untouched.
  if (snapshot.cacheDim != cacheDim || snapshot.maxSeqLength != maxSeqLength)
    throw std::invalid_argument("A snapshot of a " + std::to_string(snapshot.cacheDim) + " x " +
                                std::to_string(snapshot.maxSeqLength) + " cache cannot fill a " +
                                std::to_string(cacheDim) + " x " + std::to_string(maxSeqLength) + " cache");
  cacheLength = snapshot.cacheLength;
  if (keyCache && valueCache && !snapshot.keyCacheData.empty()) {
    copyInto(*keyCache, snapshot.keyCacheData);
    copyInto(*valueCache, snapshot.valueCacheData);
  }
  copyInto(kvCacheUpdateMask, snapshot.updateMaskData);
  copyInto(keyPaddingMask, snapshot.paddingMaskData);
}

}  // namespace speech
