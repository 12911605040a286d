/*
 * Joins audio chunks by overlapping their edges. crossfade asks equalPowerCurves for weights as
 * long as each overlap, whose squares add up to 1 at every point.
 */
#include "speech/generation/Crossfade.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>

namespace speech {

std::pair<std::vector<float>, std::vector<float>> equalPowerCurves(int length) {
  if (length <= 0) return {};
  // For one point this avoids dividing by zero and gives weights 1 and 0. Five points step by
  // pi/8, with both weights about 0.707 in the middle.
  const float d = length < 3 ? 1.0f : float(length - 1);
  std::vector<float> fadeOut(length), fadeIn(length);
  for (int i = 0; i < length; i++) {
    const float x = float(i) * (std::numbers::pi_v<float> / 2) / d;
    fadeOut[i] = std::cos(x);
    fadeIn[i] = std::sin(x);
  }
  return {std::move(fadeOut), std::move(fadeIn)};
}

std::vector<float> crossfade(const std::vector<std::vector<float>>& chunks, int fadeLength) {
  if (chunks.empty()) return {};
  std::vector<float> result = chunks.front();
  for (size_t c = 1; c < chunks.size(); c++) {
    const auto& chunk = chunks[c];
    // The clamp also turns a negative fadeLength into 0, a plain append. Joining 10 and 8 samples
    // with a fade of 4 gives 14.
    const size_t e = size_t(std::max<int64_t>(
        0, std::min<int64_t>({int64_t(fadeLength), int64_t(result.size()), int64_t(chunk.size())})));
    if (e > 0) {
      auto [fadeOut, fadeIn] = equalPowerCurves(int(e));
      const size_t start = result.size() - e;
      for (size_t i = 0; i < e; i++) result[start + i] = result[start + i] * fadeOut[i] + chunk[i] * fadeIn[i];
    }
    result.insert(result.end(), chunk.begin() + std::ptrdiff_t(e), chunk.end());
  }
  return result;
}

}  // namespace speech
