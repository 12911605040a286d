// The kernels spread over the thread pool: every output row is computed once,
// whatever the split of the rows into work items.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "speech/runtime/Ops.h"

using namespace speech::runtime;

namespace {

// A matrix over its own storage: half floats (group 0), or int8 or 4-bit
// values with a scale per group.
struct OwnedMatrix {
  // The matrix below holds raw pointers into these vectors, so they must not grow once the
  // constructor has finished. Moving an OwnedMatrix keeps the buffers and the pointers, but a
  // copy's matrix would still point into the original's storage.
  std::vector<Float16> halves;
  std::vector<int8_t> bytes;
  std::vector<uint8_t> packed;  // 4-bit
  std::vector<Float16> scales;
  Matrix matrix;

  OwnedMatrix(int64_t rows, int64_t cols, int64_t group, std::mt19937& random, int bits = 8) {
    std::uniform_real_distribution<float> uniform(-1, 1);
    matrix.rows = rows;
    matrix.cols = cols;
    if (group > 0) {
      // Values fill a symmetric range, -7 to 7 or -127 to 127; a draw of 0.5 becomes 4 in 4 bits,
      // since lround takes 3.5 away from zero.
      const float largest = bits == 4 ? 7.0f : 127.0f;
      for (int64_t i = 0; i < rows * cols; ++i) bytes.push_back(int8_t(std::lround(uniform(random) * largest)));
      // One scale serves each run of group values: 5 rows of 192 columns in groups of 32 take 30
      // scales, 6 a row. Scales may be negative.
      for (int64_t i = 0; i < rows * cols / group; ++i) scales.push_back(toHalf(0.01f * uniform(random)));
      matrix.quantized = true;
      matrix.group = group;
      matrix.data = bytes.data();
      matrix.scales = scales.data();
      if (bits == 4) {
        // Two values share a byte, so the packed copy is half as long. The data pointer is then
        // switched to it, while bytes keeps the unpacked values.
        packed.resize(bytes.size() / 2);
        packInt4(bytes.data(), int64_t(bytes.size()), group, packed.data());
        matrix.fourBit = true;
        matrix.data = packed.data();
      }
    } else {
      for (int64_t i = 0; i < rows * cols; ++i) halves.push_back(toHalf(uniform(random)));
      matrix.data = halves.data();
    }
  }

  // The expected product comes from one scalar kernel call over all rows, so no split into work
  // items can affect it. x must hold matrix.cols values.
  std::vector<float> reference(const float* x) const {
    std::vector<float> y(size_t(matrix.rows));
    const KernelTable& k = scalarKernelTable();
    if (matrix.fourBit) {
      // The strides are counted in bytes and in scales: a row of 1024 values in groups of 32
      // advances 512 bytes and 32 scales.
      k.matvecQ4(packed.data(), matrix.cols / 2, scales.data(), matrix.cols / matrix.group, matrix.group, matrix.rows,
                 matrix.cols, x, y.data());
    } else if (matrix.quantized) {
      // The int8 kernel takes x as 16-bit integers with one scale per group of columns, so x is
      // quantized first, once for all rows.
      std::vector<int16_t> xq(size_t(matrix.cols));
      std::vector<float> xScales(size_t(matrix.cols / matrix.group));
      k.quantizeActivations(x, matrix.cols, matrix.group, xq.data(), xScales.data());
      k.matvecQ8(bytes.data(), matrix.cols, scales.data(), matrix.cols / matrix.group, matrix.group, matrix.rows,
                 matrix.cols, xq.data(), xScales.data(), y.data());
    } else {
      k.matvecF16(halves.data(), matrix.cols, matrix.rows, matrix.cols, x, y.data());
    }
    return y;
  }

