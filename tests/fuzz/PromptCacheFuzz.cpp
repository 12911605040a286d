// A prompt cache file as the generation reads it back (a property list,
// binary or XML, with the cache's keys and byte arrays): refused with a
// PromptCacheError, or decoded into a cache whose sizes agree with its
// dimensions and which encodes and decodes to itself.
#include "speech/generation/TTSPromptCache.h"
#include "tests/fuzz/FuzzSupport.h"

using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  speech::TTSPromptCache cache;
  try {
    cache = speech::TTSPromptCache::decode(fuzz::bytesOf(data, size));
  } catch (const speech::PromptCacheError&) {
    return 0;
  }
  const speech::KVCacheSnapshot& s = cache.kvSnapshot;
  check(s.cacheLength >= 0 && s.cacheLength <= s.maxSeqLength, "the cache length fits");
  check(int64_t(s.paddingMaskData.size()) == s.maxSeqLength * 2, "the masks fit the length");
  check(s.keyCacheData.size() == s.valueCacheData.size(), "keys and values agree");
  check(speech::TTSPromptCache::decode(cache.encoded()) == cache, "a cache encodes and decodes to itself");
  return 0;
}
