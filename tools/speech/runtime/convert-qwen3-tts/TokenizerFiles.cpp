/*
 * Puts a tokenizer.json into the output folder, copying the checkpoint's own when it has one and
 * otherwise assembling it from the vocabulary, the merge list and the added tokens. The contents
 * are complete in memory before the output is replaced, so a source that fails to read or parse
 * leaves an existing tokenizer.json as it was. tokenizer_config.json follows as an unchanged copy
 * when present. The helpers share no state: they take paths or nothing, and return a value or
 * throw.
 */
#include "tools/speech/runtime/convert-qwen3-tts/TokenizerFiles.h"

#include <filesystem>

#include "base/Files.h"
#include "base/Json.h"
#include "tools/speech/runtime/convert-qwen3-tts/Safetensors.h"

namespace tools {

namespace {

// Plain (sorted) JSON objects: a vocabulary of 150k entries is too many for
// an insertion-ordered one.
using TokenizerJson = base::Json;

std::string readWhole(const std::string& path) {
  auto text = base::readFile(path, size_t(1) << 30);
  if (!text) throw ConversionError(path + ": cannot read");
  return *text;
}

TokenizerJson parsed(const std::string& path) {
  // With exceptions turned off, malformed text gives a discarded value, which is not an object
  // either, so one check covers broken JSON as well as a valid array or number.
  TokenizerJson json = TokenizerJson::parse(readWhole(path), nullptr, false);
  if (!json.is_object()) throw ConversionError(path + ": not a JSON object");
  return json;
}

// The added tokens of tokenizer_config.json ("added_tokens_decoder": id ->
// token), in id order, as tokenizer.json lists them.
TokenizerJson addedTokens(const std::string& configPath) {
  TokenizerJson list = TokenizerJson::array();
  // A checkpoint without this file, or without the key below, has no added tokens and gets an
  // empty array.
  if (!base::fileExists(configPath)) return list;
  TokenizerJson config = parsed(configPath);
  if (!config.contains("added_tokens_decoder")) return list;
  // Keyed by number because the JSON keys are strings: as text "10" sorts before "9", here 9 comes
  // first.
  std::map<int64_t, TokenizerJson> byId;
  for (const auto& [id, token] : config["added_tokens_decoder"].items()) {
    if (!token.is_object() || !token.contains("content"))
      throw ConversionError(configPath + ": added token " + id + " has no content");
    TokenizerJson entry = {{"id", std::stoll(id)}, {"content", token["content"]}};
    for (const char* flag : {"single_word", "lstrip", "rstrip", "normalized", "special"})
      entry[flag] = token.value(flag, false);
    byId[std::stoll(id)] = entry;
  }
  for (auto& [id, entry] : byId) list.push_back(entry);
  return list;
}

// Shared by the pre-tokenizer, the post-processor and the decoder. use_regex is off because the
// Split step has already cut the text with its own pattern; a second split would change the pieces
// BPE sees.
TokenizerJson byteLevel() {
  return {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", false}, {"use_regex", false}};
}

std::string madeTokenizer(const std::string& checkpoint) {
  const std::string vocabPath = base::joinPath(checkpoint, "vocab.json");
  const std::string mergesPath = base::joinPath(checkpoint, "merges.txt");
  TokenizerJson vocab = parsed(vocabPath);
  TokenizerJson merges = TokenizerJson::array();
  const std::string lines = readWhole(mergesPath);
  // File order is kept because a merge's position is its rank in BPE. Only empty lines and those
  // starting with "#version" are dropped, so a merge such as "# #" stays.
  for (std::string_view line : base::splitLines(lines)) {
    if (line.empty() || line.rfind("#version", 0) == 0) continue;
    if (line.find(' ') == std::string_view::npos)
      throw ConversionError(mergesPath + ": line \"" + std::string(line) + "\" is not a merge");
    merges.push_back(std::string(line));
  }
  // The Qwen2 tokenizers' pre-tokenizer.
  const std::string pattern =
      "(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|"
      "\\s+(?!\\S)|\\s+";
  TokenizerJson tokenizer = {
      {"version", "1.0"},
      {"truncation", nullptr},
      {"padding", nullptr},
      {"added_tokens", addedTokens(base::joinPath(checkpoint, "tokenizer_config.json"))},
      {"normalizer", {{"type", "NFC"}}},
      {"pre_tokenizer",
       {{"type", "Sequence"},
        {"pretokenizers",
         {{{"type", "Split"}, {"pattern", {{"Regex", pattern}}}, {"behavior", "Isolated"}, {"invert", false}},
          byteLevel()}}}},
      {"post_processor", byteLevel()},
      {"decoder", byteLevel()},
      {"model",
       {{"type", "BPE"},
        {"dropout", nullptr},
        {"unk_token", nullptr},
        {"continuing_subword_prefix", ""},
        {"end_of_word_suffix", ""},
        {"fuse_unk", false},
        {"byte_fallback", false},
        {"ignore_merges", false},
        {"vocab", vocab},
        {"merges", merges}}},
  };
  return tokenizer.dump();
}

}  // namespace

void writeTokenizerFiles(const std::string& checkpoint, const std::string& out) {
  const std::string json = base::joinPath(checkpoint, "tokenizer.json");
  const std::string config = base::joinPath(checkpoint, "tokenizer_config.json");
  std::string contents;
  // tokenizer.json wins even when vocab.json and merges.txt are there too; those two count only as
  // a pair.
  if (base::fileExists(json)) {
    contents = readWhole(json);
  } else if (base::fileExists(base::joinPath(checkpoint, "vocab.json")) &&
             base::fileExists(base::joinPath(checkpoint, "merges.txt"))) {
    contents = madeTokenizer(checkpoint);
  } else {
    throw ConversionError(checkpoint + ": no tokenizer.json, nor vocab.json with merges.txt");
  }
  std::string error;
  if (!base::replaceFile(base::joinPath(out, "tokenizer.json"), contents, &error))
    throw ConversionError(out + "/tokenizer.json: " + error);
  // tokenizer.json is already replaced here, so a failure in this step leaves the new one in place
  // without its matching config.
  if (base::fileExists(config) &&
      !base::replaceFile(base::joinPath(out, "tokenizer_config.json"), readWhole(config), &error))
    throw ConversionError(out + "/tokenizer_config.json: " + error);
}

}  // namespace tools
