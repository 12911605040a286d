/*
 * Drives the key/value cache one column at a time and compares its masks, length and stored data
 * bit for bit after each stage. An update places a column at the current position, then moves the
 * update mask and opens one more position in the padding mask, so the three must stay in step. The
 * later tests cover a full cache, a stateful cache without arrays, snapshots, and the speech
 * decoder's cache, which adds a sliding window of hidden frames.
 */
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "speech/components/KVCache.h"
#include "speech/components/SpeechDecoderCache.h"
#include "speech/runtime/RuntimeError.h"

using namespace speech;
using runtime::ElementType;
using runtime::Float16;
using runtime::MultiArray;

namespace {

// Half-precision bit patterns, compared as raw values. In the update mask ONE marks the position
// the next update writes; in the padding mask 0 marks an open position and CLOSED one not yet
// reached.
const Float16 ONE = 0x3C00, CLOSED = 0xF0E2;

// Reads count() consecutive elements and ignores strides, so it suits the cache's own arrays but
// not the array of a StridedColumn.
std::vector<Float16> halves(const MultiArray& array) {
  const Float16* data = array.data<Float16>();
  return std::vector<Float16>(data, data + array.count());
}

// A [1, dim, 1, 1] column whose channel d holds `base` + d, laid out with a
// stride of 3 along dimension 1.
struct StridedColumn {
  std::vector<Float16> buffer;
  MultiArray array;
  // The buffer gets its full size before data() is taken and is not resized afterwards, so the
  // pointer stays valid. With dim 2 and base 5, index 0 holds 5 and index 3 holds 6; the gaps keep
  // 0x7BFF, which would show up in the cache if the stride were ignored.
  StridedColumn(int64_t dim, float base) : buffer(size_t(dim * 3), 0x7BFF) {
    for (int64_t d = 0; d < dim; ++d) buffer[size_t(d * 3)] = runtime::toHalf(base + float(d));
    array = MultiArray::wrap(buffer.data(), {1, dim, 1, 1}, ElementType::float16, {dim * 3, 3, 1, 1});
  }
};

TEST(KVCache, StartsEmptyWithTheFirstPositionOpen) {
  KVCache cache(3, 4, false);
  EXPECT_EQ(cache.cacheLength, 0);
  EXPECT_EQ(halves(cache.kvCacheUpdateMask), (std::vector<Float16>{ONE, 0, 0, 0}));
  EXPECT_EQ(halves(cache.keyPaddingMask), (std::vector<Float16>{0, CLOSED, CLOSED, CLOSED}));
  ASSERT_TRUE(cache.keyCache && cache.valueCache);
  EXPECT_EQ(cache.keyCache->shape(), (runtime::Shape{1, 3, 1, 4}));
  EXPECT_EQ(cache.makeCacheLengthArray().data<int32_t>()[0], 0);
}

TEST(KVCache, UpdatesWriteOneColumnAndOpenTheNextPosition) {
  KVCache cache(3, 4, false);
  for (int step = 0; step < 2; ++step) {
    // Step 0 supplies keys 10, 11, 12 and values -10, -9, -8; step 1 supplies keys 20, 21, 22 and
    // values -20, -19, -18.
    StridedColumn keys(3, 10.0f * float(step + 1)), values(3, -10.0f * float(step + 1));
    cache.update(&keys.array, &values.array);
  }
  EXPECT_EQ(cache.cacheLength, 2);
  EXPECT_EQ(halves(cache.kvCacheUpdateMask), (std::vector<Float16>{0, 0, ONE, 0}));
  // After two updates positions 0 and 1 are filled and position 2 is already open for the next
  // one, so three of the four entries are 0.
  EXPECT_EQ(halves(cache.keyPaddingMask), (std::vector<Float16>{0, 0, 0, CLOSED}));
  // Element (d, t) at d x 4 + t.
  auto h = [](float v) { return runtime::toHalf(v); };
  EXPECT_EQ(halves(*cache.keyCache), (std::vector<Float16>{h(10), h(20), 0, 0, h(11), h(21), 0, 0, h(12), h(22), 0, 0}));
  EXPECT_EQ(cache.valueCache->data<Float16>()[1 * 4 + 1], h(-19));  // channel 1 of the second column
  EXPECT_EQ(cache.makeCacheLengthArray().data<int32_t>()[0], 2);
  // The position already open is not counted as free: 4 - 1 - 2 = 1.
  EXPECT_EQ(cache.freePositions(), 1);
  EXPECT_FALSE(cache.isFull());

  cache.reset();
  EXPECT_EQ(cache.cacheLength, 0);
  EXPECT_EQ(halves(*cache.keyCache), std::vector<Float16>(12, 0));
  EXPECT_EQ(halves(cache.keyPaddingMask), (std::vector<Float16>{0, CLOSED, CLOSED, CLOSED}));
}

TEST(KVCache, TheLastPositionFillsTheCacheAndLaterUpdatesWriteNothing) {
  KVCache cache(2, 3, false);
  StridedColumn keys(2, 1), values(2, 2);
  cache.update(&keys.array, &values.array);
  cache.update(&keys.array, &values.array);
  EXPECT_TRUE(cache.isFull());  // from cacheLength = maxSeqLength - 1
  EXPECT_EQ(cache.freePositions(), 0);
  // An update is still accepted while isFull() is true. The length goes from 2 to 3, and as there
  // is no next position, the update mask has no ONE left and the padding mask nothing closed.
  cache.update(&keys.array, &values.array);
  EXPECT_EQ(cache.cacheLength, 3);
  EXPECT_EQ(halves(cache.kvCacheUpdateMask), (std::vector<Float16>{0, 0, 0}));
  EXPECT_EQ(halves(cache.keyPaddingMask), (std::vector<Float16>{0, 0, 0}));
  std::vector<Float16> before = halves(*cache.keyCache);
  cache.update(&keys.array, &values.array);  // past the end: no write
  // The length keeps counting past the capacity of 3, so it must not be used as an index without a
  // bounds check.
  EXPECT_EQ(cache.cacheLength, 4);
  EXPECT_EQ(halves(*cache.keyCache), before);
}

TEST(KVCache, AStatefulCacheKeepsOnlyMasksAndLength) {
  KVCache cache(2, 3, true);
  EXPECT_FALSE(cache.keyCache);
  EXPECT_FALSE(cache.valueCache);
  StridedColumn keys(2, 1), values(2, 2);
  cache.update(&keys.array, &values.array);
  EXPECT_EQ(cache.cacheLength, 1);
  EXPECT_EQ(halves(cache.kvCacheUpdateMask), (std::vector<Float16>{0, ONE, 0}));
  EXPECT_EQ(halves(cache.keyPaddingMask), (std::vector<Float16>{0, 0, CLOSED}));
  EXPECT_TRUE(cache.snapshot().keyCacheData.empty());
}

TEST(KVCache, NarrowColumnsAreRefused) {
  KVCache cache(4, 3, false);
  StridedColumn keys(2, 1), values(2, 2);
  // Two channels are offered to a cache of four. The exception has to come before the length
  // advances, or the cache would count a column it never stored.
  EXPECT_THROW(cache.update(&keys.array, &values.array), runtime::RuntimeError);
  EXPECT_EQ(cache.cacheLength, 0);
}

TEST(KVCache, SnapshotAndRestoreRoundTrip) {
  KVCache cache(2, 4, false);
  StridedColumn keys(2, 5), values(2, 6);
  cache.update(&keys.array, &values.array);
  KVCacheSnapshot snapshot = cache.snapshot();
  EXPECT_EQ(snapshot.cacheLength, 1);
  // Sizes are in bytes: 2 channels x 4 positions x 2 bytes per half = 16, and 4 x 2 = 8 for the
  // mask.
  EXPECT_EQ(snapshot.keyCacheData.size(), 2u * 4u * 2u);
  EXPECT_EQ(snapshot.updateMaskData.size(), 4u * 2u);

  KVCache other(2, 4, false);
  other.restore(snapshot);
  EXPECT_EQ(other.cacheLength, 1);
  EXPECT_EQ(halves(*other.keyCache), halves(*cache.keyCache));
  EXPECT_EQ(halves(*other.valueCache), halves(*cache.valueCache));
  EXPECT_EQ(halves(other.kvCacheUpdateMask), halves(cache.kvCacheUpdateMask));
  EXPECT_EQ(halves(other.keyPaddingMask), halves(cache.keyPaddingMask));
  EXPECT_EQ(other.snapshot(), snapshot);

  // Same channel count but 5 positions instead of 4, so the snapshot does not fit and is refused.
  KVCache wrongSize(2, 5, false);
  EXPECT_THROW(wrongSize.restore(snapshot), std::invalid_argument);
}

TEST(SpeechDecoderCache, TheWindowKeepsTheNewestFramesOldestFirst) {
  SpeechDecoderCache cache(2, 8, 3, 4);
  EXPECT_FALSE(cache.isStateful);
  EXPECT_EQ(halves(cache.hiddenContext), std::vector<Float16>(12, 0));
  for (int frame = 1; frame <= 2; ++frame) {
    StridedColumn keys(2, 0), values(2, 0), hidden(3, 100.0f * float(frame));
    // Each frame enters at the right end of the window and pushes the others one place left: frame
    // 1 is first in the last column, then moves to the third when frame 2 arrives.
    cache.updateWithHiddenContext(
        {{"key_cache_updates", keys.array}, {"value_cache_updates", values.array}, {"hidden_context_update", hidden.array}});
  }
  auto h = [](float v) { return runtime::toHalf(v); };
  // Row d: [0, 0, frame 1, frame 2].
  EXPECT_EQ(halves(cache.hiddenContext),
            (std::vector<Float16>{0, 0, h(100), h(200), 0, 0, h(101), h(201), 0, 0, h(102), h(202)}));
  EXPECT_EQ(cache.cacheLength, 2);

  // Without the hidden frame the key/value cache still advances.
  StridedColumn keys(2, 0), values(2, 0);
  std::vector<Float16> window = halves(cache.hiddenContext);
  cache.updateWithHiddenContext({{"key_cache_updates", keys.array}, {"value_cache_updates", values.array}});
  EXPECT_EQ(cache.cacheLength, 3);
  EXPECT_EQ(halves(cache.hiddenContext), window);

  // Without the key columns nothing changes.
  StridedColumn hidden(3, 7);
  // A hidden frame is supplied here, yet the window must not shift, because without its key column
  // the step does not count.
  cache.updateWithHiddenContext({{"value_cache_updates", values.array}, {"hidden_context_update", hidden.array}});
  EXPECT_EQ(cache.cacheLength, 3);
  EXPECT_EQ(halves(cache.hiddenContext), window);
}

}  // namespace
