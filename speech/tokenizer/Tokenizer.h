// The text tokenizer of the speech engine: a byte-level BPE tokenizer read
// from a Hugging Face tokenizer.json (the format of the Qwen3 models).
//
//   auto tokenizer = ferrule::Tokenizer::fromFolder("/models/Qwen3-0.6B");
//   std::vector<int32_t> ids = tokenizer.encode("<|im_start|>assistant\n");
//   std::string text = tokenizer.decode(ids);
//   std::optional<int32_t> end = tokenizer.tokenToId("<|im_end|>");
//
// encode: added tokens (control tokens such as "<|im_start|>") are cut out of
// the raw text first; the text between them is normalised (NFC for Qwen3),
// split by the pre-tokenizer's pattern, and each piece is byte-pair encoded.
// Whatever the post-processor adds for a plain encode is added (nothing for
// Qwen3). Text that is not valid UTF-8 is not refused: each ill-formed
// sequence is read as U+FFFD (the replacement character), as a browser's or
// Rust's lossy decoder would, so the ids are those of the repaired text.
//
// decode: the tokens' bytes are joined and read as UTF-8, again with U+FFFD
// for what does not form a character (a cut in the middle of a character, for
// instance). Added tokens come out as their text unless skipped.
//
// A loaded tokenizer is immutable apart from an internal word cache; encode
// and decode may be called from any number of threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "speech/runtime/Error.h"

namespace ferrule {

// A tokenizer file that cannot be used, or an id that is not in the vocabulary.
// The message says which file (or id) and what is wrong with it.
class TokenizerError : public speech::Error {
 public:
  explicit TokenizerError(const std::string& message) : Error(message) {}
};

class Tokenizer {
 public:
  // Loads `folder`/tokenizer.json, and `folder`/tokenizer_config.json when it
  // is there (only its "clean_up_tokenization_spaces" is used).
  static Tokenizer fromFolder(const std::string& folder);
  // Loads a tokenizer.json file (and the tokenizer_config.json beside it).
  static Tokenizer fromFile(const std::string& path);
  // Loads from the contents of a tokenizer.json; `origin` names it in errors.
  static Tokenizer fromJson(std::string_view json, const std::string& origin = "tokenizer.json",
                            std::optional<std::string_view> configJson = std::nullopt);

  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;
  ~Tokenizer();

  // Throws TokenizerError only when the split pattern's matcher gives up on
  // a text (its resource limits), which no text we tried comes near.
  std::vector<int32_t> encode(std::string_view text) const;
  // Appends the ids of `text` to `ids` (lets a caller reuse one vector).
  void encode(std::string_view text, std::vector<int32_t>& ids) const;

  // Throws TokenizerError for an id that names no token.
  std::string decode(std::span<const int32_t> ids, bool skipSpecialTokens = false) const;

  // The id of a token written as in the vocabulary (e.g. "<|im_end|>", or
  // "Ġhello" for " hello"); absent when there is none.
  std::optional<int32_t> tokenToId(std::string_view token) const;
  // The token an id stands for, as written in the vocabulary.
  std::optional<std::string> idToToken(int32_t id) const;
  // True for added tokens marked special (control tokens).
  bool isSpecialToken(int32_t id) const;
  // One more than the largest id.
  size_t vocabularySize() const;

 private:
  struct Impl;
  explicit Tokenizer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ferrule
