/*
 * Moves values between the models' multi-arrays and plain vectors, adds embeddings, and extracts
 * one row of logits as floats. Arrays that come from a model are read through their strides,
 * because neighbouring values need not be adjacent in memory. Arrays built here are filled with a
 * single copy. The functions share no state, and bad element types, widths or rows are reported by
 * exceptions before values are read.
 */
#include "speech/components/EmbedUtilities.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include "speech/components/TokenSampling.h"

namespace speech::EmbedUtilities {

using runtime::ElementType;
using runtime::Float16;
using runtime::MultiArray;

// A negative dim gives an empty embedding instead of wrapping to a huge size_t.
Embedding zeroEmbed(int64_t dim) { return Embedding(size_t(dim > 0 ? dim : 0), Float16(0)); }

Embedding addEmbeddings(const Embedding& a, const Embedding& b) {
  const Embedding pair[] = {a, b};
  return sumEmbeddings(pair);
}

Embedding sumEmbeddings(std::span<const Embedding> embeddings) {
  if (embeddings.empty()) return {};
  size_t width = embeddings[0].size();
  // The running sum stays in single precision because halves lose small terms: 2048 + 1 + 1 added
  // in halves sticks at 2048, where the step is 2, while this gives 2050.
  std::vector<float> sum(width, 0.0f), widened(width);
  for (const Embedding& embedding : embeddings) {
    // Must precede the conversion, which writes width values into a buffer of exactly that size.
    if (embedding.size() != width)
      throw std::invalid_argument("embeddings of different widths: " + std::to_string(width) + " and " +
                                  std::to_string(embedding.size()));
    runtime::halfToFloat(embedding.data(), widened.data(), width);
    for (size_t i = 0; i < width; ++i) sum[i] += widened[i];
  }
  Embedding result(width);
  runtime::floatToHalf(sum.data(), result.data(), width);
  return result;
}

Embedding extractEmbed(const MultiArray& array) {
  if (array.elementType() == ElementType::int32) throw std::invalid_argument("an integer array is not an embedding");
  MultiArray values = array;
  int64_t count = 0;
  int64_t stride = 1;
  // Rank 4 is taken as channels along dimension 1, at index 0 of the others: shape [1, 1024, 1, 1]
  // with stride 32 there puts value i at offset i * 32. Any other rank is made contiguous first,
  // so stride stays 1 and all elements are taken.
  if (array.shape().size() == 4) {
    count = array.shape()[1];
    stride = array.strides()[1];
  } else {
    if (!array.isContiguous()) values = array.copy();
    count = values.count();
  }
  Embedding result(size_t(count > 0 ? count : 0));
  if (values.elementType() == ElementType::float16) {
    const Float16* data = values.data<Float16>();
    if (stride == 1) {
      std::memcpy(result.data(), data, result.size() * sizeof(Float16));
    } else {
      for (int64_t i = 0; i < count; ++i) result[size_t(i)] = data[i * stride];
    }
  } else {
    const float* data = values.data<float>();
    for (int64_t i = 0; i < count; ++i) result[size_t(i)] = runtime::toHalf(data[i * stride]);
  }
  return result;
}

MultiArray makeInt32Array(std::span<const int32_t> ids) {
  MultiArray array({int64_t(ids.size())}, ElementType::int32);
  // An empty span may have a null pointer, which memcpy must not be given even for zero bytes.
  if (!ids.empty()) std::memcpy(array.data<int32_t>(), ids.data(), ids.size() * sizeof(int32_t));
  return array;
}

MultiArray createEmbedMLArray(const Embedding& embedding) {
  MultiArray array({1, int64_t(embedding.size()), 1, 1}, ElementType::float16);
  if (!embedding.empty()) std::memcpy(array.data<Float16>(), embedding.data(), embedding.size() * sizeof(Float16));
  return array;
}

}  // namespace speech::EmbedUtilities

namespace speech {

using runtime::ElementType;
using runtime::Float16;
using runtime::MultiArray;

// Treats the last dimension as the values and the one before it as the rows, with earlier
// dimensions at index 0. For shape [1, 3, 2048], row 2 starts at 2 * strides[1] and yields 2048
// floats. A plain array carries no shape, so it counts as a single row and accepts only row 0.
std::vector<float> logitsRow(const EmbedTensor& logits, int64_t row) {
  if (const Embedding* plain = std::get_if<Embedding>(&logits)) {
    if (row != 0) throw std::out_of_range("logits row " + std::to_string(row) + " of a plain array");
    std::vector<float> values(plain->size());
    runtime::halfToFloat(plain->data(), values.data(), values.size());
    return values;
  }
  const MultiArray& array = std::get<MultiArray>(logits);
  if (array.elementType() == ElementType::int32) throw std::invalid_argument("logits must be floating point");
  const auto& shape = array.shape();
  const auto& strides = array.strides();
  if (shape.empty()) throw std::out_of_range("logits array has no dimensions");
  int64_t rank = int64_t(shape.size());
  int64_t width = shape.back();
  int64_t rows = rank >= 2 ? shape[size_t(rank - 2)] : 1;
  if (row < 0 || row >= rows)
    throw std::out_of_range("logits row " + std::to_string(row) + " of " + runtime::shapeText(shape));
  // A rank-1 array has one row, so the row stride is never needed and 0 will do.
  int64_t rowStride = rank >= 2 ? strides[size_t(rank - 2)] : 0;
  int64_t step = strides.back();
  std::vector<float> values(static_cast<size_t>(width));
  if (array.elementType() == ElementType::float16) {
    const Float16* data = array.data<Float16>() + row * rowStride;
    // The bulk conversion needs adjacent values; otherwise each one is fetched by its stride.
    if (step == 1) {
      runtime::halfToFloat(data, values.data(), values.size());
    } else {
      for (int64_t i = 0; i < width; ++i) values[size_t(i)] = runtime::toFloat(data[i * step]);
    }
  } else {
    const float* data = array.data<float>() + row * rowStride;
    for (int64_t i = 0; i < width; ++i) values[size_t(i)] = data[i * step];
  }
  return values;
}

}  // namespace speech
