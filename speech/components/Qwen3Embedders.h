// The three one-token models: the text projector (text token ids), the code
// embedder (first-codebook codes and the codec's special, language and
// speaker ids) and the multi-code embedder (codes of codebooks 1 to 15 at
// code + k x 2048). Each takes "input_ids" int32 [1] and gives "input_embeds"
// float16 [1, width, 1, 1].
#pragma once

#include <cstdint>
#include <string>

#include "speech/components/Capabilities.h"
#include "speech/components/EmbedTypes.h"
#include "speech/components/Qwen3ModelComponent.h"

namespace speech {

// One token id through a one-token model; errors start with `prefix`.
class Qwen3TokenEmbedder : public Qwen3ModelComponent {
 protected:
  explicit Qwen3TokenEmbedder(std::string prefix) : prefix_(std::move(prefix)) {}

  // Fails with TTSError::generationFailed: prefix + " model not loaded" or
  // prefix + ": missing input_embeds output". Runtime errors (such as an id
  // outside the model's table) propagate unchanged.
  Embedding embedToken(int32_t tokenId) const;

 private:
  std::string prefix_;
};

class Qwen3TextProjector : public TextProjecting, public Qwen3TokenEmbedder {
 public:
  Qwen3TextProjector() : Qwen3TokenEmbedder("TextProjector") {}
  void loadModel(const std::string& location, ComputeUnits computeUnits, bool prewarmMode) override {
    loadComponentModel(location, computeUnits, prewarmMode);
  }
  using TextProjecting::loadModel;
  void unloadModel() override { unloadComponentModel(); }
  Embedding project(int32_t tokenId) const override { return embedToken(tokenId); }
};

class Qwen3CodeEmbedder : public CodeEmbedding, public Qwen3TokenEmbedder {
 public:
  Qwen3CodeEmbedder() : Qwen3TokenEmbedder("CodeEmbedder") {}
  void loadModel(const std::string& location, ComputeUnits computeUnits, bool prewarmMode) override {
    loadComponentModel(location, computeUnits, prewarmMode);
  }
  using CodeEmbedding::loadModel;
  void unloadModel() override { unloadComponentModel(); }
  Embedding embed(int32_t tokenId) const override { return embedToken(tokenId); }
};

class Qwen3MultiCodeEmbedder : public MultiCodeEmbedding, public Qwen3TokenEmbedder {
 public:
  Qwen3MultiCodeEmbedder() : Qwen3TokenEmbedder("MultiCodeEmbedder") {}
  void loadModel(const std::string& location, ComputeUnits computeUnits, bool prewarmMode) override {
    loadComponentModel(location, computeUnits, prewarmMode);
  }
  using MultiCodeEmbedding::loadModel;
  void unloadModel() override { unloadComponentModel(); }
  Embedding embed(int32_t tokenId) const override { return embedToken(tokenId); }
};

}  // namespace speech
