// Half-precision floats (IEEE 754 binary16) as raw 16-bit patterns, and their
// conversions to and from single precision.
#pragma once

#include <cstddef>
#include <cstdint>

namespace speech::runtime {

// The raw bits of one half float. Arithmetic is done in single precision.
using Float16 = uint16_t;

inline constexpr Float16 HALF_ONE = 0x3C00;            // 1.0
inline constexpr Float16 HALF_MINUS_10000 = 0xF0E2;    // -10000.0, a closed mask position

// Exact widening.
float toFloat(Float16 value);
// Rounds to nearest, ties to even; overflow gives infinity, NaN stays NaN.
Float16 toHalf(float value);

// Whole arrays, with the fastest converter this CPU offers.
void halfToFloat(const Float16* source, float* destination, size_t count);
void floatToHalf(const float* source, Float16* destination, size_t count);

}  // namespace speech::runtime
