// Random sources for token sampling.
//
// SeededRandomNumberGenerator is xoshiro256** seeded through SplitMix64, so a
// seed reproduces the same stream on every machine. Without a seed the
// sampler draws from the operating system's random source.
#pragma once

#include <array>
#include <cstdint>

namespace speech {

struct SeededRandomNumberGenerator {
  std::array<uint64_t, 4> state;  // s0..s3

  // Fills the four state words from `seed` with SplitMix64.
  explicit SeededRandomNumberGenerator(uint64_t seed);
  // Starts from the given words (all zero is a fixed point: avoid it).
  explicit SeededRandomNumberGenerator(const std::array<uint64_t, 4>& words) : state(words) {}

  uint64_t next();
};

// 64 random bits per call from getrandom(2).
struct SystemRandomNumberGenerator {
  uint64_t next();
};

// A uniform float in [0, 1) from one 64-bit output: its top 24 bits, scaled
// by 2^-24.
inline float uniformFloat(uint64_t bits) { return float(bits >> 40) * 0x1p-24f; }

}  // namespace speech
