// Every vector kernel set against the scalar reference, on sizes that run
// both the vector loops and their tails.
#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "speech/runtime/Kernels.h"

using namespace speech::runtime;

namespace {

class Kernels : public ::testing::TestWithParam<KernelLevel> {
 protected:
  void SetUp() override {
    if (!kernelLevelSupported(GetParam())) GTEST_SKIP() << "this CPU lacks " << kernelLevelName(GetParam());
  }
  const KernelTable& vector() const { return kernelTable(GetParam()); }
  const KernelTable& scalar() const { return scalarKernelTable(); }

  std::vector<float> randomFloats(size_t count, float low = -1, float high = 1) {
    std::uniform_real_distribution<float> uniform(low, high);
    std::vector<float> values(count);
    for (float& v : values) v = uniform(random_);
    return values;
  }
  std::vector<Float16> randomHalves(size_t count, float spread = 1) {
    std::vector<Float16> values;
    for (float v : randomFloats(count, -spread, spread)) values.push_back(toHalf(v));
    return values;
  }
  std::vector<int8_t> randomBytes(size_t count) {
    std::uniform_int_distribution<int> uniform(-127, 127);
    std::vector<int8_t> values(count);
    for (int8_t& v : values) v = int8_t(uniform(random_));
    return values;
  }

  std::mt19937 random_{7};
};

// Quantized rows, int8 or 4-bit, with their scales, and the kernels of a
// table for their format.
struct QuantizedRows {
  int bits;
  int64_t rows, cols, group;
  std::vector<int8_t> values;  // -127 to 127, or -8 to 7
  std::vector<uint8_t> packed;  // 4-bit: two values a byte
  std::vector<Float16> scales;

  QuantizedRows(int bits, int64_t rows, int64_t cols, int64_t group, std::mt19937& random)
      : bits(bits), rows(rows), cols(cols), group(group) {
    std::uniform_int_distribution<int> level(bits == 8 ? -127 : -8, bits == 8 ? 127 : 7);
    for (int64_t i = 0; i < rows * cols; ++i) values.push_back(int8_t(level(random)));
    std::uniform_real_distribution<float> scale(-0.01f, 0.01f);
    for (int64_t i = 0; i < rows * cols / group; ++i) scales.push_back(toHalf(scale(random)));
    if (bits == 4) {
      packed.resize(values.size() / 2);
      packInt4(values.data(), int64_t(values.size()), group, packed.data());
    }
  }
  std::string name() const { return "Q" + std::to_string(bits) + " group " + std::to_string(group); }
  int64_t rowBytes() const { return bits == 8 ? cols : cols / 2; }

