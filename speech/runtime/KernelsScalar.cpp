// The reference kernels: plain loops in the order the definitions read.
#include <cmath>

#include "speech/runtime/Kernels.h"

namespace speech::runtime {
namespace {

void halfToFloat(const Float16* source, float* destination, int64_t count) {
  for (int64_t i = 0; i < count; ++i) destination[i] = toFloat(source[i]);
}

void floatToHalf(const float* source, Float16* destination, int64_t count) {
  for (int64_t i = 0; i < count; ++i) destination[i] = toHalf(source[i]);
}

// Strides count elements, not bytes, so rowStride may exceed cols and the padding at the end of a
// row is never read. Weights are widened one by one and summed left to right in float, an order
// that fixes the rounding of the result.
void matvecF16(const Float16* w, int64_t rowStride, int64_t rows, int64_t cols, const float* x, float* y) {
  for (int64_t r = 0; r < rows; ++r) {
    const Float16* row = w + r * rowStride;
    float sum = 0;
    for (int64_t i = 0; i < cols; ++i) sum += toFloat(row[i]) * x[i];
    y[r] = sum;
  }
}

void quantizeActivations(const float* x, int64_t count, int64_t group, int16_t* q, float* scales) {
  // The loop tests where a group starts but then handles it whole, so count must be a multiple of
  // group. With count 64 and group 32, g takes 0 and 1 and two scales are written.
  for (int64_t g = 0; g * group < count; ++g) {
    const float* xg = x + g * group;
    float largest = 0;
    // fmax returns its other argument when one is NaN, so a NaN does not disturb the scale of the
    // remaining values in its group.
    for (int64_t i = 0; i < group; ++i) largest = std::fmax(largest, std::fabs(xg[i]));
    const ActivationScale scale = activationScale(largest);
    scales[g] = scale.scale;
    // nearbyint follows the current rounding mode, by default halves to even, so 2.5 becomes 2.
    // The clamp must come before the cast below, because converting a NaN or an out-of-range float
    // to int16_t is undefined.
    for (int64_t i = 0; i < group; ++i) {
      // Clamped as the vector tables clamp: a NaN or infinite input becomes -32767.
      const float level = std::fmin(std::fmax(std::nearbyint(xg[i] * scale.inverse), -32767.0f), 32767.0f);
      q[g * group + i] = int16_t(level);
    }
  }
}

// Takes the levels and scales that quantizeActivations makes with the same group. Each group is
// summed exactly in integers and only then scaled. Levels stay within 32767 in magnitude, so a
// product is at most 128 * 32767 = 4194176, and 512 of them still fit in int32_t; larger groups
// could overflow.
void matvecQ8(const int8_t* w, int64_t rowStride, const Float16* scales, int64_t scaleStride, int64_t group,
              int64_t rows, int64_t cols, const int16_t* xq, const float* xScales, float* y) {
  for (int64_t r = 0; r < rows; ++r) {
    const int8_t* row = w + r * rowStride;
    float sum = 0;
    // The division drops a remainder, so cols must be a multiple of group or the last weights of a
    // row are left out.
    for (int64_t g = 0; g < cols / group; ++g) {
      int32_t part = 0;
      for (int64_t i = g * group; i < (g + 1) * group; ++i) part += int32_t(row[i]) * xq[i];
      // The two scales are multiplied with each other first. Regrouping this product could change
      // the last bits of the result.
      sum += float(part) * (toFloat(scales[r * scaleStride + g]) * xScales[g]);
    }
    y[r] = sum;
  }
}

// Per group of a row: the partial dot product in floats, then scaled once.
void matvecQ4(const uint8_t* w, int64_t rowStride, const Float16* scales, int64_t scaleStride, int64_t group,
              int64_t rows, int64_t cols, const float* x, float* y) {
  for (int64_t r = 0; r < rows; ++r) {
    // rowStride counts bytes here, whereas cols and i count weights. int4At also needs the group
    // size to find weight i.
    const uint8_t* row = w + r * rowStride;
    float sum = 0;
    for (int64_t g = 0; g < cols / group; ++g) {
      float part = 0;
      for (int64_t i = g * group; i < (g + 1) * group; ++i) part += float(int4At(row, i, group)) * x[i];
      sum += part * toFloat(scales[r * scaleStride + g]);
    }
    y[r] = sum;
  }
}

// Runs the steps one by one through matvecF16, so each has the bits of a single call. Both strides
// count floats.
void matmatF16(const Float16* w, int64_t rowStride, int64_t rows, int64_t cols, const float* x, int64_t xStride,
               int64_t steps, float* y, int64_t yStride) {
  for (int64_t t = 0; t < steps; ++t) matvecF16(w, rowStride, rows, cols, x + t * xStride, y + t * yStride);
}

// The quantized inputs and their scales advance by separate strides, because a step has many
// levels but only one scale per group.
void matmatQ8(const int8_t* w, int64_t rowStride, const Float16* scales, int64_t scaleStride, int64_t group,
              int64_t rows, int64_t cols, const int16_t* xq, int64_t xStride, const float* xScales,
              int64_t xScaleStride, int64_t steps, float* y, int64_t yStride) {
  for (int64_t t = 0; t < steps; ++t)
    matvecQ8(w, rowStride, scales, scaleStride, group, rows, cols, xq + t * xStride, xScales + t * xScaleStride,
             y + t * yStride);
}

void matmatQ4(const uint8_t* w, int64_t rowStride, const Float16* scales, int64_t scaleStride, int64_t group,
              int64_t rows, int64_t cols, const float* x, int64_t xStride, int64_t steps, float* y, int64_t yStride) {
  for (int64_t t = 0; t < steps; ++t)
    matvecQ4(w, rowStride, scales, scaleStride, group, rows, cols, x + t * xStride, y + t * yStride);
}

void widenF16(const Float16* w, int64_t count, float* out) { halfToFloat(w, out, count); }

// Index 0 must be the start of a group, since the scale is found by division: with group 32,
// weight 40 uses scale 1.
void widenQ8(const int8_t* w, const Float16* scales, int64_t group, int64_t count, float* out) {
  for (int64_t i = 0; i < count; ++i) out[i] = float(w[i]) * toFloat(scales[i / group]);
}

void widenQ4(const uint8_t* w, const Float16* scales, int64_t group, int64_t count, float* out) {
  for (int64_t i = 0; i < count; ++i) out[i] = float(int4At(w, i, group)) * toFloat(scales[i / group]);
}

float dot(const float* a, const float* b, int64_t count) {
  float sum = 0;
  for (int64_t i = 0; i < count; ++i) sum += a[i] * b[i];
  return sum;
}

// Output step t sums the taps, each pairing one block of in weights with one input row. With in 4,
// tapWeight {0, 1} and tapOffset {0, 2}, step 3 takes weights 0 to 3 with input row 3 and weights
// 4 to 7 with row 5. Offsets are not checked, so x must cover each row they reach.
void panelGemm(const float* panel, int64_t panelStride, int64_t rows, int64_t in, const int32_t* tapWeight,
               const int64_t* tapOffset, int taps, const float* x, int64_t xStride, int64_t steps, float* y,
               int64_t yStride) {
  for (int64_t t = 0; t < steps; ++t) {
    for (int64_t r = 0; r < rows; ++r) {
      float sum = 0;
      for (int k = 0; k < taps; ++k)
        sum += dot(panel + r * panelStride + tapWeight[k] * in, x + (t + tapOffset[k]) * xStride, in);
      y[t * yStride + r] = sum;
    }
  }
}

// The same sum with time running along the rows: xt and yt hold one channel per row. Tap k uses
// the k-th block of weights directly, without a tapWeight table, and products go straight into one
// sum instead of through a subtotal per tap.
void panelGemmTime(const float* panel, int64_t panelStride, int64_t rows, int64_t in, const int64_t* tapOffset,
                   int taps, const float* xt, int64_t xtStride, int64_t steps, float* yt, int64_t ytStride) {
  for (int64_t r = 0; r < rows; ++r) {
    for (int64_t t = 0; t < steps; ++t) {
      float sum = 0;
      for (int k = 0; k < taps; ++k)
        for (int64_t c = 0; c < in; ++c)
          sum += panel[r * panelStride + k * in + c] * xt[c * xtStride + t + tapOffset[k]];
      yt[r * ytStride + t] = sum;
    }
  }
}

void pairGemm(const uint32_t* panel, int64_t rows, int64_t pairs, const int32_t* tapWeight, const int64_t* tapOffset,
              int taps, const uint32_t* x, int64_t xStride, int64_t steps, float* y, int64_t yStride) {
  for (int64_t t = 0; t < steps; ++t) {
    for (int64_t r = 0; r < rows; ++r) {
      float sum = 0;
      for (int k = 0; k < taps; ++k)
        for (int64_t p = 0; p < pairs; ++p) {
          // Weights of different rows are interleaved, PAIR_ROWS to each pair. rows must therefore
          // not exceed PAIR_ROWS, or r would run into the entries of the next pair.
          uint32_t w = panel[(tapWeight[k] * pairs + p) * PAIR_ROWS + r];
          uint32_t v = x[(t + tapOffset[k]) * xStride + p];
          // Each 32-bit word carries two bf16 values. The high half is added before the low one,
          // which matters for rounding.
          sum += bf16High(w) * bf16High(v);
          sum += bf16Low(w) * bf16Low(v);
        }
      y[t * yStride + r] = sum;
    }
  }
}

void packedGemmQ8(const int8_t* packed, const float* scales, int64_t group, int64_t rows, int64_t in,
                  const int32_t* tapWeight, const int64_t* tapOffset, int taps, const float* x, int64_t xStride,
                  int64_t steps, float* y, int64_t yStride) {
  for (int64_t t = 0; t < steps; ++t) {
    for (int64_t r = 0; r < rows; ++r) {
      float sum = 0;
      for (int k = 0; k < taps; ++k) {
        const float* xk = x + (t + tapOffset[k]) * xStride;
        for (int64_t g = 0; g < in / group; ++g) {
          float part = 0;
          for (int64_t c = g * group; c < (g + 1) * group; ++c)
            part += float(packed[(tapWeight[k] * in + c) * PACKED_ROWS + r]) * xk[c];
          // Multiplying before dividing gives the first group of the tap: with in 64, group 32 and
          // tapWeight 2, 2 * 64 / 32 = 4, so groups 4 and 5 are used. As in the weights,
          // PACKED_ROWS rows are interleaved, which bounds rows.
          sum += part * scales[(tapWeight[k] * in / group + g) * PACKED_ROWS + r];
        }
      }
      y[t * yStride + r] = sum;
    }
  }
}

void axpy(float a, const float* x, float* y, int64_t count) {
  for (int64_t i = 0; i < count; ++i) y[i] += a * x[i];
}

// Positions lie along the rows: entry d of position t is at d * rowPitch + t, so rowPitch must be
// at least count. Score t is the dot product of q with column t.
void attentionScores(const Float16* rows, int64_t rowPitch, int64_t dims, const float* q, int64_t count,
                     float* scores) {
  for (int64_t t = 0; t < count; ++t) {
    float sum = 0;
    for (int64_t d = 0; d < dims; ++d) sum += q[d] * toFloat(rows[d * rowPitch + t]);
    scores[t] = sum;
  }
}

// Reads the same layout as attentionScores, but sums over positions, weighting each by p[t].
void attentionValues(const Float16* rows, int64_t rowPitch, int64_t dims, const float* p, int64_t count,
                     float* out) {
  for (int64_t d = 0; d < dims; ++d) {
    float sum = 0;
    for (int64_t t = 0; t < count; ++t) sum += p[t] * toFloat(rows[d * rowPitch + t]);
    out[d] = sum;
  }
}

// eps sits inside the root and keeps an all-zero input from dividing by zero. For x = {3, 4} and a
// negligible eps, the mean square is 12.5 and the scale about 0.283.
void rmsNorm(const float* x, const float* w, int64_t count, float eps, float* out) {
  float squares = 0;
  for (int64_t i = 0; i < count; ++i) squares += x[i] * x[i];
  float scale = 1.0f / std::sqrt(squares / float(count) + eps);
  for (int64_t i = 0; i < count; ++i) out[i] = x[i] * scale * w[i];
}

// The variance divides by count, not count - 1: {1, 3} has mean 2 and variance 1, giving -1 and 1
// before w and b apply.
void layerNorm(const float* x, const float* w, const float* b, int64_t count, float eps, float* out) {
  float mean = 0;
  for (int64_t i = 0; i < count; ++i) mean += x[i];
  mean /= float(count);
  float variance = 0;
  for (int64_t i = 0; i < count; ++i) variance += (x[i] - mean) * (x[i] - mean);
  variance /= float(count);
  float scale = 1.0f / std::sqrt(variance + eps);
  for (int64_t i = 0; i < count; ++i) out[i] = (x[i] - mean) * scale * w[i] + b[i];
}

// For strongly negative v the exponential overflows to infinity and the quotient becomes a zero,
// which is the right limit: -100 gives -0.
float siluOf(float v) { return v / (1.0f + std::exp(-v)); }

void swiglu(float* gate, const float* up, int64_t count) {
  for (int64_t i = 0; i < count; ++i) gate[i] = siluOf(gate[i]) * up[i];
}

void silu(float* x, int64_t count) {
  for (int64_t i = 0; i < count; ++i) x[i] = siluOf(x[i]);
}

void gelu(float* x, int64_t count) {
  for (int64_t i = 0; i < count; ++i) x[i] = 0.5f * x[i] * (1.0f + std::erf(x[i] * 0.70710678118654752f));
}

// Takes the reciprocal of beta, so the loop multiplies instead of dividing. Entries between
// channels and stride are left untouched.
void snakeBeta(const float* x, int64_t steps, int64_t channels, int64_t stride, const float* alpha,
               const float* inverseBeta, float* out) {
  for (int64_t t = 0; t < steps; ++t) {
    for (int64_t c = 0; c < channels; ++c) {
      float v = x[t * stride + c];
      float s = std::sin(alpha[c] * v);
      out[t * stride + c] = v + inverseBeta[c] * s * s;
    }
  }
}

// With max the largest entry, no exponent is above 0 and exp cannot overflow: {1, 3} with max 3
// becomes {0.135, 1} and returns 1.135. The values are left undivided; dividing them by the
// returned sum gives the softmax.
float expAndSum(float* x, int64_t count, float max) {
  float sum = 0;
  for (int64_t i = 0; i < count; ++i) {
    x[i] = std::exp(x[i] - max);
    sum += x[i];
  }
  return sum;
}

}  // namespace

const KernelTable& scalarKernelTable() {
  // Entries are matched by position, so the order must follow the fields of KernelTable. Some
  // neighbours, such as silu and gelu, share a signature, and swapping them would still compile.
  static const KernelTable table = {
      "scalar",  halfToFloat, floatToHalf, matvecF16, quantizeActivations, matvecQ8, matvecQ4, matmatF16, matmatQ8, matmatQ4, widenF16,
      widenQ8,   widenQ4,     panelGemm, panelGemmTime, packedGemmQ8,
      pairGemm,  dot,       axpy,        attentionScores, attentionValues, rmsNorm,  layerNorm, swiglu,    silu,
      gelu,      snakeBeta,   expAndSum,
  };
  return table;
}

}  // namespace speech::runtime
