// The numeric kernels of the runtime, one table per instruction set: plain
// loops (the reference), AVX2+FMA+F16C, and AVX-512. The fastest table the CPU
// supports is chosen at first use; TARNWELL_KERNELS=scalar|avx2|avx512 picks
// one by hand (tests compare the tables with each other).
//
// Kernels are single-threaded and work on raw pointers; Ops.h spreads them
// over threads. Weights are half floats, or int8 with one half-float scale per
// `group` consecutive elements of a row ("W8A16"), or 4-bit values with the
// same scales ("W4A16"); activations are floats, except that int8 rows meet
// them as 16-bit integers with one float scale per group of the row's
// (quantizeActivations): each group's products are then exact integer sums,
// two weights a multiply, scaled once. Rounding an activation to 1/32767 of
// its group's largest magnitude costs far less than the weights' own
// rounding to 1/127 of theirs.
//
// 4-bit rows hold two values a byte, each stored as value + 8 (values -8 to
// 7). Within a group of G values (G even), byte j holds value j in its low
// nibble and value j + G/2 in its high nibble: a vector of bytes then widens
// to two vectors of consecutive values without moving any across lanes. The
// groups of a row follow each other, G/2 bytes each.
#pragma once

#include <cstdint>

#include "speech/runtime/Float16.h"

namespace speech::runtime {

struct KernelTable {
  const char* name;

  void (*halfToFloat)(const Float16* source, float* destination, int64_t count);
  void (*floatToHalf)(const float* source, Float16* destination, int64_t count);

  // y[r] = dot(row r of w, x) for r in [0, rows); rows are `cols` long and
  // `rowStride` elements apart.
  void (*matvecF16)(const Float16* w, int64_t rowStride, int64_t rows, int64_t cols, const float* x, float* y);
  // x as 16-bit integers, one scale per `group` values (count a multiple of
  // it): s = the group's largest magnitude / 32767, q = round(x x (32767 /
  // largest)) (to the nearest, ties to even), all zero for a group of zeros
  // (activationScale). Every table gives the same bits.
  void (*quantizeActivations)(const float* x, int64_t count, int64_t group, int16_t* q, float* scales);

  // The same product for int8 rows and x quantized in groups of the rows'
  // `group` (xq, xScales); scales has one half float per group of a row,
  // rows of scales `scaleStride` apart. `cols` is a multiple of `group`.
  //   y[r] = sum over groups g of float(sum over the group of w * xq) * (scale[r][g] * xScales[g])
  void (*matvecQ8)(const int8_t* w, int64_t rowStride, const Float16* scales, int64_t scaleStride, int64_t group,
                   int64_t rows, int64_t cols, const int16_t* xq, const float* xScales, float* y);

  // The same for 4-bit rows, `rowStride` bytes apart; `group` is even and
  // `cols` a multiple of it.
  void (*matvecQ4)(const uint8_t* w, int64_t rowStride, const Float16* scales, int64_t scaleStride, int64_t group,
                   int64_t rows, int64_t cols, const float* x, float* y);

  // The three products above over `steps` vectors at once, each weight read
  // once for all of them: x of step t at x + t * xStride (for int8 rows its
  // values at xq + t * xStride and its scales at xScales + t *
  // xScaleStride), its result at y + t * yStride. Every step gets the same
  // bits its matvec would give.
  void (*matmatF16)(const Float16* w, int64_t rowStride, int64_t rows, int64_t cols, const float* x, int64_t xStride,
                    int64_t steps, float* y, int64_t yStride);
  void (*matmatQ8)(const int8_t* w, int64_t rowStride, const Float16* scales, int64_t scaleStride, int64_t group,
                   int64_t rows, int64_t cols, const int16_t* xq, int64_t xStride, const float* xScales,
                   int64_t xScaleStride, int64_t steps, float* y, int64_t yStride);
  void (*matmatQ4)(const uint8_t* w, int64_t rowStride, const Float16* scales, int64_t scaleStride, int64_t group,
                   int64_t rows, int64_t cols, const float* x, int64_t xStride, int64_t steps, float* y,
                   int64_t yStride);

  // One weight row widened to floats (for gemm panels and table lookups);
  // quantized rows in whole groups.
  void (*widenF16)(const Float16* w, int64_t count, float* out);
  void (*widenQ8)(const int8_t* w, const Float16* scales, int64_t group, int64_t count, float* out);
  void (*widenQ4)(const uint8_t* w, const Float16* scales, int64_t group, int64_t count, float* out);

