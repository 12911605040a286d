// Choosing codes from logits: greedy at temperature 0, otherwise
// temperature-scaled softmax sampling with an optional top-k cut. The first
// codebook's logits are adjusted first (suppressed ids, repetition penalty);
// the fifteen further heads are sampled as they are.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_set>
#include <variant>
#include <vector>

#include "speech/components/TokenSampling.h"
#include "speech/generation/SeededRandomNumberGenerator.h"

namespace speech {

// First-codebook adjustment, in place: every suppressed id below V becomes
// -infinity; then, when `repetitionPenalty` is not 1 and tokens were
// generated, each distinct generated id below V is penalised once (a positive
// logit divided by the penalty, zero or negative multiplied by it). Ids out of
// range are ignored.
void adjustLogits(std::span<float> logits, std::span<const int32_t> generatedTokens, float repetitionPenalty,
                  std::span<const int32_t> suppressTokenIds);
void adjustLogits(std::span<float> logits, std::span<const int32_t> generatedTokens, float repetitionPenalty,
                  const std::unordered_set<int>& suppressTokenIds);

// Index of the largest value, the lowest index among equal maxima (NaN never
// wins). 0 for an empty input.
int32_t indexOfMaximum(std::span<const float> values);

class GreedyTokenSampler : public TokenSampling {
 public:
  using Generator = std::variant<SystemRandomNumberGenerator, SeededRandomNumberGenerator>;

  // Draws from the operating system's random source.
  GreedyTokenSampler() = default;
  explicit GreedyTokenSampler(Generator rng) : rng_(std::move(rng)) {}
  // A reproducible sampler: xoshiro256** seeded with `seed`.
  static GreedyTokenSampler seeded(uint64_t seed) { return GreedyTokenSampler(SeededRandomNumberGenerator(seed)); }

  // The first codebook's code from the code decoder's logits: the first row
  // of the last dimension (V values, half or single precision, read with the
  // array's last stride), adjusted, then sampleFromLogits.
  int32_t sampleCodec0(const EmbedTensor& logits, float temperature, int topK,
                       std::span<const int32_t> generatedTokens, float repetitionPenalty,
                       std::span<const int32_t> suppressTokenIds) override;
  int32_t sampleCodec0(const EmbedTensor& logits, float temperature, int topK,
                       std::span<const int32_t> generatedTokens, float repetitionPenalty,
                       const std::unordered_set<int>& suppressTokenIds);
  // The same from logits already widened to floats.
  int32_t sampleCodec0(std::span<const float> logits, float temperature, int topK,
                       std::span<const int32_t> generatedTokens, float repetitionPenalty,
                       const std::unordered_set<int>& suppressTokenIds);

  // One code from row `headIndex` of "all_logits" [1, heads, V]: the row
  // starts at strides[1] x headIndex and steps by strides[2]; no adjustment.
  // A head that does not exist is a TTSError::generationFailed.
  int32_t sampleMultiHead(const EmbedTensor& allLogits, int headIndex, float temperature, int topK) override;

  // One code from V logits (the array path):
  //  - temperature 0 (or below): the index of the maximum; no draw is made;
  //  - otherwise logits / temperature; with 0 < topK < V every logit strictly
  //    below the topK-th largest becomes -infinity (ties with it survive);
  //    softmax; one uniform draw u in [0, 1); the first id whose running
  //    total reaches u, or V - 1 when rounding leaves u above every total.
  // An id whose probability is 0 (suppressed or cut) is never returned.
  // Throws TTSError::generationFailed for empty logits.
  int32_t sampleFromLogits(std::vector<float> logits, int topK, float temperature);

  // One uniform draw in [0, 1): one 64-bit output, its top 24 bits.
  float nextUniform();

  const Generator& rng() const { return rng_; }

 private:
  Generator rng_;
};

}  // namespace speech
