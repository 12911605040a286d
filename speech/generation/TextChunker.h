// Cutting long texts into pieces of about a target number of tokens, at
// sentence ends where possible, then at clause marks, then at spaces, and
// never leaving a final piece shorter than a minimum.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace speech {

// Removes leading and trailing whitespace and line breaks (Unicode white
// space: spaces, tabs, line and paragraph separators, NEL, no-break spaces).
std::string trimmed(std::string_view text);

using EncodeText = std::function<std::vector<int32_t>(const std::string&)>;
using DecodeTokens = std::function<std::string(const std::vector<int32_t>&)>;

// The longest acceptable prefix of `text`, or nothing: the prefix through the
// last sentence end (". ! ? line feed"), else through the last clause mark
// (", ; : - –"), else up to the last space; each trimmed, and accepted only
// when it encodes to at least `minTokenCount` tokens. Only the last
// occurrence is tried at each level.
std::optional<std::string> lastNaturalBoundary(std::string_view text, int minTokenCount, const EncodeText& encode);

struct TextChunker {
  static constexpr int defaultTargetChunkSize = 42;
  static constexpr int defaultMinChunkSize = 10;

  int targetChunkSize = defaultTargetChunkSize;  // tokens per piece at most
  int minChunkSize = defaultMinChunkSize;        // tokens for a cut and a final piece at least
  EncodeText encodeText;
  DecodeTokens decodeTokens;

  TextChunker(int targetChunkSize, int minChunkSize, EncodeText encode, DecodeTokens decode)
      : targetChunkSize(targetChunkSize),
        minChunkSize(minChunkSize),
        encodeText(std::move(encode)),
        decodeTokens(std::move(decode)) {}

  // From a tokenizer: anything with `encode(text)` and `decode(ids)`. The
  // tokenizer must outlive the chunker; the shared form keeps it alive.
  template <typename Tokenizer>
  TextChunker(int targetChunkSize, int minChunkSize, std::shared_ptr<const Tokenizer> tokenizer)
      : TextChunker(
            targetChunkSize, minChunkSize,
            [tokenizer](const std::string& text) {
              auto ids = tokenizer->encode(text);
              return std::vector<int32_t>(ids.begin(), ids.end());
            },
            [tokenizer](const std::vector<int32_t>& ids) {
              using Id = typename decltype(tokenizer->encode(std::string()))::value_type;
              return tokenizer->decode(std::vector<Id>(ids.begin(), ids.end()));
            }) {}
  template <typename Tokenizer>
  TextChunker(int targetChunkSize, int minChunkSize, std::shared_ptr<Tokenizer> tokenizer)
      : TextChunker(targetChunkSize, minChunkSize, std::shared_ptr<const Tokenizer>(std::move(tokenizer))) {}
  template <typename Tokenizer>
  TextChunker(int targetChunkSize, int minChunkSize, const Tokenizer& tokenizer)
      : TextChunker(
            targetChunkSize, minChunkSize,
            [&tokenizer](const std::string& text) {
              auto ids = tokenizer.encode(text);
              return std::vector<int32_t>(ids.begin(), ids.end());
            },
            [&tokenizer](const std::vector<int32_t>& ids) {
              using Id = typename decltype(tokenizer.encode(std::string()))::value_type;
              return tokenizer.decode(std::vector<Id>(ids.begin(), ids.end()));
            }) {}

  // The pieces of `text` in order; none for an empty or blank text.
  std::vector<std::string> chunk(std::string_view text) const;
};

}  // namespace speech
