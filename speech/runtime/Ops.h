// Inside the runtime: the kernels spread over the thread pool, and scratch
// memory for one prediction.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "speech/runtime/Architecture.h"
#include "speech/runtime/Kernels.h"

namespace speech::runtime {

// Aligned float buffers that live until the Scratch ends; blocks are kept per
// thread and reused by the next prediction, so steady predictions do not
// allocate.
class Scratch {
 public:
  Scratch() = default;
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  float* floats(int64_t count);
  float* zeros(int64_t count);

 private:
  struct Block {
    float* data;
    int64_t capacity;
  };
  std::vector<Block> taken_;
};

// y = M x for one matrix; rows spread over the threads.
void linear(const Matrix& matrix, const float* x, float* y);

// Several matrices applied to the same x in one parallel section (the query,
// key and value projections; the gate and up projections).
struct LinearTarget {
  const Matrix* matrix;
  float* y;
};
void linearMany(std::initializer_list<LinearTarget> targets, const float* x);
// The same over `steps` vectors, each matrix read once for all of them: x
// holds the steps' vectors one after another (cols floats each), and each y
// its results likewise (rows floats each). Each step's result has the bits
// linearMany gives for that vector alone.
void linearSteps(std::initializer_list<LinearTarget> targets, const float* x, int64_t steps);

// One row of a table, widened to floats.
void gatherRow(const Matrix& table, int64_t row, float* out);

// Convolution-shaped product with a weight matrix of rows = output channels
// and cols = taps x in (tap-major):
//   y[t * yStride + o] = bias[o] + sum over k < taps.size() of
//       dot(W[o, tapWeight[k], :], x[(t + tapOffset[k]) * xStride, :])
// for t < steps. `bias` may be null. Rows of x at negative offsets must exist.
//
// With `timeAlongVectors` the product runs over a channel-major copy of x
// with steps along the vectors (for long inputs with many output rows);
// otherwise time-major. The two sum in different orders, so a computation
// that must give the same bits over different lengths of the same input (the
// speech decoder's trimmed and whole windows) fixes the choice per
// convolution, never by the length of a call. Either gives the same bits
// for a step whatever the length and the split between threads.
void convProduct(const Matrix& weights, int64_t in, const std::vector<int32_t>& tapWeight,
                 const std::vector<int64_t>& tapOffset, const float* x, int64_t xStride, int64_t steps, float* y,
                 int64_t yStride, const float* bias, bool timeAlongVectors = false);

// Whether a convolution with `rows` output channels that usually runs over
// `steps` steps is better off with time along the vectors.
bool preferTimeAlongVectors(int64_t rows, int64_t steps);

// A quantized convolution's weights packed once in panels of PACKED_ROWS
// output rows for packedGemmQ8: a panel holds, for every tap and input
// channel, its rows' int8 weights side by side, and for every group their
// scales as floats (the missing rows of the last panel are zeros). For short
// inputs, where widening the weights at every use would cost about as much
// as the product.
struct PackedWeights {
  std::vector<int8_t> weights;
  std::vector<float> scales;
  int64_t rows = 0, kernel = 0, in = 0, group = 0;

  // Whether a matrix [rows, kernel x in] can be packed: int8 with groups that
  // do not straddle taps.
  static bool packable(const Matrix& weights, int64_t in);
  static PackedWeights pack(const Matrix& weights, int64_t kernel, int64_t in);
};

// convProduct over packed weights, with output channels along the vectors;
// the same sums for a step whatever the number of steps.
void convProduct(const PackedWeights& weights, const std::vector<int32_t>& tapWeight,
                 const std::vector<int64_t>& tapOffset, const float* x, int64_t xStride, int64_t steps, float* y,
                 int64_t yStride, const float* bias);

// A convolution's weights as bfloat16 pairs of input channels, packed once
// in panels of PAIR_ROWS output rows for pairGemm, widened (with their
// scales) and rounded once: panel P's tap k, pair p, row r at
// pairs[((P * kernel + k) * pairsPerTap + p) * PAIR_ROWS + r], an odd last
// channel paired with zero, missing rows zero.
struct PairedWeights {
  std::vector<uint32_t> pairs;
  int64_t rows = 0, kernel = 0, in = 0, pairsPerTap = 0;

  static PairedWeights pack(const Matrix& weights, int64_t kernel, int64_t in);
};

// convProduct over paired weights, with output channels along the vectors:
// the input's channels rounded to bfloat16 pairs once per call. The same
// sums for a step whatever the number of steps.
void convProduct(const PairedWeights& weights, const std::vector<int32_t>& tapWeight,
                 const std::vector<int64_t>& tapOffset, const float* x, int64_t xStride, int64_t steps, float* y,
                 int64_t yStride, const float* bias);

void addInPlace(float* y, const float* x, int64_t count);

}  // namespace speech::runtime