  // Int8 rows take x quantized by the same table, each vector at its stride.
  struct Quantized {
    std::vector<int16_t> values;
    std::vector<float> scales;
  };
  Quantized quantize(const KernelTable& k, const float* x, int64_t xStride, int64_t steps) const {
    Quantized q{std::vector<int16_t>(size_t(steps * xStride)), std::vector<float>(size_t(steps * (cols / group)))};
    for (int64_t t = 0; t < steps; ++t)
      k.quantizeActivations(x + t * xStride, cols, group, q.values.data() + t * xStride,
                            q.scales.data() + t * (cols / group));
    return q;
  }
  void matvec(const KernelTable& k, const float* x, float* y) const {
    if (bits == 8) {
      const Quantized q = quantize(k, x, cols, 1);
      return k.matvecQ8(values.data(), cols, scales.data(), cols / group, group, rows, cols, q.values.data(),
                        q.scales.data(), y);
    }
    k.matvecQ4(packed.data(), rowBytes(), scales.data(), cols / group, group, rows, cols, x, y);
  }
  void matmat(const KernelTable& k, const float* x, int64_t xStride, int64_t steps, float* y, int64_t yStride) const {
    if (bits == 8) {
      const Quantized q = quantize(k, x, xStride, steps);
      return k.matmatQ8(values.data(), cols, scales.data(), cols / group, group, rows, cols, q.values.data(), xStride,
                        q.scales.data(), cols / group, steps, y, yStride);
    }
    k.matmatQ4(packed.data(), rowBytes(), scales.data(), cols / group, group, rows, cols, x, xStride, steps, y,
               yStride);
  }
  void widen(const KernelTable& k, int64_t row, float* out) const {
    const Float16* rowScales = scales.data() + row * (cols / group);
    if (bits == 8) return k.widenQ8(values.data() + row * cols, rowScales, group, cols, out);
    k.widenQ4(packed.data() + row * rowBytes(), rowScales, group, cols, out);
  }
  // The products from the values themselves, in double precision.
  std::vector<float> exact(const float* x) const {
    std::vector<float> y;
    for (int64_t r = 0; r < rows; ++r) {
      double sum = 0;
      for (int64_t i = 0; i < cols; ++i)
        sum += double(values[size_t(r * cols + i)]) * toFloat(scales[size_t((r * cols + i) / group)]) * x[i];
      y.push_back(float(sum));
    }
    return y;
  }
};

// Agreement to `relative` of the largest magnitude of the reference.
void expectClose(const std::vector<float>& got, const std::vector<float>& want, float relative, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  float scale = 0;
  for (float v : want) scale = std::max(scale, std::fabs(v));
  for (size_t i = 0; i < got.size(); ++i)
    ASSERT_NEAR(got[i], want[i], relative * std::max(scale, 1e-3f)) << what << " at " << i;
}

TEST_P(Kernels, ConversionsAreExact) {
  for (size_t count : {size_t(1), size_t(37), size_t(256)}) {
    std::vector<float> values = randomFloats(count, -70000, 70000);
    values[0] = std::ldexp(1.0f, -20);  // a half subnormal
    std::vector<Float16> a(count), b(count);
    vector().floatToHalf(values.data(), a.data(), int64_t(count));
    scalar().floatToHalf(values.data(), b.data(), int64_t(count));
    EXPECT_EQ(a, b) << count;
    std::vector<float> wa(count), wb(count);
    vector().halfToFloat(a.data(), wa.data(), int64_t(count));
    scalar().halfToFloat(a.data(), wb.data(), int64_t(count));
    EXPECT_EQ(wa, wb) << count;
  }
}

TEST_P(Kernels, MatrixVectorProducts) {
  const int64_t rows = 7, cols = 96;
  std::vector<float> x = randomFloats(cols);
  std::vector<Float16> halves = randomHalves(size_t(rows * cols));
  std::vector<float> a(rows), b(rows);
  vector().matvecF16(halves.data(), cols, rows, cols, x.data(), a.data());
  scalar().matvecF16(halves.data(), cols, rows, cols, x.data(), b.data());
  expectClose(a, b, 1e-5f, "matvecF16");
  // Odd widths take the tails.
  vector().matvecF16(halves.data(), cols, rows, 37, x.data(), a.data());
  scalar().matvecF16(halves.data(), cols, rows, 37, x.data(), b.data());
  expectClose(a, b, 1e-5f, "matvecF16 tail");

  // Groups of one and two vectors, more, and groups the vectors do not
  // divide (the scalar kernel's).
  const std::pair<int, int64_t> formats[] = {{8, 16}, {8, 32}, {8, 24}, {4, 32}, {4, 48}, {4, 96}, {4, 16}, {4, 24}};
  for (auto [bits, group] : formats) {
    QuantizedRows q(bits, rows, cols, group, random_);
    q.matvec(vector(), x.data(), a.data());
    q.matvec(scalar(), x.data(), b.data());
    expectClose(a, b, 1e-5f, "matvec " + q.name());
    for (int64_t r : {int64_t(0), rows - 1}) {
      std::vector<float> wa(cols), wb(cols);
      q.widen(vector(), r, wa.data());
      q.widen(scalar(), r, wb.data());
      EXPECT_EQ(wa, wb) << "widen " << q.name() << " row " << r;
    }
  }
}

// The scalar kernels read the formats as Kernels.h lays them out: their
// products agree with the values the rows were made from.
TEST(ScalarKernels, QuantizedRowsHoldTheirValues) {
  std::mt19937 random(5);
  std::uniform_real_distribution<float> uniform(-1, 1);
  for (auto [bits, group] : {std::pair{8, 32}, std::pair{4, 32}, std::pair{4, 64}, std::pair{4, 6}}) {
    QuantizedRows q(bits, 5, 192, group, random);
    std::vector<float> x(size_t(q.cols)), y(size_t(q.rows));
    for (float& v : x) v = uniform(random);
    q.matvec(scalarKernelTable(), x.data(), y.data());
    if (bits == 8) {  // int8 rows meet x as its 16-bit values stand for it
      const QuantizedRows::Quantized xq = q.quantize(scalarKernelTable(), x.data(), q.cols, 1);
      for (int64_t i = 0; i < q.cols; ++i) x[size_t(i)] = float(xq.values[size_t(i)]) * xq.scales[size_t(i / group)];
    }
    expectClose(y, q.exact(x.data()), 1e-5f, q.name());
    if (bits != 4) continue;
    for (int64_t i = 0; i < q.rows * q.cols; ++i)
      ASSERT_EQ(int4At(q.packed.data(), i, group), q.values[size_t(i)]) << q.name() << " value " << i;
    std::vector<float> row(size_t(q.cols));
    q.widen(scalarKernelTable(), 2, row.data());
    for (int64_t i = 0; i < q.cols; ++i)
      ASSERT_EQ(row[size_t(i)], float(q.values[size_t(2 * q.cols + i)]) * toFloat(q.scales[size_t((2 * q.cols + i) / group)]))
          << q.name() << " widened value " << i;
  }
}

// Activations rounded to 16 bits: every table gives the scalar one's bits;
// each value within about half a step (its group's scale), the largest magnitude
// at 32767; a group of zeros, and one too small to scale, all zeros.
TEST_P(Kernels, ActivationsQuantizeToTheSameBitsInEveryTable) {
  for (int64_t group : {16, 32, 64, 24}) {
    const int64_t count = 6 * group;
    std::vector<float> x = randomFloats(size_t(count), -3, 3);
    for (int64_t i = 0; i < group; ++i) x[size_t(2 * group + i)] = 0;
    for (int64_t i = 0; i < group; ++i) x[size_t(3 * group + i)] = i % 2 ? 1e-35f : -1e-36f;
    for (int64_t i = 0; i < group; ++i) x[size_t(4 * group + i)] *= 1e4f;  // groups scale on their own
    x[size_t(5 * group + 3)] = -500;
    std::vector<int16_t> a(static_cast<size_t>(count)), b(static_cast<size_t>(count));
    std::vector<float> sa(static_cast<size_t>(count / group)), sb(static_cast<size_t>(count / group));
    vector().quantizeActivations(x.data(), count, group, a.data(), sa.data());
    scalar().quantizeActivations(x.data(), count, group, b.data(), sb.data());
    const std::string what = "group " + std::to_string(group);
    ASSERT_EQ(a, b) << what;
    ASSERT_EQ(sa, sb) << what;
    for (int64_t g = 0; g < count / group; ++g) {
      float largest = 0;
      for (int64_t i = g * group; i < (g + 1) * group; ++i) largest = std::max(largest, std::fabs(x[size_t(i)]));
      int largestLevel = 0;
      for (int64_t i = g * group; i < (g + 1) * group; ++i) {
        largestLevel = std::max(largestLevel, std::abs(int(b[size_t(i)])));
        if (g == 3) continue;  // too small to scale: zeros
        ASSERT_LE(std::fabs(float(b[size_t(i)]) * sb[size_t(g)] - x[size_t(i)]), 0.51f * sb[size_t(g)])
            << what << " value " << i;
      }
      EXPECT_EQ(largestLevel, g == 2 || g == 3 ? 0 : 32767) << what << " group " << g;
      if (g == 2 || g == 3) EXPECT_EQ(sb[size_t(g)], 0.0f) << what;
    }
    EXPECT_EQ(b[size_t(5 * group + 3)], -32767) << what;
  }
  // Input no model should give, taken alike by every table: a NaN is passed
  // over in the group's scale and counts as -32767, an infinity leaves its
  // group without a finite scale.
  for (int64_t group : {16, 32}) {
    std::vector<float> x = randomFloats(size_t(2 * group));
    x[1] = std::numeric_limits<float>::quiet_NaN();
    x[size_t(group) + 2] = std::numeric_limits<float>::infinity();
    std::vector<int16_t> a(static_cast<size_t>(2 * group)), b(static_cast<size_t>(2 * group));
    std::vector<float> sa(2), sb(2);
    vector().quantizeActivations(x.data(), 2 * group, group, a.data(), sa.data());
    scalar().quantizeActivations(x.data(), 2 * group, group, b.data(), sb.data());
    EXPECT_EQ(a, b) << "group " << group;
    EXPECT_EQ(sa[0], sb[0]) << "group " << group;
    EXPECT_TRUE(std::isfinite(sb[0]) && sb[0] > 0) << "group " << group;
    EXPECT_EQ(b[1], -32767) << "group " << group;
    EXPECT_FALSE(std::isfinite(sa[1]) || std::isfinite(sb[1])) << "group " << group;
  }
}

// The products over several vectors give every vector exactly the bits of
// the same table's matrix-vector product (a batched prompt must match the
// positions run one by one), over full tiles of vectors and the rest, row
// tails, groups the vectors do not divide, and strided inputs and outputs.
TEST_P(Kernels, MatrixProductsOverSeveralVectorsMatchTheirMatrixVectorProducts) {
  struct Case {
    int64_t rows, cols, steps, group;
    int bits;  // of the quantized rows; none for half floats (group 0)
  };
  const Case cases[] = {{7, 96, 1, 16, 8},          {9, 96, 5, 32, 8},   {6, 96, 13, 24, 8},
                        {5, 37 * 64, 25, 64, 8},    {3, 37, 14, 0, 0},   {2, 1100 * 16, 3, 16, 8},
                        {7, 96, 1, 32, 4},          {9, 128, 5, 32, 4},  {11, 4 * 64, 19, 64, 4},
                        {5, 37 * 64, 25, 64, 4},    {6, 96, 13, 24, 4},  {2, 1100 * 64, 3, 64, 4}};
  for (const Case& c : cases) {
    const std::string what = std::to_string(c.rows) + "x" + std::to_string(c.cols) + " over " +
                             std::to_string(c.steps) + " group " + std::to_string(c.group) + " bits " +
                             std::to_string(c.bits);
    const int64_t xStride = c.cols + 5, yStride = c.rows + 3;
    std::vector<float> x = randomFloats(size_t(c.steps * xStride));
    std::vector<float> got(size_t(c.steps * yStride), -7.0f), one(size_t(c.rows)), reference(size_t(c.rows));
    std::vector<Float16> halves = randomHalves(size_t(c.rows * c.cols));
    const QuantizedRows q(c.bits ? c.bits : 8, c.rows, c.cols, c.group ? c.group : 1, random_);
    if (c.group == 0) {
      vector().matmatF16(halves.data(), c.cols, c.rows, c.cols, x.data(), xStride, c.steps, got.data(), yStride);
    } else {
      q.matmat(vector(), x.data(), xStride, c.steps, got.data(), yStride);
    }
    for (int64_t t = 0; t < c.steps; ++t) {
      const float* xt = x.data() + t * xStride;
      if (c.group == 0) {
        vector().matvecF16(halves.data(), c.cols, c.rows, c.cols, xt, one.data());
        scalar().matvecF16(halves.data(), c.cols, c.rows, c.cols, xt, reference.data());
      } else {
        q.matvec(vector(), xt, one.data());
        q.matvec(scalar(), xt, reference.data());
      }
      std::vector<float> step(got.begin() + t * yStride, got.begin() + t * yStride + c.rows);
      EXPECT_EQ(step, one) << what << ", vector " << t;
      expectClose(step, reference, 1e-5f, what + " against the scalar product");
      for (int64_t r = c.rows; r < yStride && t + 1 < c.steps; ++r)
        EXPECT_EQ(got[size_t(t * yStride + r)], -7.0f) << what << ": wrote past the rows of vector " << t;
    }
  }
}

// Long rows cross the chunks in which the scales of a block of rows are
// widened, and enough rows run the blocks that prefetch further rows.
TEST_P(Kernels, MatrixVectorProductsOverLongRows) {
  const int64_t rows = 41, cols = 32 * 70;
  std::vector<float> x = randomFloats(cols);
  std::vector<float> a(rows), b(rows);
  std::vector<Float16> halves = randomHalves(size_t(rows * cols));
  vector().matvecF16(halves.data(), cols, rows, cols, x.data(), a.data());
  scalar().matvecF16(halves.data(), cols, rows, cols, x.data(), b.data());
  expectClose(a, b, 1e-5f, "matvecF16");
  for (auto [bits, group] : {std::pair{8, 16}, std::pair{8, 32}, std::pair{8, 64}, std::pair{4, 32}, std::pair{4, 64}}) {
    QuantizedRows q(bits, rows, cols, group, random_);
    q.matvec(vector(), x.data(), a.data());
    q.matvec(scalar(), x.data(), b.data());
    expectClose(a, b, 1e-5f, "matvec " + q.name());
  }
}

TEST_P(Kernels, ConvolutionShapedProducts) {
  for (int64_t in : {37, 64}) {
    const int64_t rows = 7, taps = 3, steps = 6, xStride = in + 5, pad = 2;
    std::vector<float> panel = randomFloats(size_t(rows * taps * in));
    std::vector<float> x = randomFloats(size_t((steps + pad) * xStride));
    std::vector<int32_t> tapWeight = {0, 2, 1};
    std::vector<int64_t> tapOffset = {-2, 0, -1};
    std::vector<float> a(size_t(steps * rows)), b(size_t(steps * rows));
    const float* x0 = x.data() + pad * xStride;
    vector().panelGemm(panel.data(), taps * in, rows, in, tapWeight.data(), tapOffset.data(), 3, x0, xStride, steps,
                       a.data(), rows);
    scalar().panelGemm(panel.data(), taps * in, rows, in, tapWeight.data(), tapOffset.data(), 3, x0, xStride, steps,
                       b.data(), rows);
    expectClose(a, b, 1e-5f, "panelGemm in " + std::to_string(in));
  }
}

// Time along the vectors: row counts and step counts that leave partial
// register tiles and a partial last vector, taps reaching back and ahead.
TEST_P(Kernels, ConvolutionProductsWithTimeAlongVectors) {
  const std::vector<int64_t> tapOffset = {-3, 0, 1};
  const int taps = 3;
  for (int64_t rows : {1, 7, 13})
    for (int64_t steps : {5, 37, 61, 70, 124})
      for (int64_t in : {37, 64}) {
        const int64_t xtStride = (steps + 4 + 2 * GEMM_STEP_SLACK) / GEMM_STEP_SLACK * GEMM_STEP_SLACK;
        const int64_t ytStride = (steps + GEMM_STEP_SLACK - 1) / GEMM_STEP_SLACK * GEMM_STEP_SLACK;
        std::vector<float> panel = randomFloats(size_t(rows * taps * in));
        std::vector<float> xt = randomFloats(size_t(in * xtStride));
        std::vector<float> a(size_t(rows * ytStride)), b(size_t(rows * ytStride));
        const float* x0 = xt.data() + 3;
        vector().panelGemmTime(panel.data(), taps * in, rows, in, tapOffset.data(), taps, x0, xtStride, steps,
                               a.data(), ytStride);
        scalar().panelGemmTime(panel.data(), taps * in, rows, in, tapOffset.data(), taps, x0, xtStride, steps,
                               b.data(), ytStride);
        std::vector<float> got, want;
        for (int64_t r = 0; r < rows; ++r)
          for (int64_t t = 0; t < steps; ++t) {
            got.push_back(a[size_t(r * ytStride + t)]);
            want.push_back(b[size_t(r * ytStride + t)]);
          }
        expectClose(got, want, 1e-5f,
                    "rows " + std::to_string(rows) + " steps " + std::to_string(steps) + " in " + std::to_string(in));
      }
}

// Bfloat16 pairs: a full panel and a partial one, step counts that leave a
// partial register tile, taps used out of order and reaching back. The sums
// in floats of exact bfloat16 products agree closely whatever the order; the
// rounding itself is checked on values whose pairs are known.
TEST_P(Kernels, ConvolutionProductsOverBfloat16Pairs) {
  const std::vector<int32_t> tapWeight = {2, 0, 1};
  const std::vector<int64_t> tapOffset = {-3, 0, -1};
  const int taps = 3;
  const int64_t pad = 3;
  auto randomPairs = [&](size_t count) {
    std::vector<float> values = randomFloats(2 * count);
    std::vector<uint32_t> packed(count);
    for (size_t i = 0; i < count; ++i) packed[i] = bf16Pair(values[2 * i], values[2 * i + 1]);
    return packed;
  };
  for (int64_t rows : {PAIR_ROWS, int64_t(13)})
    for (int64_t steps : {1, 5, 12, 13, 37})
      for (int64_t pairs : {19, 32}) {
        const int64_t xStride = pairs + 2, yStride = PAIR_ROWS + 3;
        std::vector<uint32_t> panel = randomPairs(size_t(taps * pairs * PAIR_ROWS));
        std::vector<uint32_t> x = randomPairs(size_t((steps + pad) * xStride));
        std::vector<float> a(size_t(steps * yStride), -7.0f), b(size_t(steps * yStride), -7.0f);
        const uint32_t* x0 = x.data() + pad * xStride;
        vector().pairGemm(panel.data(), rows, pairs, tapWeight.data(), tapOffset.data(), taps, x0, xStride, steps,
                          a.data(), yStride);
        scalar().pairGemm(panel.data(), rows, pairs, tapWeight.data(), tapOffset.data(), taps, x0, xStride, steps,
                          b.data(), yStride);
        const std::string what =
            "rows " + std::to_string(rows) + " steps " + std::to_string(steps) + " pairs " + std::to_string(pairs);
        expectClose(a, b, 1e-5f, what);
        for (int64_t t = 0; t < steps; ++t)
          for (int64_t r = rows; r < yStride; ++r) ASSERT_EQ(a[size_t(t * yStride + r)], -7.0f) << what;
      }
  // Rounding to the nearest, ties to even: 1 + 2^-8 to 1, 1 + 3 x 2^-8 to
  // 1 + 2^-6; and one pair of one weight, both halves multiplied.
  EXPECT_EQ(bf16Low(bf16Pair(1.0f + 1.0f / 256.0f, 0)), 1.0f);
  EXPECT_EQ(bf16High(bf16Pair(0, 1.0f + 3.0f / 256.0f)), 1.0f + 1.0f / 64.0f);
  std::vector<uint32_t> one(static_cast<size_t>(PAIR_ROWS), bf16Pair(2.0f, -3.0f));
  const uint32_t input = bf16Pair(0.5f, 4.0f);
  const int32_t tap = 0;
  const int64_t offset = 0;
  float y = 0;
  vector().pairGemm(one.data(), 1, 1, &tap, &offset, 1, &input, 1, 1, &y, 1);
  EXPECT_EQ(y, 2.0f * 0.5f - 3.0f * 4.0f);
}

// Packed int8 weights: a full panel and a partial one, step counts that
// leave a partial register tile, two group sizes, taps reaching back.
TEST_P(Kernels, ConvolutionProductsOverPackedWeights) {
  const std::vector<int32_t> tapWeight = {2, 0};
  const std::vector<int64_t> tapOffset = {0, -2};
  const int64_t in = 64, kernel = 3, pad = 2;
  for (int64_t rows : {PACKED_ROWS, int64_t(13)})
    for (int64_t steps : {1, 5, 10, 13})
      for (int64_t group : {16, 32}) {
        std::vector<int8_t> packed = randomBytes(size_t(kernel * in * PACKED_ROWS));
        std::vector<float> scales = randomFloats(size_t(kernel * in / group * PACKED_ROWS), 0.001f, 0.02f);
        std::vector<float> x = randomFloats(size_t((steps + pad) * in));
        const float* x0 = x.data() + pad * in;
        const int64_t yStride = PACKED_ROWS + 3;
        std::vector<float> a(size_t(steps * yStride), -7.0f), b(size_t(steps * yStride), -7.0f);
        vector().packedGemmQ8(packed.data(), scales.data(), group, rows, in, tapWeight.data(), tapOffset.data(), 2, x0,
                              in, steps, a.data(), yStride);
        scalar().packedGemmQ8(packed.data(), scales.data(), group, rows, in, tapWeight.data(), tapOffset.data(), 2, x0,
                              in, steps, b.data(), yStride);
        expectClose(a, b, 1e-5f,
                    "rows " + std::to_string(rows) + " steps " + std::to_string(steps) + " group " + std::to_string(group));
        for (int64_t t = 0; t < steps; ++t)
          for (int64_t r = rows; r < yStride; ++r)
            ASSERT_EQ(a[size_t(t * yStride + r)], -7.0f) << "written past the panel's rows at step " << t;
      }
}

// Position counts shorter than a vector, with a partial last vector, and
// filling the rows to their end; positions past the count hold NaN, which
// must not reach the results, and no score past the count is written.
TEST_P(Kernels, AttentionOverHalfRows) {
  const int64_t dims = 20;
  std::vector<float> q = randomFloats(dims);
  for (auto [count, pitch] :
       {std::pair<int64_t, int64_t>{70, 80}, {70, 100}, {5, 9}, {5, 64}, {1, 1}, {16, 16}, {37, 37}}) {
    const std::string what = "count " + std::to_string(count) + " pitch " + std::to_string(pitch);
    std::vector<Float16> rows = randomHalves(size_t(dims * pitch));
    for (int64_t d = 0; d < dims; ++d)
      for (int64_t t = count; t < pitch; ++t) rows[size_t(d * pitch + t)] = Float16(0x7e00);
    std::vector<float> p = randomFloats(size_t(count), 0, 1);
    std::vector<float> a(static_cast<size_t>(count) + 1, -7.0f), b(static_cast<size_t>(count));
    vector().attentionScores(rows.data(), pitch, dims, q.data(), count, a.data());
    scalar().attentionScores(rows.data(), pitch, dims, q.data(), count, b.data());
    EXPECT_EQ(a.back(), -7.0f) << what << ": wrote past the scores";
    a.pop_back();
    expectClose(a, b, 1e-5f, "attentionScores " + what);
    std::vector<float> va(dims), vb(dims);
    vector().attentionValues(rows.data(), pitch, dims, p.data(), count, va.data());
    scalar().attentionValues(rows.data(), pitch, dims, p.data(), count, vb.data());
    expectClose(va, vb, 1e-5f, "attentionValues " + what);
  }
  const int64_t count = 70;
  std::vector<float> p = randomFloats(count, 0, 1);
  EXPECT_NEAR(vector().dot(q.data(), p.data(), dims), scalar().dot(q.data(), p.data(), dims), 1e-5f);
  std::vector<float> ya = p, yb = p;
  vector().axpy(0.5f, q.data(), ya.data(), dims);
  scalar().axpy(0.5f, q.data(), yb.data(), dims);
  expectClose(ya, yb, 1e-6f, "axpy");
}

TEST_P(Kernels, ElementWiseFunctions) {
  const int64_t n = 53;
  std::vector<float> x = randomFloats(n, -12, 12), w = randomFloats(n), bias = randomFloats(n);
  x[0] = 0;
  x[1] = -40;
  x[2] = 30;
  auto both = [&](auto call, const std::string& what, float relative) {
    std::vector<float> a = x, b = x;
    call(vector(), a);
    call(scalar(), b);
    expectClose(a, b, relative, what);
  };
  both([&](const KernelTable& k, std::vector<float>& v) { k.rmsNorm(v.data(), w.data(), n, 1e-6f, v.data()); },
       "rmsNorm", 2e-6f);
  both([&](const KernelTable& k, std::vector<float>& v) {
    k.layerNorm(v.data(), w.data(), bias.data(), n, 1e-6f, v.data());
  }, "layerNorm", 2e-6f);
  both([&](const KernelTable& k, std::vector<float>& v) { k.silu(v.data(), n); }, "silu", 2e-6f);
  both([&](const KernelTable& k, std::vector<float>& v) { k.gelu(v.data(), n); }, "gelu", 2e-6f);
  both([&](const KernelTable& k, std::vector<float>& v) { k.swiglu(v.data(), w.data(), n); }, "swiglu", 2e-6f);
  std::vector<float> alpha = randomFloats(n, 0.5f, 3), inverseBeta = randomFloats(n, 0.5f, 2);
  both([&](const KernelTable& k, std::vector<float>& v) {
    k.snakeBeta(v.data(), 1, n, n, alpha.data(), inverseBeta.data(), v.data());
  }, "snakeBeta", 2e-6f);
  both([&](const KernelTable& k, std::vector<float>& v) {
    v[3] = -std::numeric_limits<float>::infinity();
    float sum = k.expAndSum(v.data(), n, 30);
    v.push_back(sum);
  }, "expAndSum", 2e-6f);
}

INSTANTIATE_TEST_SUITE_P(VectorSets, Kernels, ::testing::Values(KernelLevel::avx2, KernelLevel::avx512),
                         [](const auto& info) { return std::string(kernelLevelName(info.param)); });

}  // namespace
