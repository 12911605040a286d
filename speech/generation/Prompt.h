// Turning one request into what the code decoder is fed during prefill: the
// text's token ids and the prompt embeddings, each the sum of a text-side and
// a codec-side embedding.
//
// The frames after the prompt are fed the text's other tokens, one per frame,
// then textEOS once, so the model learns where the text ends, then textPAD.
//
// A prompt, position by position:
//   [instruction block]  projections of "<|im_start|>user\n" + instruction + "<|im_end|>\n"
//   role block           projections of "<|im_start|>assistant\n"
//   pad + think, pad + thinkBos, pad + language, pad + thinkEos, pad + speaker,
//   textBOS + codecPAD, firstText + codecBOS
// Everything before the last position depends only on speaker, language and
// instruction (the prompt cache keeps the decoder after it); the last one is
// the text's `variableEmbed`. The text's other tokens are fed one per frame.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "speech/components/EmbedTypes.h"
#include "speech/components/SpeechTimings.h"
#include "speech/generation/Qwen3ModelIds.h"
#include "speech/generation/Qwen3Speaker.h"

namespace ferrule {
class Tokenizer;
}

namespace speech {

// The role block every prompt carries, encoded as plain text.
inline constexpr std::string_view kAssistantRole = "<|im_start|>assistant\n";

// The two one-token models a prompt is built from: the text projector and the
// code embedder. Each call is one model prediction; failures propagate.
struct PromptEmbedders {
  std::function<Embedding(int32_t tokenId)> projectText;
  std::function<Embedding(int32_t tokenId)> embedCode;
};

struct TokenizeResult {
  std::vector<int32_t> textTokenIds;        // every id of the text, in order
  std::vector<int32_t> trailingTextTokens;  // textTokenIds without its first element
  Embedding firstTextEmbed;                 // projection of the first id
  Embedding variableEmbed;                  // firstTextEmbed + code embedding of codecBOS
  Embedding textPadEmbed;                   // projection of textPAD
  Embedding textEosEmbed;                   // projection of textEOS
  SpeechTimings timings;                    // only `tokenize` is set
};

// Encodes `text` and projects what the prompt and the frame loop need from it.
// Throws TTSError::emptyText, before any model call, when the text encodes to
// no tokens.
TokenizeResult tokenizeAndBuildEmbeds(const ferrule::Tokenizer& tokenizer, const PromptEmbedders& embedders,
                                      std::string_view text, const Qwen3ModelIds& ids = Qwen3ModelIds::fixed());

// The prompt embeddings, in order: (instruction ids) + (role ids) + 7 of them.
// An empty instruction is no instruction. `embedDim` is the code decoder's
// input width; sums are computed in single precision and rounded once. The
// speaker and language slots take `ids`' ids (a dialect voice speaking
// Chinese its dialect's).
std::vector<Embedding> buildCombinedEmbeddings(const ferrule::Tokenizer& tokenizer,
                                               const PromptEmbedders& embedders, Qwen3Speaker speaker,
                                               Qwen3Language language,
                                               const std::optional<std::string>& instruction,
                                               const Embedding& firstTextEmbed, int64_t embedDim,
                                               const Qwen3ModelIds& ids = Qwen3ModelIds::fixed());

}  // namespace speech
