// A key/value cache frozen as bytes: what the prompt cache keeps and files.
#pragma once

#include <cstdint>
#include <vector>

namespace speech {

using Bytes = std::vector<uint8_t>;

struct KVCacheSnapshot {
  bool isStateful = false;
  int64_t cacheDim = 0;
  int64_t maxSeqLength = 0;
  int32_t cacheLength = 0;
  // cacheDim x maxSeqLength half floats each, channel-major (element (d, t) at
  // d x maxSeqLength + t); empty when the cache had no arrays.
  Bytes keyCacheData;
  Bytes valueCacheData;
  // maxSeqLength half floats each.
  Bytes updateMaskData;
  Bytes paddingMaskData;

  friend bool operator==(const KVCacheSnapshot&, const KVCacheSnapshot&) = default;
};

// The whole key and value state buffers of a stateful model.
struct KVStateData {
  Bytes keyData;
  Bytes valueData;

  friend bool operator==(const KVStateData&, const KVStateData&) = default;
};

}  // namespace speech
