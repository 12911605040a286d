// The capability of choosing codes from logits. The generation task owns one
// sampler; the multi-code decoder borrows it for the fifteen further heads.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "speech/components/EmbedTypes.h"

namespace speech {

class TokenSampling {
 public:
  virtual ~TokenSampling() = default;

  // The first codebook's code from the code decoder's logits (a multi-array
  // whose last dimension is the vocabulary V, or V half floats), after the
  // suppression list and the repetition penalty over `generatedTokens`.
  virtual int32_t sampleCodec0(const EmbedTensor& logits, float temperature, int topK,
                               std::span<const int32_t> generatedTokens, float repetitionPenalty,
                               std::span<const int32_t> suppressTokenIds) = 0;

  // One code from row `headIndex` of the multi-code decoder's "all_logits"
  // [1, heads, V]; no suppression and no penalty.
  virtual int32_t sampleMultiHead(const EmbedTensor& allLogits, int headIndex, float temperature, int topK) = 0;
};

// Row `row` of logits as floats: for a multi-array of rank 2 or more, the last
// dimension read with its stride at row offset row x strides[rank - 2] (half
// or single precision); for a plain array, the whole array (row 0). Throws
// std::out_of_range for a row that does not exist and std::invalid_argument
// for an integer array.
std::vector<float> logitsRow(const EmbedTensor& logits, int64_t row);

}  // namespace speech
