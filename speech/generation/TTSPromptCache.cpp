/*
 * Stores a prompt cache as a binary property list and restores it. Saving encodes the object in
 * memory and then replaces the file; loading reads the file and hands its bytes to decode, which
 * checks each entry through the small typed readers at the top before using it. Those readers
 * throw PromptCacheError naming the key at fault, and load adds the path. The file name is derived
 * from voice, language and instruction, so the same three lead back to the same file.
 */
#include "speech/generation/TTSPromptCache.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/Files.h"
#include "base/Plist.h"

namespace speech {
namespace {

using base::Json;

// Wraps the bytes as a binary value, the kind dataOf insists on when the file is read back.
Json dataValue(const Bytes& bytes) { return Json::binary(Bytes(bytes)); }

// Gives a reference into `object`, so it is valid only while that object lives and is unchanged.
const Json& member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) throw PromptCacheError(std::string("prompt cache has no \"") + key + "\"");
  return *it;
}

std::string stringOf(const Json& object, const char* key) {
  const Json& value = member(object, key);
  if (!value.is_string()) throw PromptCacheError(std::string("prompt cache \"") + key + "\" is not a string");
  return value.get<std::string>();
}

// Both bounds are inclusive. Checking here lets decode multiply and narrow the numbers without
// further tests.
int64_t integerOf(const Json& object, const char* key, int64_t low, int64_t high) {
  const Json& value = member(object, key);
  if (!value.is_number_integer()) throw PromptCacheError(std::string("prompt cache \"") + key + "\" is not an integer");
  int64_t n = value.get<int64_t>();
  if (n < low || n > high)
    throw PromptCacheError(std::string("prompt cache \"") + key + "\" is out of range: " + std::to_string(n));
  return n;
}

Bytes dataOf(const Json& object, const char* key) {
  const Json& value = member(object, key);
  if (!value.is_binary()) throw PromptCacheError(std::string("prompt cache \"") + key + "\" is not data");
  return Bytes(value.get_binary().begin(), value.get_binary().end());
}

void requireSize(const Bytes& bytes, int64_t expected, const char* key) {
  if (int64_t(bytes.size()) != expected)
    throw PromptCacheError(std::string("prompt cache \"") + key + "\" holds " + std::to_string(bytes.size()) +
                           " bytes, expected " + std::to_string(expected));
}

// A cache is at most a few hundred megabytes; anything claiming more is not one.
constexpr int64_t kMaxDimension = int64_t(1) << 24;

}  // namespace

// Bytes are taken as unsigned, so those from 0x80 up add 128 to 255 whatever the platform's char
// is. For "a" the hash is 5381 x 33 + 97 = 177670. The value is part of file names on disk, so
// changing the function would orphan saved caches.
uint64_t djb2(std::string_view bytes) {
  uint64_t hash = 5381;
  for (unsigned char byte : bytes) hash = hash * 33 + byte;
  return hash;
}

bool TTSPromptCache::matches(std::string_view otherVoice, std::string_view otherLanguage,
                             const std::optional<std::string>& otherInstruction) const {
  return voice == otherVoice && language == otherLanguage && instruction == otherInstruction;
}

std::string TTSPromptCache::cacheFileName(std::string_view voice, std::string_view language,
                                          const std::optional<std::string>& instruction) {
  std::string name = std::string(voice) + "_" + std::string(language);
  // An empty instruction gets the same name as an absent one, though matches() tells them apart.
  // With voice "v", language "l" and instruction "a" the name is v_l_2B606.promptcache.
  if (instruction && !instruction->empty()) {
    // Sixteen hexadecimal digits hold any 64-bit value; the seventeenth place is for the
    // terminating zero.
    char hex[17];
    std::snprintf(hex, sizeof hex, "%llX", static_cast<unsigned long long>(djb2(*instruction)));
    name += "_";
    name += hex;
  }
  return name + ".promptcache";
}

// An absent instruction or state is left out instead of written as an empty value, because decode
// takes the missing key to mean absent.
std::string TTSPromptCache::encoded() const {
  Json object = Json::object();
  object["voice"] = voice;
  object["language"] = language;
  if (instruction) object["instruction"] = *instruction;
  object["prefixLength"] = prefixLength;
  object["isStateful"] = kvSnapshot.isStateful;
  object["cacheDim"] = kvSnapshot.cacheDim;
  object["maxSeqLength"] = kvSnapshot.maxSeqLength;
  object["cacheLength"] = kvSnapshot.cacheLength;
  object["keyCacheData"] = dataValue(kvSnapshot.keyCacheData);
  object["valueCacheData"] = dataValue(kvSnapshot.valueCacheData);
  object["updateMaskData"] = dataValue(kvSnapshot.updateMaskData);
  object["paddingMaskData"] = dataValue(kvSnapshot.paddingMaskData);
  if (stateData) {
    object["stateKeyData"] = dataValue(stateData->keyData);
    object["stateValueData"] = dataValue(stateData->valueData);
  }
  auto bytes = base::plistBytes(object, base::PlistFormat::binary);
  if (!bytes) throw PromptCacheError("prompt cache could not be encoded");
  return std::move(*bytes);
}

