// Prompt-cache files: names, matching, and the property list on disk, read
// back by an independent reader (python's plistlib).
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/TempFolder.h"
#include "base/Files.h"
#include "base/Json.h"
#include "base/Plist.h"
#include "speech/generation/TTSPromptCache.h"

using namespace speech;

namespace {

// Covers prompt-cache files from naming to refusal of damaged ones. sampleCache builds a small,
// consistent cache with pattern bytes; tests save or encode it, then read it with load or with
// Python, so that a mistake shared by writer and reader still shows. The damage tests decode a
// good cache to Json, change one thing and encode it again. What load accepts depends on sizes
// that must agree with each other, so a change to one number in sampleCache usually needs others.
Bytes pattern(size_t count, uint8_t seed) {
  Bytes bytes(count);
  // Wraps at 256: with seed 1 the bytes run 1, 8, 15 and, at index 37, 260 becomes 4. Different
  // seeds give different buffers, so two swapped keys would be noticed.
  for (size_t i = 0; i < count; ++i) bytes[i] = uint8_t(seed + i * 7);
  return bytes;
}

TTSPromptCache sampleCache(std::optional<std::string> instruction, bool withState) {
  TTSPromptCache cache;
  cache.voice = "vivian";
  cache.language = "german";
  cache.instruction = std::move(instruction);
  // Must equal cacheLength below, or load refuses the file.
  cache.prefixLength = 11;
  // The key and value buffers hold cacheDim * maxSeqLength * 2 bytes, here 6 * 16 * 2 = 192. The
  // masks hold 32 bytes, two for each of the 16 positions.
  cache.kvSnapshot = {.isStateful = withState,
                      .cacheDim = 6,
                      .maxSeqLength = 16,
                      .cacheLength = 11,
                      .keyCacheData = pattern(6 * 16 * 2, 1),
                      .valueCacheData = pattern(6 * 16 * 2, 2),
                      .updateMaskData = pattern(32, 3),
                      .paddingMaskData = pattern(32, 4)};
  if (withState) cache.stateData = KVStateData{pattern(40, 5), pattern(40, 6)};
  return cache;
}

// Runs python's plistlib on `path` and returns, per key, its python type and
// value (bytes as hex).
base::Json readWithPython(const std::string& path) {
  // The script also asserts the binary header, so an XML property list fails here even though
  // plistlib could read it. Type names are returned with the values because Json alone would not
  // show bytes apart from a string.
  std::string command =
      "/usr/bin/python3 -c 'import plistlib, json, sys\n"
      "d = plistlib.load(open(sys.argv[1], \"rb\"))\n"
      "assert open(sys.argv[1], \"rb\").read(8) == b\"bplist00\"\n"
      "print(json.dumps({k: [type(v).__name__, v.hex() if isinstance(v, bytes) else v] for k, v in d.items()}))' " +
      path;
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string output;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  // A failed assertion or parse in Python gives a non-zero exit status, which is reported here.
  EXPECT_EQ(::pclose(pipe), 0) << output;
  // Output that is not Json becomes an empty value, so the caller's comparison fails instead of
  // crashing.
  return base::parseJson(output).value_or(base::Json());
}

// Two lower-case digits a byte, high half first, as Python's bytes.hex() writes them: 31 becomes
// "1f".
std::string hex(const Bytes& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string text;
  for (uint8_t b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

TEST(PromptCache, FileNames) {
  // No instruction and an empty one share a file name. Any other adds a part of 16 hex digits.
  struct Case {
    std::optional<std::string> instruction;
    const char* name;
  } cases[] = {
      {std::nullopt, "ryan_english.promptcache"},
      {std::string(), "ryan_english.promptcache"},
      {std::string("Speak slowly and calmly."), "ryan_english_4F76252222F877E6.promptcache"},
      {std::string("Fröhlich!"), "ryan_english_726B921EDA7E579F.promptcache"},
  };
  for (const auto& c : cases) EXPECT_EQ(TTSPromptCache::cacheFileName("ryan", "english", c.instruction), c.name);
  EXPECT_EQ(djb2(""), 5381u);
  // Each step multiplies by 33 and adds the byte: 177573 + 97 = 177670.
  EXPECT_EQ(djb2("a"), 5381u * 33 + 'a');
}

TEST(PromptCache, MatchesVoiceLanguageAndInstruction) {
  TTSPromptCache plain = sampleCache(std::nullopt, false);
  TTSPromptCache empty = sampleCache(std::string(), false);
  TTSPromptCache styled = sampleCache(std::string("Whisper."), false);
  EXPECT_TRUE(plain.matches("vivian", "german", std::nullopt));
  // Stricter than the file name: an absent and an empty instruction do not match, though both lead
  // to the same file. A cache loaded by name therefore still has to be checked with matches.
  EXPECT_FALSE(plain.matches("vivian", "german", std::string()));
  EXPECT_FALSE(empty.matches("vivian", "german", std::nullopt));
  EXPECT_TRUE(empty.matches("vivian", "german", std::string()));
  EXPECT_TRUE(styled.matches("vivian", "german", std::string("Whisper.")));
  EXPECT_FALSE(styled.matches("vivian", "german", std::string("Shout.")));
  EXPECT_FALSE(plain.matches("Vivian", "german", std::nullopt));
  EXPECT_FALSE(plain.matches("vivian", "english", std::nullopt));
}

TEST(PromptCache, FileIsABinaryPlistWithTheTypedKeys) {
  test_support::TempFolder folder;
  TTSPromptCache cache = sampleCache(std::string("Whisper."), true);
  // The two folders do not exist yet, so save has to make them.
  const std::string path = folder / ("model/embeddings/" + cache.cacheFileName());
  cache.save(path);

  base::Json read = readWithPython(path);
  // The type names matter: isStateful has to be a real boolean, not the integer 1, and the buffers
  // raw data, not text.
  base::Json expected = {
      {"voice", {"str", "vivian"}},
      {"language", {"str", "german"}},
      {"instruction", {"str", "Whisper."}},
      {"prefixLength", {"int", 11}},
      {"isStateful", {"bool", true}},
      {"cacheDim", {"int", 6}},
      {"maxSeqLength", {"int", 16}},
      {"cacheLength", {"int", 11}},
      {"keyCacheData", {"bytes", hex(cache.kvSnapshot.keyCacheData)}},
      {"valueCacheData", {"bytes", hex(cache.kvSnapshot.valueCacheData)}},
      {"updateMaskData", {"bytes", hex(cache.kvSnapshot.updateMaskData)}},
      {"paddingMaskData", {"bytes", hex(cache.kvSnapshot.paddingMaskData)}},
      {"stateKeyData", {"bytes", hex(cache.stateData->keyData)}},
      {"stateValueData", {"bytes", hex(cache.stateData->valueData)}},
  };
  EXPECT_EQ(read, expected);
  EXPECT_EQ(TTSPromptCache::load(path), cache);

  // Optional keys are left out when absent.
  TTSPromptCache bare = sampleCache(std::nullopt, false);
  // Written over the first file, so keys left from the longer version would be found below.
  bare.save(path);
  base::Json keys = readWithPython(path);
  EXPECT_FALSE(keys.contains("instruction"));
  EXPECT_FALSE(keys.contains("stateKeyData"));
  EXPECT_FALSE(keys.contains("stateValueData"));
  EXPECT_EQ(TTSPromptCache::load(path), bare);
}

TEST(PromptCache, StateDataNeedsBothKeys) {
  test_support::TempFolder folder;
  base::Json object = base::parsePlist(sampleCache(std::nullopt, true).encoded()).value();
  object.erase("stateValueData");
  folder.write("one.promptcache", base::plistBytes(object, base::PlistFormat::binary).value());
  TTSPromptCache loaded = TTSPromptCache::load(folder / "one.promptcache");
  // Half a state counts as none and is not an error. The snapshot stays as it was, isStateful
  // still true included.
  EXPECT_FALSE(loaded.stateData);
  EXPECT_EQ(loaded.kvSnapshot, sampleCache(std::nullopt, true).kvSnapshot);
}

TEST(PromptCache, DamagedFilesAreRefusedWithTheirReason) {
  test_support::TempFolder folder;
  base::Json good = base::parsePlist(sampleCache(std::nullopt, false).encoded()).value();
  // Changes a copy and encodes it again, so each case has one fault in an otherwise good file.
  auto variant = [&](auto change) {
    base::Json copy = good;
    change(copy);
    return base::plistBytes(copy, base::PlistFormat::binary).value();
  };
  // The expected reasons also fix the order of the checks. A cacheLength of 17 exceeds the 16
  // positions and also differs from prefixLength, but the range is reported. With maxSeqLength 32,
  // the key buffer should hold 6 * 32 * 2 = 384 bytes, and it is named before the masks. The file
  // cut to 100 bytes has lost the trailer that a binary property list keeps at its end.
  struct Case {
    std::string bytes;
    const char* reason;
  } cases[] = {
      {"not a plist at all", "not a property-list dictionary"},
      {sampleCache(std::nullopt, false).encoded().substr(0, 100), "not a property-list dictionary"},
      {variant([](base::Json& j) { j.erase("keyCacheData"); }), "has no \"keyCacheData\""},
      {variant([](base::Json& j) { j["cacheDim"] = "six"; }), "\"cacheDim\" is not an integer"},
      {variant([](base::Json& j) { j["cacheLength"] = 17; }), "\"cacheLength\" is out of range"},
      {variant([](base::Json& j) { j["prefixLength"] = 10; }), "\"prefixLength\" 10 disagrees with \"cacheLength\" 11"},
      {variant([](base::Json& j) { j["maxSeqLength"] = 32; }), "\"keyCacheData\" holds 192 bytes, expected 384"},
      {variant([](base::Json& j) { j["paddingMaskData"] = base::Json::binary({1, 2}); }),
       "\"paddingMaskData\" holds 2 bytes"},
  };
  for (const auto& c : cases) {
    folder.write("bad.promptcache", c.bytes);
    try {
      TTSPromptCache::load(folder / "bad.promptcache");
      ADD_FAILURE() << "loaded: " << c.reason;
    } catch (const PromptCacheError& error) {
      EXPECT_NE(std::string(error.what()).find(c.reason), std::string::npos) << error.what();
      // The message must also name the file, so a user can tell which cache to delete.
      EXPECT_NE(std::string(error.what()).find(folder / "bad.promptcache"), std::string::npos);
    }
  }
  // A missing file gives the same error type as a damaged one, so callers need one handler.
  EXPECT_THROW(TTSPromptCache::load(folder / "missing.promptcache"), PromptCacheError);
}

TEST(PromptCache, SaveFailsWhenTheFolderCannotBeMade) {
  test_support::TempFolder folder;
  // A plain file stands where a folder is needed, so the folders below it cannot be made.
  folder.write("file", "x");
  EXPECT_THROW(sampleCache(std::nullopt, false).save(folder / "file/embeddings/a.promptcache"), PromptCacheError);
}

}  // namespace
