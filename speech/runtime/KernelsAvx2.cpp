// The kernels for AVX2 with FMA and F16C: eight floats per vector. Compiled
// with those instructions enabled; only called on CPUs that have them.
#include <immintrin.h>

#include "speech/runtime/Kernels.h"

namespace speech::runtime {
namespace {

// Floats per vector. KernelsSimd.inc is included by the AVX-512 file too, which defines the same
// constants and wrappers for 16 floats, so a name the include relies on must exist in both.
constexpr int W = 8;
using V = __m256;
using M = __m256;
constexpr int GEMM_ROWS = 4, GEMM_VECTORS = 2;  // 8 accumulators of 16 registers
constexpr int PACKED_STEPS = 1;  // twice 4 accumulators
constexpr int MATMAT_STEPS = 6;  // twice 6 sums, one weight and one input of 16 registers
constexpr int MATMAT_PAIR_STEPS = 2;  // twice 2 x 2 sums
constexpr int PAIR_STEPS = 2;  // 2 x 4 accumulators, 4 weight vectors
#define KERNEL_NAME "avx2"

inline V vload(const float* p) { return _mm256_loadu_ps(p); }
inline void vstore(float* p, V v) { _mm256_storeu_ps(p, v); }
inline V vzero() { return _mm256_setzero_ps(); }
inline V vset1(float v) { return _mm256_set1_ps(v); }
inline V vadd(V a, V b) { return _mm256_add_ps(a, b); }
inline V vsub(V a, V b) { return _mm256_sub_ps(a, b); }
inline V vmul(V a, V b) { return _mm256_mul_ps(a, b); }
inline V vdiv(V a, V b) { return _mm256_div_ps(a, b); }
inline V vfma(V a, V b, V c) { return _mm256_fmadd_ps(a, b, c); }
inline V vmax(V a, V b) { return _mm256_max_ps(a, b); }
inline V vmin(V a, V b) { return _mm256_min_ps(a, b); }
inline V vround(V v) { return _mm256_round_ps(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC); }
// -0.0f has only the sign bit set, and andnot clears that bit.
inline V vabs(V v) { return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), v); }
inline V vcopysign(V magnitude, V sign) {
  const V bit = _mm256_set1_ps(-0.0f);
  return _mm256_or_ps(_mm256_andnot_ps(bit, magnitude), _mm256_and_ps(bit, sign));
}
// Builds 2^n straight in the exponent field: n = 3 gives 130 << 23, which is 8.0. n must be a
// whole number from -126 to 127 for a normal result.
inline V vpow2i(V n) {
  __m256i bits = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
  return _mm256_castsi256_ps(bits);
}
// The mask lanes are all ones or all zeros, and a comparison with NaN is false, so vblend then
// takes whenFalse.
inline M vlt(V a, V b) { return _mm256_cmp_ps(a, b, _CMP_LT_OQ); }
inline V vblend(M mask, V whenFalse, V whenTrue) { return _mm256_blendv_ps(whenFalse, whenTrue, mask); }
// Adds the halves, then pairs, then the last two, so the order is not left to right and the
// rounding can differ from a plain loop's.
inline float vsum(V v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}
inline V vloadHalf(const Float16* p) { return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))); }
inline void vstoreHalf(Float16* p, V v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT));
}
inline V vloadI8(const int8_t* p) {
  return _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}

// Eight bytes give sixteen values: byte 0x8B puts 3 in out[0] and 0 in out[1]. Widening to 32 bits
// first keeps the shift from pulling in bits of a neighbouring byte. The two vectors are
// consecutive values only when the group is 16; for larger groups out[1] lies half a group further
// on.
inline void vloadQ4(const uint8_t* p, V* out) {
  const __m256i nibble = _mm256_set1_epi32(15), eight = _mm256_set1_epi32(8);
  __m256i bytes = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
  out[0] = _mm256_cvtepi32_ps(_mm256_sub_epi32(_mm256_and_si256(bytes, nibble), eight));
  out[1] = _mm256_cvtepi32_ps(_mm256_sub_epi32(_mm256_srli_epi32(bytes, 4), eight));
}

inline float halfScalar(Float16 h) { return _cvtsh_ss(h); }

using VI = __m256i;
inline VI vloadPairs(const uint32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
inline VI vset1Pair(uint32_t pair) { return _mm256_set1_epi32(int(pair)); }
// A bfloat16 is the upper half of a float, so moving the low half up, or masking off the low half
// in vpairHigh, widens it exactly.
inline V vpairLow(VI v) { return _mm256_castsi256_ps(_mm256_slli_epi32(v, 16)); }
inline V vpairHigh(VI v) { return _mm256_castsi256_ps(_mm256_and_si256(v, _mm256_set1_epi32(int(0xffff0000u)))); }
// AVX2 has no bfloat16 dot product: never called.
inline V vdotPairsNative(V acc, VI, VI) { return acc; }

inline VI vzeroI() { return _mm256_setzero_si256(); }
inline VI vloadWideI8(const int8_t* p) {
  return _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
inline VI vloadI16(const int16_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
// The flag has no effect here; it lets shared code name the same template as AVX-512. Each lane
// gains the sum of two products, at most 2 x 128 x 32767 = 8388352 in magnitude for int8 weights
// and activations within 32767, so long sums must be split before 32 bits overflow.
template <bool>
inline VI vdotI16(VI acc, VI a, VI b) { return _mm256_add_epi32(acc, _mm256_madd_epi16(a, b)); }
inline V vfromI32(VI v) { return _mm256_cvtepi32_ps(v); }
inline float vmaxAll(V v) {
  __m128 m = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  m = _mm_max_ps(m, _mm_movehl_ps(m, m));
  m = _mm_max_ss(m, _mm_movehdup_ps(m));
  return _mm_cvtss_f32(m);
}
// Packing the two 128-bit halves keeps the values in order; the 256-bit pack works per lane and
// would interleave them. Values outside 16 bits saturate.
inline void vstoreI16(int16_t* p, V rounded) {
  __m256i i = _mm256_cvtps_epi32(rounded);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p),
                   _mm_packs_epi32(_mm256_castsi256_si128(i), _mm256_extracti128_si256(i, 1)));
}
inline const KernelTable& narrowerKernelTable() { return scalarKernelTable(); }

#include "speech/runtime/KernelsSimd.inc"

}  // namespace

const KernelTable& avx2KernelTable() { return TABLE; }

}  // namespace speech::runtime