  // Convolution-shaped matrix product over a panel of float weight rows:
  //   y[t * yStride + r] = sum over taps k of
  //       dot(panel[r * panelStride + tapWeight[k] * in ... + in],
  //           x[(t + tapOffset[k]) * xStride ... + in])
  // for r in [0, rows), t in [0, steps). Rows of x at negative offsets must
  // exist (the caller pads with zeros).
  void (*panelGemm)(const float* panel, int64_t panelStride, int64_t rows, int64_t in, const int32_t* tapWeight,
                    const int64_t* tapOffset, int taps, const float* x, int64_t xStride, int64_t steps, float* y,
                    int64_t yStride);

  // The same product with time along the vectors, for long inputs: x is given
  // channel-major (channel c's steps at xt[c * xtStride + t]) and so is the
  // result:
  //   yt[r * ytStride + t] = sum over taps k, channels c < in of
  //       panel[r * panelStride + k * in + c] * xt[c * xtStride + t + tapOffset[k]]
  // for r in [0, rows), t in [0, steps). Rows of xt must be readable from the
  // smallest tap offset to steps + the largest offset + GEMM_STEP_SLACK, and
  // rows of yt writable up to steps rounded up to GEMM_STEP_SLACK (the last
  // vector of steps is computed whole; its extra lanes are garbage).
  void (*panelGemmTime)(const float* panel, int64_t panelStride, int64_t rows, int64_t in, const int64_t* tapOffset,
                        int taps, const float* xt, int64_t xtStride, int64_t steps, float* yt, int64_t ytStride);

  // The same product with output channels along the vectors, for short
  // inputs, over int8 weights packed once for a panel of PACKED_ROWS output
  // rows, with one scale per row and `group` consecutive input channels of a
  // tap (in is a multiple of group):
  //   y[t * yStride + r] = sum over taps k, groups g of
  //       scales[(tapWeight[k] * in / group + g) * PACKED_ROWS + r] x
  //       sum over c in group g of packed[(tapWeight[k] * in + c) * PACKED_ROWS + r] * x[(t + tapOffset[k]) * xStride + c]
  // for r in [0, rows) (rows <= PACKED_ROWS), t in [0, steps).
  void (*packedGemmQ8)(const int8_t* packed, const float* scales, int64_t group, int64_t rows, int64_t in,
                       const int32_t* tapWeight, const int64_t* tapOffset, int taps, const float* x, int64_t xStride,
                       int64_t steps, float* y, int64_t yStride);

  // A convolution-shaped product over weights and inputs rounded to
  // bfloat16, for int8 weights (whose values bfloat16 holds exactly before
  // their scale), where products of pairs of channels run twice as fast as
  // float products on CPUs with AVX-512 BF16. A pair holds channels 2p (low
  // half) and 2p + 1 (high half) as bfloat16 bits in one 32-bit word. The
  // weights are packed for a panel of PAIR_ROWS output rows (every tap's
  // pairs, each with the panel's rows side by side; missing rows zero), the
  // input holds a row of pairs per step, and output channels run along the
  // vectors:
  //   y[t * yStride + r] = sum over taps k, pairs p < pairs of
  //       dot(panel[(tapWeight[k] * pairs + p) * PAIR_ROWS + r], x[(t + tapOffset[k]) * xStride + p])
  // for r in [0, rows) (rows <= PAIR_ROWS), t in [0, steps); each pair's two
  // products are added to the float sum, the odd channel's first. Rows of x
  // at negative offsets must exist.
  void (*pairGemm)(const uint32_t* panel, int64_t rows, int64_t pairs, const int32_t* tapWeight,
                   const int64_t* tapOffset, int taps, const uint32_t* x, int64_t xStride, int64_t steps, float* y,
                   int64_t yStride);

  float (*dot)(const float* a, const float* b, int64_t count);
  // y += a * x
  void (*axpy)(float a, const float* x, float* y, int64_t count);

  // Attention over a half-float cache whose `dims` channel rows are
  // `rowPitch` elements apart, positions contiguous within a row (all
  // rowPitch of a row may be read; positions from `count` on are not used,
  // whatever they hold):
  //   scores[t] = sum over d of q[d] * rows[d * rowPitch + t]   (t < count)
  void (*attentionScores)(const Float16* rows, int64_t rowPitch, int64_t dims, const float* q, int64_t count,
                          float* scores);
  //   out[d] = sum over t of p[t] * rows[d * rowPitch + t]        (d < dims)
  void (*attentionValues)(const Float16* rows, int64_t rowPitch, int64_t dims, const float* p, int64_t count,
                          float* out);

