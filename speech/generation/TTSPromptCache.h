// The code decoder's key/value cache after a prompt's invariant positions
// (everything before the text), for one voice, language and instruction. A
// request with the same three prefills one position instead of the prompt.
//
// On disk: <modelFolder>/embeddings/<cacheFileName>, a binary property list of
// one dictionary with the keys "voice", "language", "instruction" (only when
// present), "prefixLength", "isStateful", "cacheDim", "maxSeqLength",
// "cacheLength", "keyCacheData", "valueCacheData", "updateMaskData",
// "paddingMaskData", and "stateKeyData"/"stateValueData" (only with state
// data). Byte arrays hold little-endian half floats.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "speech/components/KVCacheSnapshot.h"
#include "speech/runtime/Error.h"

namespace speech {

// A cache file that cannot be written, read or decoded; the message names the
// file and what is wrong.
class PromptCacheError : public Error {
 public:
  explicit PromptCacheError(const std::string& message) : Error(message) {}
};

class TTSPromptCache {
 public:
  std::string voice;     // a speaker's raw value
  std::string language;  // a language's raw value
  std::optional<std::string> instruction;
  int64_t prefixLength = 0;  // invariant positions held in the snapshot
  KVCacheSnapshot kvSnapshot;
  std::optional<KVStateData> stateData;

  // Voice and language equal, and the instructions both absent or both
  // present and equal (an empty instruction does not match an absent one).
  bool matches(std::string_view voice, std::string_view language,
               const std::optional<std::string>& instruction) const;

  // voice + "_" + language [+ "_" + djb2 of a non-empty instruction in
  // uppercase hexadecimal] + ".promptcache".
  static std::string cacheFileName(std::string_view voice, std::string_view language,
                                   const std::optional<std::string>& instruction);
  std::string cacheFileName() const { return cacheFileName(voice, language, instruction); }

  // The encoded file contents, and the cache decoded from them. Decoding
  // requires every key with its type, and sizes that agree with the
  // dimensions; state data exists only when both state keys are present.
  std::string encoded() const;
  static TTSPromptCache decode(std::string_view bytes);

  // Creates the parent folders and replaces the file atomically. Throws
  // PromptCacheError.
  void save(const std::string& location) const;
  // Throws PromptCacheError.
  static TTSPromptCache load(const std::string& location);

  friend bool operator==(const TTSPromptCache&, const TTSPromptCache&) = default;
};

// The djb2 hash of `bytes`: 5381, then h = h x 33 + byte, wrapping at 64 bits.
uint64_t djb2(std::string_view bytes);

}  // namespace speech
