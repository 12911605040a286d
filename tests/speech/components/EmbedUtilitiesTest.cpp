/*
 * Checks the arithmetic and layout handling of the embedding helpers and of logitsRow with small
 * hand-computed arrays. The local halves() turns float literals into half-precision embeddings, so
 * results can be compared exactly. Strided inputs carry filler between the real elements, which
 * makes a reader that ignores strides return wrong values.
 */
#include <cmath>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "speech/components/EmbedUtilities.h"
#include "speech/components/TokenSampling.h"

using namespace speech;
using runtime::ElementType;
using runtime::Float16;
using runtime::MultiArray;
using runtime::toFloat;
using runtime::toHalf;

namespace {

Embedding halves(std::initializer_list<float> values) {
  Embedding result;
  for (float v : values) result.push_back(toHalf(v));
  return result;
}

TEST(EmbedUtilities, SumsRoundOnceFromSinglePrecision) {
  // Added in half precision one at a time, 1 + 2^-11 rounds back to 1 twice;
  // summed in single precision the total is 1 + 2^-10.
  const float tiny = std::ldexp(1.0f, -11);
  std::vector<Embedding> list = {halves({1, 2}), halves({tiny, 0.5f}), halves({tiny, -4})};
  Embedding sum = EmbedUtilities::sumEmbeddings(list);
  // 0x3C01 is the half just above 1, one step of 2^-10. The second channel, 2 + 0.5 - 4 = -1.5, is
  // exact in either precision, so the first channel alone tells the two ways of summing apart.
  EXPECT_EQ(sum, (Embedding{0x3C01, toHalf(-1.5f)}));
  EXPECT_EQ(EmbedUtilities::addEmbeddings(halves({1, 2}), halves({3, -2})), halves({4, 0}));
  EXPECT_TRUE(EmbedUtilities::sumEmbeddings(std::vector<Embedding>{}).empty());
  EXPECT_EQ(EmbedUtilities::zeroEmbed(3), (Embedding{0, 0, 0}));
  EXPECT_THROW(EmbedUtilities::addEmbeddings(halves({1}), halves({1, 2})), std::invalid_argument);
}

TEST(EmbedUtilities, ExtractReadsDimensionOneWithItsStride) {
  // [1, 3, 1, 1] over every third element of a buffer.
  Embedding buffer = halves({1, 9, 9, 2, 9, 9, 3, 9, 9});
  // Channel c sits at index c x 3, so 1, 2 and 3 come from indices 0, 3 and 6; any 9 in the result
  // means the stride was ignored.
  MultiArray strided = MultiArray::wrap(buffer.data(), {1, 3, 1, 1}, ElementType::float16, {9, 3, 1, 1});
  EXPECT_EQ(EmbedUtilities::extractEmbed(strided), halves({1, 2, 3}));

  MultiArray flat({2, 2}, ElementType::float32);
  for (int i = 0; i < 4; ++i) flat.setValue(i, 0.5 * i);
  // A [2, 2] array gives all four elements in row order, converted from single to half precision.
  EXPECT_EQ(EmbedUtilities::extractEmbed(flat), halves({0, 0.5f, 1, 1.5f}));
  EXPECT_THROW(EmbedUtilities::extractEmbed(MultiArray({1}, ElementType::int32)), std::invalid_argument);
}

TEST(EmbedUtilities, BuildsModelInputArrays) {
  std::vector<int32_t> ids = {7, -2};
  MultiArray array = EmbedUtilities::makeInt32Array(ids);
  EXPECT_EQ(array.shape(), (runtime::Shape{2}));
  EXPECT_EQ(array.data<int32_t>()[1], -2);
  MultiArray embed = EmbedUtilities::createEmbedMLArray(halves({1, 2, 3}));
  EXPECT_EQ(embed.shape(), (runtime::Shape{1, 3, 1, 1}));
  EXPECT_EQ(EmbedUtilities::extractEmbed(embed), halves({1, 2, 3}));
}

TEST(LogitsRow, ReadsOneHeadOfAllLogits) {
  MultiArray all({1, 3, 4}, ElementType::float16);
  for (int i = 0; i < 12; ++i) all.setValue(i, i);
  // Each row has 4 logits, so head 1 covers elements 4 to 7; head 3 is one past the last and must
  // throw.
  EXPECT_EQ(logitsRow(all, 1), (std::vector<float>{4, 5, 6, 7}));
  EXPECT_THROW(logitsRow(all, 3), std::out_of_range);

  // Last dimension with stride 2, single precision.
  std::vector<float> buffer = {1, 0, 2, 0, 3, 0};
  MultiArray strided = MultiArray::wrap(buffer.data(), {1, 3}, ElementType::float32, {6, 2});
  EXPECT_EQ(logitsRow(strided, 0), (std::vector<float>{1, 2, 3}));
  EXPECT_EQ(logitsRow(EmbedTensor(halves({0.5f, -1})), 0), (std::vector<float>{0.5f, -1}));
  EXPECT_EQ(typeName(EmbedTensor(halves({1}))), "Array<Float16>");
  EXPECT_EQ(typeName(EmbedTensor(all)), "MultiArray");
}

}  // namespace
