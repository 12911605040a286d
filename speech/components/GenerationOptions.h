// Per-request generation settings, passed from the caller through the driver
// to every generation task.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/Json.h"

namespace speech {

// How the driver cuts a long text (TextChunker): not at all, or at sentence
// ends first.
enum class TextChunkingStrategy { none, sentence };
// "none" / "sentence"; absent for any other text.
std::optional<TextChunkingStrategy> textChunkingStrategy(std::string_view rawValue);
std::string_view rawValue(TextChunkingStrategy strategy);

struct GenerationOptions {
  float temperature = 0.9f;        // 0 means greedy
  int topK = 50;                   // <= 0 disables the cut
  float repetitionPenalty = 1.05f; // first codebook only; 1 disables it
  int maxNewTokens = 245;          // frames per chunk at most
  int concurrentWorkerCount = 1;   // 1: one chunk after another; 0: all at once; n: batches of n
  std::optional<TextChunkingStrategy> chunkingStrategy;  // absent means sentence
  std::optional<int> targetChunkSize;                    // absent means 42 tokens
  std::optional<int> minChunkSize;                       // absent means 10 tokens
  std::optional<std::string> instruction;                // style instruction for the prompt
  bool forceLegacyEmbedPath = false;                     // array path even where tensors exist

  // Keys equal to the field names; optional fields only when present.
  base::Json toJson() const;
  // Lenient: a missing or mistyped member keeps its default (absent for the
  // optional ones; an unknown chunking strategy is absent).
  static GenerationOptions fromJson(const base::Json& object);

  friend bool operator==(const GenerationOptions&, const GenerationOptions&) = default;
};

}  // namespace speech
