// The kernels for AVX-512 (F, BW, VL, DQ) with FMA and F16C: sixteen floats
// per vector. Compiled with those instructions enabled; only called on CPUs
// that have them. The file is also compiled with AVX-512 BF16 and VNNI, whose
// dot products (of bfloat16 pairs, of 16-bit integer pairs) only
// pairGemm<true> and the int8 products <true> use, and only on CPUs that have
// them; the integer sums are exact, so both forms give the same bits.
#include <immintrin.h>

#include "speech/runtime/Kernels.h"

namespace speech::runtime {
namespace {

constexpr int W = 16;
using V = __m512;
using M = __mmask16;
constexpr int GEMM_ROWS = 6, GEMM_VECTORS = 4;  // 24 accumulators of 32 registers
constexpr int PACKED_STEPS = 6;  // twice 12 accumulators
constexpr int MATMAT_STEPS = 12;  // twice 12 sums, one weight and one input of 32 registers
constexpr int MATMAT_PAIR_STEPS = 6;  // twice 2 x 6 sums
constexpr int PAIR_STEPS = 12;  // twice 12 accumulators
#define KERNEL_NAME "avx512"

inline V vload(const float* p) { return _mm512_loadu_ps(p); }
inline void vstore(float* p, V v) { _mm512_storeu_ps(p, v); }
inline V vzero() { return _mm512_setzero_ps(); }
inline V vset1(float v) { return _mm512_set1_ps(v); }
inline V vadd(V a, V b) { return _mm512_add_ps(a, b); }
inline V vsub(V a, V b) { return _mm512_sub_ps(a, b); }
inline V vmul(V a, V b) { return _mm512_mul_ps(a, b); }
inline V vdiv(V a, V b) { return _mm512_div_ps(a, b); }
inline V vfma(V a, V b, V c) { return _mm512_fmadd_ps(a, b, c); }
inline V vmax(V a, V b) { return _mm512_max_ps(a, b); }
inline V vmin(V a, V b) { return _mm512_min_ps(a, b); }
inline V vround(V v) { return _mm512_roundscale_ps(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC); }
inline V vabs(V v) { return _mm512_abs_ps(v); }
inline V vcopysign(V magnitude, V sign) {
  const __m512i bit = _mm512_set1_epi32(int(0x80000000u));
  __m512i m = _mm512_andnot_si512(bit, _mm512_castps_si512(magnitude));
  __m512i s = _mm512_and_si512(bit, _mm512_castps_si512(sign));
  return _mm512_castsi512_ps(_mm512_or_si512(m, s));
}
inline V vpow2i(V n) {
  __m512i bits = _mm512_slli_epi32(_mm512_add_epi32(_mm512_cvtps_epi32(n), _mm512_set1_epi32(127)), 23);
  return _mm512_castsi512_ps(bits);
}
inline M vlt(V a, V b) { return _mm512_cmp_ps_mask(a, b, _CMP_LT_OQ); }
inline V vblend(M mask, V whenFalse, V whenTrue) { return _mm512_mask_blend_ps(mask, whenFalse, whenTrue); }
inline float vsum(V v) {
  __m256 s8 = _mm256_add_ps(_mm512_castps512_ps256(v), _mm512_extractf32x8_ps(v, 1));
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(s8), _mm256_extractf128_ps(s8, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}
inline V vloadHalf(const Float16* p) {
  return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}
inline void vstoreHalf(Float16* p, V v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm512_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT));
}
inline V vloadI8(const int8_t* p) {
  return _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
}
// The low four bits of each index pick a value of the table, so the high
// nibbles need only a shift.
inline void vloadQ4(const uint8_t* p, V* out) {
  const V values = _mm512_setr_ps(-8, -7, -6, -5, -4, -3, -2, -1, 0, 1, 2, 3, 4, 5, 6, 7);
  __m512i bytes = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  out[0] = _mm512_permutexvar_ps(bytes, values);
  out[1] = _mm512_permutexvar_ps(_mm512_srli_epi32(bytes, 4), values);
}

inline float halfScalar(Float16 h) { return _cvtsh_ss(h); }

using VI = __m512i;
inline VI vloadPairs(const uint32_t* p) { return _mm512_loadu_si512(p); }
inline VI vset1Pair(uint32_t pair) { return _mm512_set1_epi32(int(pair)); }
inline V vpairLow(VI v) { return _mm512_castsi512_ps(_mm512_slli_epi32(v, 16)); }
inline V vpairHigh(VI v) { return _mm512_castsi512_ps(_mm512_and_si512(v, _mm512_set1_epi32(int(0xffff0000u)))); }
inline V vdotPairsNative(V acc, VI w, VI x) { return _mm512_dpbf16_ps(acc, (__m512bh)w, (__m512bh)x); }

inline VI vzeroI() { return _mm512_setzero_si512(); }
inline VI vloadWideI8(const int8_t* p) {
  return _mm512_cvtepi8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}
inline VI vloadI16(const int16_t* p) { return _mm512_loadu_si512(p); }
template <bool NATIVE>
inline VI vdotI16(VI acc, VI a, VI b) {
  if constexpr (NATIVE) return _mm512_dpwssd_epi32(acc, a, b);
  return _mm512_add_epi32(acc, _mm512_madd_epi16(a, b));
}
inline V vfromI32(VI v) { return _mm512_cvtepi32_ps(v); }
inline float vmaxAll(V v) { return _mm512_reduce_max_ps(v); }
inline void vstoreI16(int16_t* p, V rounded) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm512_cvtepi32_epi16(_mm512_cvtps_epi32(rounded)));
}
inline const KernelTable& narrowerKernelTable() { return avx2KernelTable(); }

#include "speech/runtime/KernelsSimd.inc"

}  // namespace

static bool cpuHasBf16() { return __builtin_cpu_supports("avx512bf16"); }
static bool cpuHasVnni() { return __builtin_cpu_supports("avx512vnni"); }

const KernelTable& avx512KernelTable() {
  static const KernelTable table = [] {
    KernelTable own = TABLE;
    if (cpuHasBf16()) own.pairGemm = pairGemm<true>;
    if (cpuHasVnni()) {
      own.matvecQ8 = matvecQ8<true>;
      own.matmatQ8 = matmatQ8<true>;
    }
    return own;
  }();
  return table;
}

bool avx512HasNativePairs() { return cpuHasBf16(); }

}  // namespace speech::runtime
