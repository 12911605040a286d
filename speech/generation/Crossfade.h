// Joining separately generated pieces of audio with an equal-power crossfade.
#pragma once

#include <utility>
#include <vector>

namespace speech {

// Joins chunks, overlapping each with the next over
// min(fadeLength, both lengths) samples with equal-power curves.
std::vector<float> crossfade(const std::vector<std::vector<float>>& chunks, int fadeLength);

// (fade-out, fade-in): cos and sin of angles from 0 to pi/2 over `length`
// points; two empty curves for length <= 0.
std::pair<std::vector<float>, std::vector<float>> equalPowerCurves(int length);

}  // namespace speech
