// The kernels spread over the thread pool: every output row is computed once,
// whatever the split of the rows into work items.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "speech/runtime/Ops.h"

using namespace speech::runtime;

namespace {

// A matrix over its own storage.
struct OwnedMatrix {
  std::vector<Float16> halves;
  std::vector<int8_t> bytes;
  std::vector<Float16> scales;
  Matrix matrix;

  OwnedMatrix(int64_t rows, int64_t cols, int64_t group, std::mt19937& random) {
    std::uniform_real_distribution<float> uniform(-1, 1);
    matrix.rows = rows;
    matrix.cols = cols;
    if (group > 0) {
      for (int64_t i = 0; i < rows * cols; ++i) bytes.push_back(int8_t(std::lround(uniform(random) * 127)));
      for (int64_t i = 0; i < rows * cols / group; ++i) scales.push_back(toHalf(0.01f * uniform(random)));
      matrix.quantized = true;
      matrix.group = group;
      matrix.data = bytes.data();
      matrix.scales = scales.data();
    } else {
      for (int64_t i = 0; i < rows * cols; ++i) halves.push_back(toHalf(uniform(random)));
      matrix.data = halves.data();
    }
  }

  std::vector<float> reference(const float* x) const {
    std::vector<float> y(size_t(matrix.rows));
    const KernelTable& k = scalarKernelTable();
    if (matrix.quantized) {
      k.matvecQ8(bytes.data(), matrix.cols, scales.data(), matrix.cols / matrix.group, matrix.group, matrix.rows,
                 matrix.cols, x, y.data());
    } else {
      k.matvecF16(halves.data(), matrix.cols, matrix.rows, matrix.cols, x, y.data());
    }
    return y;
  }
};

TEST(Ops, FusedProductsComputeEveryRowOnce) {
  struct Case {
    std::string name;
    int64_t cols;
    std::vector<std::pair<int64_t, int64_t>> matrices;  // rows, group (0 for half floats)
  };
  const std::vector<Case> cases = {
      {"one small matrix, not threaded", 64, {{7, 0}}},
      {"rows not a multiple of four, across items", 256, {{1030, 0}, {3, 0}, {517, 32}}},
      {"quantized, uneven sizes", 512, {{2050, 32}, {9, 16}}},
      {"one large matrix", 1024, {{1027, 0}}},
  };
  std::mt19937 random(11);
  for (const Case& c : cases) {
    std::vector<float> x(size_t(c.cols));
    std::uniform_real_distribution<float> uniform(-1, 1);
    for (float& v : x) v = uniform(random);
    std::vector<OwnedMatrix> matrices;
    for (auto [rows, group] : c.matrices) matrices.emplace_back(rows, c.cols, group, random);
    std::vector<std::vector<float>> outputs;
    for (const OwnedMatrix& m : matrices)
      outputs.emplace_back(size_t(m.matrix.rows), std::numeric_limits<float>::quiet_NaN());
    if (matrices.size() == 1) {
      linear(matrices[0].matrix, x.data(), outputs[0].data());
    } else if (matrices.size() == 2) {
      linearMany({{&matrices[0].matrix, outputs[0].data()}, {&matrices[1].matrix, outputs[1].data()}}, x.data());
    } else {
      linearMany({{&matrices[0].matrix, outputs[0].data()},
                  {&matrices[1].matrix, outputs[1].data()},
                  {&matrices[2].matrix, outputs[2].data()}},
                 x.data());
    }
    for (size_t m = 0; m < matrices.size(); ++m) {
      std::vector<float> want = matrices[m].reference(x.data());
      for (size_t r = 0; r < want.size(); ++r)
        ASSERT_NEAR(outputs[m][r], want[r], 1e-4f * (1 + std::fabs(want[r])))
            << c.name << ": matrix " << m << " row " << r;
    }
  }
}

// Convolution-shaped products against plain sums over the weights, time-major,
// with time along the vectors and over packed weights, for step counts short
// and long enough to be split between the threads: causal taps with
// dilations, and one phase of a transposed convolution (two of its four taps)
// writing every other output row.
TEST(Ops, ConvolutionProductsMatchPlainSums) {
  std::mt19937 random(5);
  std::uniform_real_distribution<float> uniform(-1, 1);
  struct Case {
    std::string name;
    int64_t kernel;
    std::vector<int32_t> tapWeight;
    std::vector<int64_t> tapOffset;
    int64_t yRowsApart;  // output rows per step
  };
  const std::vector<Case> cases = {
      {"causal, dilation 2", 3, {0, 1, 2}, {-4, -2, 0}, 1},
      {"causal, dilation 9", 7, {0, 1, 2, 3, 4, 5, 6}, {-54, -45, -36, -27, -18, -9, 0}, 1},
      {"transposed phase", 4, {1, 3}, {0, -1}, 2},
  };
  const int64_t out = 29, pad = 60;
  for (int64_t in : {40, 96})  // one block of channels to transpose, or two
    for (int64_t group : {0, 8})
      for (const Case& c : cases)
        for (int64_t steps : {3, 31, 32, 75, 700})
          for (int layout : {0, 1, 2}) {  // time-major, time along the vectors, packed
            OwnedMatrix weights(out, c.kernel * in, group, random);
            std::vector<float> bias(out);
            for (float& v : bias) v = uniform(random);
            std::vector<float> x(size_t((steps + pad) * in));
            for (float& v : x) v = uniform(random);
            const float* x0 = x.data() + pad * in;
            const int64_t yStride = c.yRowsApart * out;
            std::vector<float> y(size_t(steps * yStride), std::numeric_limits<float>::quiet_NaN());
            if (layout == 2) {
              if (group == 0) continue;  // only int8 weights are packed
              PackedWeights packed = PackedWeights::pack(weights.matrix, c.kernel, in);
              convProduct(packed, c.tapWeight, c.tapOffset, x0, in, steps, y.data(), yStride, bias.data());
            } else {
              convProduct(weights.matrix, in, c.tapWeight, c.tapOffset, x0, in, steps, y.data(), yStride, bias.data(),
                          layout == 1);
            }
            std::vector<float> row(size_t(c.kernel * in));
            for (int64_t o = 0; o < out; ++o) {
              // The weight row, widened by the scalar kernels.
              if (group > 0) {
                scalarKernelTable().widenQ8(weights.bytes.data() + o * c.kernel * in,
                                            weights.scales.data() + o * c.kernel * in / group, group, c.kernel * in,
                                            row.data());
              } else {
                scalarKernelTable().widenF16(weights.halves.data() + o * c.kernel * in, c.kernel * in, row.data());
              }
              for (int64_t t = 0; t < steps; ++t) {
                double want = bias[size_t(o)];
                for (size_t k = 0; k < c.tapWeight.size(); ++k)
                  for (int64_t i = 0; i < in; ++i)
                    want += double(row[size_t(c.tapWeight[k] * in + i)]) * x0[(t + c.tapOffset[k]) * in + i];
                ASSERT_NEAR(y[size_t(t * yStride + o)], want, 1e-4 * (1 + std::fabs(want)))
                    << c.name << ", group " << group << ", steps " << steps << ", layout " << layout << ": output " << o
                    << " step " << t;
              }
              if (c.yRowsApart > 1)
                for (int64_t t = 0; t < steps; ++t)
                  ASSERT_TRUE(std::isnan(y[size_t(t * yStride + out + o)]))
                      << c.name << ": the other phase's row written";
            }
          }
}

}  // namespace
