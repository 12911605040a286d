/*
 * Checks the number conversion and the array type that the models' inputs and outputs rest on. The
 * first tests compare half floats as bit patterns, at chosen rounding borders and then over all
 * 65536 values. The others check how an array lays out its memory, when two arrays share it, and
 * how a view with gaps between its rows is copied, filled and cleared without touching the gaps.
 */
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "speech/runtime/MultiArray.h"
#include "speech/runtime/RuntimeError.h"

using namespace speech::runtime;

namespace {

// memcpy reinterprets the bits without breaking the aliasing rules that a pointer cast would
// break.
float bitsToFloat(uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, 4);
  return value;
}

TEST(Float16, KnownValues) {
  struct Case {
    float value;
    Float16 bits;
  };
  // Above 65504 the next step would be 65536, so 65520 is the midpoint: 65519 rounds down and the
  // tie goes to infinity. In the last row the value lies midway between 0x3C01 and 0x3C02, and the
  // even pattern wins.
  const Case cases[] = {
      {0.0f, 0x0000},
      {-0.0f, 0x8000},
      {1.0f, 0x3C00},
      {-2.5f, 0xC100},
      {-10000.0f, 0xF0E2},
      {65504.0f, 0x7BFF},                       // largest finite
      {65519.0f, 0x7BFF},                       // rounds down
      {65520.0f, 0x7C00},                       // rounds to infinity
      {std::numeric_limits<float>::infinity(), 0x7C00},
      {std::ldexp(1.0f, -14), 0x0400},          // smallest normal
      {std::ldexp(1.0f, -24), 0x0001},          // smallest subnormal
      {std::ldexp(1.0f, -25), 0x0000},          // half way to it: ties to even (zero)
      {std::ldexp(1.5f, -25), 0x0001},
      {1.0f + std::ldexp(1.0f, -11), 0x3C00},   // tie between 1 and the next half: even
      {1.0f + 3 * std::ldexp(1.0f, -11), 0x3C02},  // tie: rounds up to even
  };
  for (const Case& c : cases) {
    EXPECT_EQ(toHalf(c.value), c.bits) << c.value;
  }
  // Halves near 10000 are 8 apart and 10000 is a multiple of 8, so the mask value -10000 is exact.
  EXPECT_EQ(toFloat(0xF0E2), -10000.0f);
  EXPECT_EQ(toFloat(0x0001), std::ldexp(1.0f, -24));
  EXPECT_TRUE(std::isnan(toFloat(toHalf(bitsToFloat(0x7FC00000)))));
}

TEST(Float16, EveryHalfSurvivesARoundTrip) {
  std::vector<Float16> halves(65536);
  for (uint32_t i = 0; i < 65536; ++i) halves[i] = Float16(i);
  std::vector<float> floats(halves.size());
  halfToFloat(halves.data(), floats.data(), halves.size());
  std::vector<Float16> back(halves.size());
  floatToHalf(floats.data(), back.data(), floats.size());
  for (uint32_t i = 0; i < 65536; ++i) {
    // An exponent of all ones means infinity when the low ten bits are zero and NaN otherwise, so
    // 0x7C00 still takes the exact branch.
    bool nan = ((i >> 10) & 0x1F) == 0x1F && (i & 0x3FF);
    if (nan) {
      EXPECT_TRUE(std::isnan(floats[i]));
      // A NaN may come back with other low bits, so just its exponent is checked.
      EXPECT_EQ(back[i] & 0x7C00, 0x7C00);
    } else {
      // The bulk conversion must agree with the one for single values.
      ASSERT_EQ(floats[i], toFloat(Float16(i))) << i;
      ASSERT_EQ(back[i], Float16(i)) << i;
    }
  }
}

TEST(MultiArray, NewArraysAreContiguousAndZero) {
  MultiArray array({1, 3, 1, 4}, ElementType::float16);
  EXPECT_EQ(array.count(), 12);
  // Strides count elements and build up from the last dimension: 1, then 1 * 4 = 4, then 4 * 1 =
  // 4, then 4 * 3 = 12.
  EXPECT_EQ(array.strides(), (Shape{12, 4, 4, 1}));
  EXPECT_TRUE(array.isContiguous());
  EXPECT_EQ(reinterpret_cast<uintptr_t>(array.dataPointer()) % 64, 0u);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(array.data<Float16>()[i], 0);
  // Typed access must name the array's own element type.
  EXPECT_THROW(array.data<float>(), RuntimeError);
  EXPECT_THROW(MultiArray({2, -1}, ElementType::int32), RuntimeError);
  EXPECT_EQ(MultiArray().count(), 0);
}

TEST(MultiArray, CopiesShareMemoryUntilCopied) {
  MultiArray a({4}, ElementType::int32);
  MultiArray shared = a;
  MultiArray separate = a.copy();
  a.setValue(2, 7);
  EXPECT_EQ(shared.value(2), 7);
  EXPECT_EQ(separate.value(2), 0);
}

TEST(MultiArray, StridedViewsCopyInLogicalOrder) {
  // A 2 x 3 view of a 2 x 4 buffer (row pitch 4).
  std::vector<float> buffer = {1, 2, 3, -1, 4, 5, 6, -1};
  // The view works directly on the buffer, which must outlive it. With a row stride of 4, the
  // second row starts at element 4 and skips the -1 at element 3.
  MultiArray view = MultiArray::wrap(buffer.data(), {2, 3}, ElementType::float32, {4, 1});
  EXPECT_FALSE(view.isContiguous());
  MultiArray packed = view.copy();
  EXPECT_TRUE(packed.isContiguous());
  for (int i = 0; i < 6; ++i) EXPECT_EQ(packed.data<float>()[i], float(i + 1));

  MultiArray source({2, 3}, ElementType::float32);
  for (int i = 0; i < 6; ++i) source.setValue(i, 10 + i);
  view.copyFrom(source);
  // The -1 values show that the copy wrote the rows and left the gaps alone.
  EXPECT_EQ(buffer, (std::vector<float>{10, 11, 12, -1, 13, 14, 15, -1}));
  view.zero();
  EXPECT_EQ(buffer, (std::vector<float>{0, 0, 0, -1, 0, 0, 0, -1}));
  // Both shapes hold six values, but an equal count is not enough: the shapes must match.
  EXPECT_THROW(view.copyFrom(MultiArray({3, 2}, ElementType::float32)), RuntimeError);
}

TEST(MultiArray, SizeOneDimensionsMayHaveAnyStride) {
  std::vector<Float16> buffer(8);
  // The index in a dimension of size 1 is always 0, so its stride never moves the address, and the
  // odd strides here do not break contiguity.
  MultiArray view = MultiArray::wrap(buffer.data(), {1, 8, 1, 1}, ElementType::float16, {999, 1, 5, 3});
  EXPECT_TRUE(view.isContiguous());
}

}  // namespace
