/*
 * Converts single values by working on their bits, and arrays through the kernel table in use.
 */
#include "speech/runtime/Float16.h"

#include <cstring>

#include "speech/runtime/Kernels.h"

namespace speech::runtime {

float toFloat(Float16 value) {
  uint32_t sign = uint32_t(value & 0x8000) << 16;
  uint32_t exponent = (value >> 10) & 0x1F;
  uint32_t mantissa = value & 0x3FF;
  uint32_t bits;
  if (exponent == 0x1F) {
    bits = sign | 0x7F800000 | (mantissa << 13);
  } else if (exponent != 0) {
    // 112 is the difference of the exponent biases, 127 - 15: 0x3C00 has exponent 15, which
    // becomes 127, so 1.0.
    bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
  } else if (mantissa == 0) {
    bits = sign;
  } else {
    // Subnormal: normalise.
    int shift = 0;
    // Each shift halves the weight of the leading bit. Mantissa 1 takes 10 shifts, giving exponent
    // 103, so 2^-24.
    while (!(mantissa & 0x400)) {
      mantissa <<= 1;
      ++shift;
    }
    mantissa &= 0x3FF;
    bits = sign | (uint32_t(113 - shift) << 23) | (mantissa << 13);
  }
  float result;
  std::memcpy(&result, &bits, sizeof result);
  return result;
}

Float16 toHalf(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  uint32_t sign = (bits >> 16) & 0x8000;
  uint32_t magnitude = bits & 0x7FFFFFFF;
  // 0x7E00 includes the quiet bit, so a NaN whose upper payload bits are zero cannot turn into
  // infinity.
  if (magnitude > 0x7F800000) return Float16(sign | 0x7E00 | ((magnitude >> 13) & 0x3FF));  // NaN
  // 0x477FF000 is 65520, halfway between the largest half, 65504, and 65536; the tie goes to
  // infinity.
  if (magnitude >= 0x477FF000) return Float16(sign | 0x7C00);  // rounds to infinity
  if (magnitude < 0x38800000) {
    // Subnormal half (or zero): shift the implicit-one mantissa into place.
    if (magnitude < 0x33000000) return Float16(sign);  // below half the smallest subnormal
    uint32_t exponent = magnitude >> 23;
    uint32_t mantissa = (magnitude & 0x7FFFFF) | 0x800000;
    uint32_t shift = 126 - exponent;  // 14..24
    uint32_t half = mantissa >> shift;
    uint32_t remainder = mantissa & ((1u << shift) - 1);
    uint32_t halfway = 1u << (shift - 1);
    if (remainder > halfway || (remainder == halfway && (half & 1))) ++half;
    return Float16(sign | half);
  }
  // Exponent and mantissa stay joined, so a rounding carry out of the mantissa correctly raises
  // the exponent.
  uint32_t half = ((magnitude >> 13) - (112u << 10));
  uint32_t remainder = magnitude & 0x1FFF;
  if (remainder > 0x1000 || (remainder == 0x1000 && (half & 1))) ++half;
  return Float16(sign | half);
}

void halfToFloat(const Float16* source, float* destination, size_t count) {
  kernels().halfToFloat(source, destination, int64_t(count));
}

void floatToHalf(const float* source, Float16* destination, size_t count) {
  kernels().floatToHalf(source, destination, int64_t(count));
}

}  // namespace speech::runtime
