/*
 * Builds the embeddings that start a generation. One function encodes the text and projects the
 * pieces that depend on it; the other lays out the whole prompt as two parallel lists, text side
 * and codec side, and adds them position by position. The first function's firstTextEmbed is the
 * input for the second's last position.
 */
#include "speech/generation/Prompt.h"

#include "base/Clock.h"
#include "speech/components/EmbedUtilities.h"
#include "speech/components/TTSError.h"
#include "speech/hub/Logging.h"
#include "speech/tokenizer/Tokenizer.h"

namespace speech {

TokenizeResult tokenizeAndBuildEmbeds(const ferrule::Tokenizer& tokenizer, const PromptEmbedders& embedders,
                                      std::string_view text, const Qwen3ModelIds& ids) {
  double start = base::monotonicSeconds();
  TokenizeResult result;
  result.textTokenIds = tokenizer.encode(text);
  // Must precede front() and begin() + 1 below, which need at least one token.
  if (result.textTokenIds.empty()) throw TTSError::emptyText();

  result.firstTextEmbed = embedders.projectText(result.textTokenIds.front());
  // Equals the last element of buildCombinedEmbeddings for the same text, so a decoder restored
  // from a prompt cache needs this one embedding alone.
  result.variableEmbed = EmbedUtilities::addEmbeddings(result.firstTextEmbed, embedders.embedCode(ids.codecBos));
  result.textPadEmbed = embedders.projectText(ids.textPad);
  result.textEosEmbed = embedders.projectText(ids.textEos);
  result.trailingTextTokens.assign(result.textTokenIds.begin() + 1, result.textTokenIds.end());
  // Covers the projections above as well as the encoding.
  result.timings.tokenize = base::monotonicSeconds() - start;
  return result;
}

std::vector<Embedding> buildCombinedEmbeddings(const ferrule::Tokenizer& tokenizer,
                                               const PromptEmbedders& embedders, Qwen3Speaker speaker,
                                               Qwen3Language language,
                                               const std::optional<std::string>& instruction,
                                               const Embedding& firstTextEmbed, int64_t embedDim,
                                               const Qwen3ModelIds& ids) {
  const Embedding zero = EmbedUtilities::zeroEmbed(embedDim);
  std::vector<Embedding> textSide;
  std::vector<Embedding> codecSide;

  // The zero on the codec side keeps both lists the same length and leaves the projection
  // unchanged in the sum.
  auto appendTextOnly = [&](const std::vector<int32_t>& ids) {
    for (int32_t id : ids) {
      textSide.push_back(embedders.projectText(id));
      codecSide.push_back(zero);
    }
  };

  if (instruction && !instruction->empty()) {
    // This `ids` holds the instruction's tokens and hides the model ids of the same name within
    // the block.
    std::vector<int32_t> ids = tokenizer.encode("<|im_start|>user\n" + *instruction + "<|im_end|>\n");
    appendTextOnly(ids);
    ferrule::Logging::debug("Instruction: " + std::to_string(ids.size()) + " tokens");
  }
  appendTextOnly(tokenizer.encode(kAssistantRole));

  const Embedding pad = embedders.projectText(ids.textPad);
  for (int i = 0; i < 5; ++i) textSide.push_back(pad);
  textSide.push_back(embedders.projectText(ids.textBos));
  textSide.push_back(firstTextEmbed);

  // Seven codec ids face the seven text entries just added, so the order matters: the five pads
  // meet the first five, textBos meets codecPad and the first text token meets codecBos. With 3
  // role tokens and no instruction the prompt has 10 positions.
  for (int32_t id : {ids.codecThink, ids.codecThinkBos, ids.languageId(speaker, language), ids.codecThinkEos,
                     ids.speakerId(speaker), ids.codecPad, ids.codecBos})
    codecSide.push_back(embedders.embedCode(id));

  std::vector<Embedding> prompt;
  prompt.reserve(textSide.size());
  for (size_t i = 0; i < textSide.size(); ++i)
    prompt.push_back(EmbedUtilities::addEmbeddings(textSide[i], codecSide[i]));
  return prompt;
}

}  // namespace speech
