/*
 * Turns one token id into one embedding: the id becomes a one-element int32 array, goes through
 * the loaded model, and the "input_embeds" output is unpacked.
 */
#include "speech/components/Qwen3Embedders.h"

#include "speech/components/EmbedUtilities.h"
#include "speech/components/TTSError.h"

namespace speech {

Embedding Qwen3TokenEmbedder::embedToken(int32_t tokenId) const {
  // The local pointer keeps the model alive even if it is unloaded during the prediction.
  std::shared_ptr<const runtime::Model> loaded = model();
  if (!loaded) throw TTSError::generationFailed(prefix_ + " model not loaded");
  const int32_t ids[] = {tokenId};
  runtime::FeatureMap outputs;
  predict(*loaded, {{"input_ids", EmbedUtilities::makeInt32Array(ids)}}, outputs);
  const runtime::MultiArray* embeds = findOutput(outputs, "input_embeds");
  if (!embeds) throw TTSError::generationFailed(prefix_ + ": missing input_embeds output");
  return EmbedUtilities::extractEmbed(*embeds);
}

}  // namespace speech