  // out = x / rms(x) * w; out may be x.
  void (*rmsNorm)(const float* x, const float* w, int64_t count, float eps, float* out);
  // out = (x - mean) / sqrt(var + eps) * w + b; out may be x.
  void (*layerNorm)(const float* x, const float* w, const float* b, int64_t count, float eps, float* out);
  // gate = silu(gate) * up
  void (*swiglu)(float* gate, const float* up, int64_t count);
  // x = silu(x)
  void (*silu)(float* x, int64_t count);
  // x = gelu(x), the exact (erf) form
  void (*gelu)(float* x, int64_t count);
  // Over `steps` rows of `channels` values, `stride` apart:
  //   out = x + inverseBeta[c] * sin(alpha[c] * x)^2; out may be x.
  void (*snakeBeta)(const float* x, int64_t steps, int64_t channels, int64_t stride, const float* alpha,
                    const float* inverseBeta, float* out);
  // In place: x[i] = exp(x[i] - max); returns the sum.
  float (*expAndSum)(float* x, int64_t count, float max);
};

// A float rounded to the nearest bfloat16 (ties to even), as its bits. (No
// NaN reaches the kernels.)
inline uint32_t toBf16Bits(float value) {
  uint32_t bits;
  __builtin_memcpy(&bits, &value, 4);
  return (bits + 0x7fffu + ((bits >> 16) & 1u)) >> 16;
}
// Two channels' values as one pair of pairGemm.
inline uint32_t bf16Pair(float even, float odd) { return toBf16Bits(even) | (toBf16Bits(odd) << 16); }
inline float bf16Low(uint32_t pair) {
  uint32_t bits = pair << 16;
  float value;
  __builtin_memcpy(&value, &bits, 4);
  return value;
}
inline float bf16High(uint32_t pair) {
  uint32_t bits = pair & 0xffff0000u;
  float value;
  __builtin_memcpy(&value, &bits, 4);
  return value;
}

// The scale of a group of activations whose largest magnitude is `largest`,
// and the factor that takes its values to integers (quantizeActivations). A
// group too small for the factor to be a finite float counts as zeros.
struct ActivationScale {
  float scale;
  float inverse;
};
inline ActivationScale activationScale(float largest) {
  if (!(largest >= 1e-30f)) return {0.0f, 0.0f};
  return {largest / 32767.0f, 32767.0f / largest};
}

// Whether pairGemm of the table in use runs on the CPU's bfloat16 dot
// products (AVX-512 BF16); elsewhere it is emulated and no faster than the
// float kernels.
bool pairProductsAreNative();
// Value i (-8 to 7) of a 4-bit row in groups of `group`.
inline int int4At(const uint8_t* row, int64_t i, int64_t group) {
  const int64_t half = group / 2, within = i % group;
  const uint8_t byte = row[i / group * half + within % half];
  return int(within < half ? byte & 0x0F : byte >> 4) - 8;
}

// Packs `count` values (-8 to 7; count a multiple of the even `group`) into
// count / 2 bytes of that layout.
void packInt4(const int8_t* values, int64_t count, int64_t group, uint8_t* out);

// The widest vector of floats any table uses.
constexpr int64_t GEMM_STEP_SLACK = 16;
// Output rows of a packed weight panel (packedGemmQ8, pairGemm).
constexpr int64_t PACKED_ROWS = 32;
constexpr int64_t PAIR_ROWS = 32;

enum class KernelLevel { scalar, avx2, avx512 };

// The table in use.
const KernelTable& kernels();
// Every level this CPU can run, lowest first.
bool kernelLevelSupported(KernelLevel level);
const KernelTable& kernelTable(KernelLevel level);  // the level must be supported
KernelLevel kernelLevel();
// Switches the table in use (tests and benchmarks). Not for use while
// predictions run.
void setKernelLevel(KernelLevel level);
const char* kernelLevelName(KernelLevel level);

// Tables of the instruction-set files; avx2/avx512 are only called on CPUs
// that have the instructions.
const KernelTable& scalarKernelTable();
const KernelTable& avx2KernelTable();
const KernelTable& avx512KernelTable();
// Whether the avx512 table's pairGemm is the CPU's own.
bool avx512HasNativePairs();

}  // namespace speech::runtime