TTSPromptCache TTSPromptCache::decode(std::string_view bytes) {
  auto parsed = base::parsePlist(bytes);
  if (!parsed || !parsed->is_object()) throw PromptCacheError("prompt cache is not a property-list dictionary");
  const Json& object = *parsed;

  TTSPromptCache cache;
  cache.voice = stringOf(object, "voice");
  cache.language = stringOf(object, "language");
  if (object.contains("instruction")) cache.instruction = stringOf(object, "instruction");

  KVCacheSnapshot& s = cache.kvSnapshot;
  const Json& stateful = member(object, "isStateful");
  if (!stateful.is_boolean()) throw PromptCacheError("prompt cache \"isStateful\" is not a boolean");
  s.isStateful = stateful.get<bool>();
  s.cacheDim = integerOf(object, "cacheDim", 1, kMaxDimension);
  // Read before cacheLength and prefixLength because it is their upper limit. That limit is at
  // most 2^24, so narrowing cacheLength to 32 bits loses nothing.
  s.maxSeqLength = integerOf(object, "maxSeqLength", 1, kMaxDimension);
  s.cacheLength = static_cast<int32_t>(integerOf(object, "cacheLength", 0, s.maxSeqLength));
  cache.prefixLength = integerOf(object, "prefixLength", 0, s.maxSeqLength);
  // Both count the positions already filled, so a file where they differ is refused.
  if (cache.prefixLength != s.cacheLength)
    throw PromptCacheError("prompt cache \"prefixLength\" " + std::to_string(cache.prefixLength) +
                           " disagrees with \"cacheLength\" " + std::to_string(s.cacheLength));

  s.keyCacheData = dataOf(object, "keyCacheData");
  s.valueCacheData = dataOf(object, "valueCacheData");
  s.updateMaskData = dataOf(object, "updateMaskData");
  s.paddingMaskData = dataOf(object, "paddingMaskData");
  // Two bytes for each half float: cacheDim 4 and maxSeqLength 8 need 64 bytes an array and 16 a
  // mask. With both dimensions at most 2^24 the product stays within 2^49 and cannot overflow.
  const int64_t arrayBytes = s.cacheDim * s.maxSeqLength * 2;
  // The key and value arrays may both be empty, but if either holds data both must have the full
  // size.
  if (!s.keyCacheData.empty() || !s.valueCacheData.empty()) {
    requireSize(s.keyCacheData, arrayBytes, "keyCacheData");
    requireSize(s.valueCacheData, arrayBytes, "valueCacheData");
  }
  requireSize(s.updateMaskData, s.maxSeqLength * 2, "updateMaskData");
  requireSize(s.paddingMaskData, s.maxSeqLength * 2, "paddingMaskData");

  // One state key without its partner is ignored, and the cache then has no state data.
  if (object.contains("stateKeyData") && object.contains("stateValueData"))
    cache.stateData = KVStateData{dataOf(object, "stateKeyData"), dataOf(object, "stateValueData")};
  return cache;
}

void TTSPromptCache::save(const std::string& location) const {
  // Encoding comes before any change on disk, so a cache that cannot be encoded leaves no folder
  // behind and an existing file untouched.
  std::string bytes = encoded();
  std::string folder = base::parentFolder(location);
  std::string error;
  if (!base::makeFolders(folder, 0755, &error))
    throw PromptCacheError("Could not create the folder " + folder + ": " + error);
  if (!base::replaceFile(location, bytes, &error))
    throw PromptCacheError("Could not write the prompt cache " + location + ": " + error);
}

TTSPromptCache TTSPromptCache::load(const std::string& location) {
  if (!base::fileExists(location)) throw PromptCacheError("No prompt cache at " + location);
  auto bytes = base::readFile(location, size_t(1) << 30);
  if (!bytes) throw PromptCacheError("Could not read the prompt cache " + location);
  try {
    return decode(*bytes);
  } catch (const PromptCacheError& error) {
    // decode sees only bytes and cannot name the file, so the path is put in front of its message
    // here.
    throw PromptCacheError(location + ": " + error.what());
  }
}

}  // namespace speech
