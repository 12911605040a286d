/*
 * Turns one row of logits into one code. First-codebook logits pass through the suppression and
 * repetition adjustment before sampleFromLogits; other heads reach it straight from their row.
 * That method either takes the maximum or works through scaling, top-k cut, softmax and a single
 * random draw. The sampler's lasting state here is its generator, which advances once per
 * non-greedy code, so the order of calls decides what a seeded sampler returns.
 */
#include "speech/generation/GreedyTokenSampler.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "speech/components/TTSError.h"

namespace speech {

static constexpr float minusInfinity = -std::numeric_limits<float>::infinity();

namespace {

// A template so that one body serves both a span and a set of suppressed ids. Suppression runs
// first and survives the penalty, since -infinity times a positive penalty is still -infinity.
template <typename Ids>
void adjust(std::span<float> logits, std::span<const int32_t> generatedTokens, float repetitionPenalty,
            const Ids& suppressTokenIds) {
  const size_t v = logits.size();
  for (auto id : suppressTokenIds)
    if (id >= 0 && size_t(id) < v) logits[size_t(id)] = minusInfinity;
  // Suppression is already done at this point, so leaving early skips just the penalty.
  if (repetitionPenalty == 1.0f || generatedTokens.empty()) return;
  std::vector<bool> penalised(v, false);
  for (int32_t id : generatedTokens) {
    // The range test must come before the lookup in `penalised`, which has one slot per logit. An
    // id generated three times is penalised the first time and skipped twice.
    if (id < 0 || size_t(id) >= v || penalised[size_t(id)]) continue;
    penalised[size_t(id)] = true;
    float& logit = logits[size_t(id)];
    // Both branches lower the logit: with a penalty of 1.5, 3 becomes 2 and -2 becomes -3.
    // Dividing a negative logit would raise it instead.
    logit = logit > 0 ? logit / repetitionPenalty : logit * repetitionPenalty;
  }
}

// The logits as floats, with the runtime's reading errors as generation
// failures.
std::vector<float> readRow(const EmbedTensor& logits, int64_t row) {
  try {
    return logitsRow(logits, row);
  } catch (const std::logic_error& error) {  // out_of_range, invalid_argument
    throw TTSError::generationFailed(std::string("Sampler: ") + error.what());
  }
}

}  // namespace

void adjustLogits(std::span<float> logits, std::span<const int32_t> generatedTokens, float repetitionPenalty,
                  std::span<const int32_t> suppressTokenIds) {
  adjust(logits, generatedTokens, repetitionPenalty, suppressTokenIds);
}

void adjustLogits(std::span<float> logits, std::span<const int32_t> generatedTokens, float repetitionPenalty,
                  const std::unordered_set<int>& suppressTokenIds) {
  adjust(logits, generatedTokens, repetitionPenalty, suppressTokenIds);
}

int32_t indexOfMaximum(std::span<const float> values) {
  int32_t best = 0;
  float bestValue = minusInfinity;
  bool found = false;
  for (size_t i = 0; i < values.size(); i++) {
    float value = values[i];
    if (std::isnan(value)) continue;
    // `found` lets a first value of -infinity win: for NaN, -infinity the answer is index 1. The
    // strict comparison keeps the lowest index among ties.
    if (!found || value > bestValue) {
      best = int32_t(i);
      bestValue = value;
      found = true;
    }
  }
  return best;
}

float GreedyTokenSampler::nextUniform() {
  uint64_t bits = std::visit([](auto& generator) { return generator.next(); }, rng_);
  return uniformFloat(bits);
}

int32_t GreedyTokenSampler::sampleCodec0(const EmbedTensor& logits, float temperature, int topK,
                                         std::span<const int32_t> generatedTokens, float repetitionPenalty,
                                         std::span<const int32_t> suppressTokenIds) {
  std::vector<float> row = readRow(logits, 0);
  adjustLogits(row, generatedTokens, repetitionPenalty, suppressTokenIds);
  return sampleFromLogits(std::move(row), topK, temperature);
}

int32_t GreedyTokenSampler::sampleCodec0(const EmbedTensor& logits, float temperature, int topK,
                                         std::span<const int32_t> generatedTokens, float repetitionPenalty,
                                         const std::unordered_set<int>& suppressTokenIds) {
  std::vector<float> row = readRow(logits, 0);
  adjustLogits(row, generatedTokens, repetitionPenalty, suppressTokenIds);
  return sampleFromLogits(std::move(row), topK, temperature);
}

int32_t GreedyTokenSampler::sampleCodec0(std::span<const float> logits, float temperature, int topK,
                                         std::span<const int32_t> generatedTokens, float repetitionPenalty,
                                         const std::unordered_set<int>& suppressTokenIds) {
  // The adjustment works in place and the caller's logits are read-only, hence the copy.
  std::vector<float> copy(logits.begin(), logits.end());
  adjustLogits(copy, generatedTokens, repetitionPenalty, suppressTokenIds);
  return sampleFromLogits(std::move(copy), topK, temperature);
}

int32_t GreedyTokenSampler::sampleMultiHead(const EmbedTensor& allLogits, int headIndex, float temperature,
                                            int topK) {
  return sampleFromLogits(readRow(allLogits, headIndex), topK, temperature);
}

int32_t GreedyTokenSampler::sampleFromLogits(std::vector<float> logits, int topK, float temperature) {
  const size_t v = logits.size();
  if (v == 0) throw TTSError::generationFailed("Sampler: empty logits");
  // Temperature 0 means greedy; a negative temperature would favour the
  // least likely codes, so it is taken as greedy too.
  if (!(temperature > 0)) return indexOfMaximum(logits);

  // A temperature below 1 widens the gaps between logits: at 0.5, 2 and 1 become 4 and 2.
  for (float& logit : logits) logit /= temperature;

  if (topK > 0 && size_t(topK) < v) {
    // The topK-th largest value: the smallest of the topK largest seen, kept
    // in a min-heap (most values lose against its top at once).
    std::vector<float> largest;
    largest.reserve(size_t(topK));
    for (float logit : logits) {
      if (largest.size() < size_t(topK)) {
        largest.push_back(logit);
        std::push_heap(largest.begin(), largest.end(), std::greater<float>());
      } else if (logit > largest.front()) {
        // The smallest kept value moves to the back and is overwritten. For logits 1, 4, 2, 3 with
        // topK 2 the heap goes from {1, 4} to {2, 4} to {3, 4}, so the threshold is 3.
        std::pop_heap(largest.begin(), largest.end(), std::greater<float>());
        largest.back() = logit;
        std::push_heap(largest.begin(), largest.end(), std::greater<float>());
      }
    }
    const float threshold = largest.front();
    for (float& logit : logits)
      if (logit < threshold) logit = minusInfinity;
  }

  // With the maximum subtracted the largest exponent is 0, so exp cannot overflow, and the ratios
  // are unchanged. Logits 100 and 99 give 1 and about 0.368, then probabilities of about 0.73 and
  // 0.27.
  const float maximum = *std::max_element(logits.begin(), logits.end());
  float sum = 0;
  for (float& logit : logits) {
    if (logit == minusInfinity) {
      logit = 0;  // exp(-inf): most ids after a top-k cut
      continue;
    }
    logit = std::exp(logit - maximum);
    sum += logit;
  }
  if (sum > 0)
    for (float& p : logits)
      if (p != 0) p /= sum;

  const float u = nextUniform();
  float running = 0;
  for (size_t i = 0; i < v; i++) {
    // With probabilities 0.2, 0.5, 0.3 and u = 0.6 the total passes 0.2, then 0.7, and id 1 is
    // returned.
    running += logits[i];
    // Skipping zero probabilities only matters for a draw of exactly 0,
    // which would otherwise pick a suppressed or cut id at the front.
    if (logits[i] > 0 && u <= running) return int32_t(i);
  }
  return int32_t(v - 1);
}

}  // namespace speech