  // Row r widened by the scalar kernels.
  std::vector<float> row(int64_t r) const {
    std::vector<float> out(size_t(matrix.cols));
    const KernelTable& k = scalarKernelTable();
    // Group 0 has no scales, and the max keeps this division defined for it. Otherwise row 3 of
    // 192 columns in groups of 32 starts at scale 18.
    const Float16* rowScales = scales.data() + r * (matrix.cols / std::max<int64_t>(matrix.group, 1));
    if (matrix.fourBit) {
      k.widenQ4(packed.data() + r * matrix.cols / 2, rowScales, matrix.group, matrix.cols, out.data());
    } else if (matrix.quantized) {
      k.widenQ8(bytes.data() + r * matrix.cols, rowScales, matrix.group, matrix.cols, out.data());
    } else {
      k.widenF16(halves.data() + r * matrix.cols, matrix.cols, out.data());
    }
    return out;
  }
};

TEST(Ops, FusedProductsComputeEveryRowOnce) {
  struct Case {
    std::string name;
    int64_t cols;
    struct Part {
      int64_t rows, group;  // group 0: half floats
      int bits = 8;
    };
    std::vector<Part> matrices;
  };
  // No row count here is a multiple of four, so rows taken by fours leave a remainder in each
  // matrix.
  const std::vector<Case> cases = {
      {"one small matrix, not threaded", 64, {{7, 0}}},
      {"rows not a multiple of four, across items", 256, {{1030, 0}, {3, 0}, {517, 32}}},
      {"quantized, uneven sizes", 512, {{2050, 32}, {9, 16}}},
      {"4-bit beside int8 and half floats", 512, {{1031, 64, 4}, {9, 32, 8}, {517, 0}}},
      {"4-bit, one matrix", 1024, {{2051, 32, 4}}},
      {"one large matrix", 1024, {{1027, 0}}},
  };
  std::mt19937 random(11);
  for (const Case& c : cases) {
    std::vector<float> x(size_t(c.cols));
    std::uniform_real_distribution<float> uniform(-1, 1);
    for (float& v : x) v = uniform(random);
    std::vector<OwnedMatrix> matrices;
    for (const Case::Part& part : c.matrices) matrices.emplace_back(part.rows, c.cols, part.group, random, part.bits);
    std::vector<std::vector<float>> outputs;
    // NaN marks a row as not written: it fails the comparison below, where a zero might pass for a
    // small result.
    for (const OwnedMatrix& m : matrices)
      outputs.emplace_back(size_t(m.matrix.rows), std::numeric_limits<float>::quiet_NaN());
    // The matrices are listed in braces, so each count needs its own call. The last branch expects
    // exactly three; a fourth output would stay NaN and fail.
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
    // The allowance grows with the result, from 1e-4 at 0 to 1e-3 at 9, since kernels may add the
    // products in another order and round differently.
    for (size_t m = 0; m < matrices.size(); ++m) {
      std::vector<float> want = matrices[m].reference(x.data());
      for (size_t r = 0; r < want.size(); ++r)
        ASSERT_NEAR(outputs[m][r], want[r], 1e-4f * (1 + std::fabs(want[r])))
            << c.name << ": matrix " << m << " row " << r;
    }
  }
}

TEST(Ops, GatheredRowsAreTheRowsOfEveryFormat) {
  std::mt19937 random(3);
  const std::pair<int64_t, int> formats[] = {{0, 0}, {32, 8}, {32, 4}, {64, 4}, {6, 4}};
  for (auto [group, bits] : formats) {
    OwnedMatrix table(5, 192, group, random, bits);
    std::vector<float> row(192);
    // Row 3 is an inner row, so a wrong offset into the values or the scales shows. The match is
    // exact because widening a row adds up no products whose order could change the rounding.
    gatherRow(table.matrix, 3, row.data());
    EXPECT_EQ(row, table.row(3)) << "group " << group << " of " << bits << " bits";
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
  // Offsets are in steps relative to the output step: with dilation 2, step 10 reads input steps
  // 6, 8 and 10.
  const std::vector<Case> cases = {
      {"causal, dilation 2", 3, {0, 1, 2}, {-4, -2, 0}, 1},
      {"causal, dilation 9", 7, {0, 1, 2, 3, 4, 5, 6}, {-54, -45, -36, -27, -18, -9, 0}, 1},
      {"transposed phase", 4, {1, 3}, {0, -1}, 2},
  };
  // The padding must reach as far back as the earliest tap: 54 steps for dilation 9, so step 0
  // reads row 6 of x.
  const int64_t out = 29, pad = 60;
  // Half floats, int8, and 4-bit weights whose groups a tap of 40 channels
  // splits (widened value by value) or does not.
  const std::pair<int64_t, int> formats[] = {{0, 0}, {8, 8}, {16, 4}};
  for (int64_t in : {40, 96})  // one block of channels to transpose, or two
    for (auto [group, bits] : formats)
      for (const Case& c : cases)
        for (int64_t steps : {3, 31, 32, 75, 700})
          for (int layout : {0, 1, 2}) {  // time-major, time along the vectors, packed
            // A weight row holds the taps one after another, tap k starting at column k * in.
            OwnedMatrix weights(out, c.kernel * in, group, random, bits);
            std::vector<float> bias(out);
            for (float& v : bias) v = uniform(random);
            std::vector<float> x(size_t((steps + pad) * in));
            for (float& v : x) v = uniform(random);
            const float* x0 = x.data() + pad * in;
            // For the transposed phase a step advances 58 values, two rows of 29, and the product
            // may write only the first of them.
            const int64_t yStride = c.yRowsApart * out;
            std::vector<float> y(size_t(steps * yStride), std::numeric_limits<float>::quiet_NaN());
            if (layout == 2) {
              if (bits != 8) {  // only int8 weights are packed
                EXPECT_FALSE(PackedWeights::packable(weights.matrix, in)) << bits;
                continue;
              }
              PackedWeights packed = PackedWeights::pack(weights.matrix, c.kernel, in);
              convProduct(packed, c.tapWeight, c.tapOffset, x0, in, steps, y.data(), yStride, bias.data());
            } else {
              convProduct(weights.matrix, in, c.tapWeight, c.tapOffset, x0, in, steps, y.data(), yStride, bias.data(),
                          layout == 1);
            }
            for (int64_t o = 0; o < out; ++o) {
              const std::vector<float> row = weights.row(o);
              for (int64_t t = 0; t < steps; ++t) {
                double want = bias[size_t(o)];
                for (size_t k = 0; k < c.tapWeight.size(); ++k)
                  for (int64_t i = 0; i < in; ++i)
                    want += double(row[size_t(c.tapWeight[k] * in + i)]) * x0[(t + c.tapOffset[k]) * in + i];
                ASSERT_NEAR(y[size_t(t * yStride + o)], want, 1e-4 * (1 + std::fabs(want)))
                    << c.name << ", group " << group << " of " << bits << " bits, steps " << steps << ", layout " << layout << ": output " << o
                    << " step " << t;
              }
              // The skipped rows must still hold their NaN, so a write past the 29 outputs of a
              // step is caught.
              if (c.yRowsApart > 1)
                for (int64_t t = 0; t < steps; ++t)
                  ASSERT_TRUE(std::isnan(y[size_t(t * yStride + out + o)]))
                      << c.name << ": the other phase's row written";
            }
          }
}

}  // namespace
