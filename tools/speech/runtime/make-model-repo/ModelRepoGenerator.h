// Synthetic model repositories: the six Qwen3 speech models with random
// weights, in the repository layout the engine reads
//   <out>/qwen3_tts/<component>/12hz-0.6b-customvoice/<variant>/<Name>.mlmodelc
// Deterministic for a seed. "full" has the published 0.6B shapes; "tiny" the
// same structure with small widths (the vocabularies, cache lengths, frame
// size and codebook counts stay real), made in well under a second.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tools {

enum class RepoSize { tiny, full };
// w8: the weight matrices int8; w4: the code decoder's and the multi-code
// decoder's transformer layers 4-bit, the rest as in w8.
enum class RepoWeights { w8, w4 };

struct GeneratedModel {
  std::string component;  // "code_decoder", ...
  std::string variant;    // "W8A16-stateful", ...
  std::string folder;     // the .mlmodelc folder
  int64_t weightBytes;
};

// Writes the repository under `out` and returns the six models in the order
// text projector, code embedder, multi-code embedder, code decoder, multi-code
// decoder, speech decoder. Throws std::runtime_error when a file cannot be
// written. `progress`, when given, is called after each model.
std::vector<GeneratedModel> writeModelRepo(const std::string& out, RepoSize size, uint64_t seed,
                                           RepoWeights weights = RepoWeights::w8,
                                           const std::function<void(const GeneratedModel&)>& progress = {});

}  // namespace tools
