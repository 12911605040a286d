/*
 * Implements a reference-counted handle to typed, strided memory. The allocating constructor and
 * wrap() set up the pointer, shape and strides; zero(), copy() and copyFrom() then use a single
 * memory call when the elements are contiguous, and otherwise walk the view element by element
 * through forEachOffset. Methods that change elements are const because they alter the shared
 * memory, not the handle, so every handle to that memory sees the change.
 */
#include "speech/runtime/MultiArray.h"

#include <cstdlib>
#include <cstring>
#include <functional>

#include "speech/runtime/RuntimeError.h"

namespace speech::runtime {

const char* elementTypeName(ElementType type) {
  switch (type) {
    case ElementType::float16: return "float16";
    case ElementType::float32: return "float32";
    case ElementType::int32: return "int32";
  }
  return "unknown";
}

size_t elementSize(ElementType type) { return type == ElementType::float16 ? 2 : 4; }

std::string shapeText(const Shape& shape) {
  std::string text = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i) text += ", ";
    text += std::to_string(shape[i]);
  }
  return text + "]";
}

namespace {

// Works from the last dimension back, each stride being the product of the sizes after it: shape
// [2, 3, 4] gives [12, 4, 1].
Shape contiguousStrides(const Shape& shape) {
  Shape strides(shape.size());
  int64_t stride = 1;
  for (size_t i = shape.size(); i-- > 0;) {
    strides[i] = stride;
    stride *= shape[i];
  }
  return strides;
}

int64_t product(const Shape& shape) {
  int64_t count = 1;
  for (int64_t d : shape) count *= d;
  return count;
}

// Calls `visit(offset)` for every element of a strided view, in row-major
// order of its indices.
void forEachOffset(const Shape& shape, const Shape& strides, const std::function<void(int64_t)>& visit) {
  // The loop below visits before it tests any bound, so a view without elements has to leave here.
  if (product(shape) == 0) return;
  std::vector<int64_t> index(shape.size(), 0);
  int64_t offset = 0;
  while (true) {
    visit(offset);
    size_t axis = shape.size();
    // Counts like an odometer, last axis fastest. Shape [2, 3] with strides [4, 1] visits 0, 1, 2,
    // 4, 5, 6.
    while (axis-- > 0) {
      if (++index[axis] < shape[axis]) {
        offset += strides[axis];
        break;
      }
      // The axis has run out: take back the steps it added, one fewer than its size, and carry
      // into the axis before it.
      offset -= strides[axis] * (shape[axis] - 1);
      index[axis] = 0;
    }
    // The unsigned axis wraps to this value only when every axis has carried. An empty shape gets
    // here after its single visit.
    if (axis == size_t(-1)) return;
  }
}

}  // namespace

MultiArray::MultiArray(Shape shape, ElementType type) : shape_(std::move(shape)), type_(type) {
  int64_t count = 1;
  for (int64_t d : shape_) {
    if (d < 0) throw RuntimeError("Cannot make an array of shape " + shapeText(shape_));
    // Dividing the limit instead of multiplying the count tests for more than 2^40 elements
    // without overflow; a zero dimension is skipped to avoid dividing by it.
    if (d && count > (int64_t(1) << 40) / d) throw RuntimeError("Cannot make an array of shape " + shapeText(shape_));
    count *= d;
  }
  strides_ = contiguousStrides(shape_);
  // aligned_alloc is given a multiple of its alignment: 20 floats take 80 bytes, rounded up to
  // 128. An array with no elements still gets 64 bytes, so its pointer is not null and empty() is
  // false.
  size_t bytes = (size_t(count) * elementSize(type) + 63) / 64 * 64;
  if (bytes == 0) bytes = 64;
  void* memory = std::aligned_alloc(64, bytes);
  if (!memory) throw RuntimeError("Cannot make an array of shape " + shapeText(shape_) + ": out of memory");
  std::memset(memory, 0, bytes);
  owner_ = std::shared_ptr<void>(memory, std::free);
  data_ = memory;
}

// Only the number of strides is checked. The caller answers for their reach within the memory and,
// without an owner, for keeping that memory alive as long as the view.
MultiArray MultiArray::wrap(void* data, Shape shape, ElementType type, Shape strides, std::shared_ptr<void> owner) {
  if (strides.size() != shape.size()) throw RuntimeError("Strides " + shapeText(strides) + " do not fit shape " + shapeText(shape));
  MultiArray array;
  array.owner_ = std::move(owner);
  array.data_ = data;
  array.shape_ = std::move(shape);
  array.strides_ = std::move(strides);
  array.type_ = type;
  return array;
}

// A default array has an empty shape, whose product is 1, so the null test is what makes its count
// 0.
int64_t MultiArray::count() const { return data_ ? product(shape_) : 0; }

bool MultiArray::isContiguous() const {
  int64_t expected = 1;
  for (size_t i = shape_.size(); i-- > 0;) {
    // Shape [2, 1, 3] with strides [3, 99, 1] passes, because the middle axis never moves.
    if (shape_[i] != 1 && strides_[i] != expected) return false;
    expected *= shape_[i];
  }
  return true;
}

namespace {
[[noreturn]] void wrongType(ElementType have, const char* wanted) {
  throw RuntimeError(std::string("Array holds ") + elementTypeName(have) + ", not " + wanted);
}
}  // namespace

template <> Float16* MultiArray::data<Float16>() const {
  if (type_ != ElementType::float16) wrongType(type_, "float16");
  return static_cast<Float16*>(data_);
}
template <> float* MultiArray::data<float>() const {
  if (type_ != ElementType::float32) wrongType(type_, "float32");
  return static_cast<float*>(data_);
}
template <> int32_t* MultiArray::data<int32_t>() const {
  if (type_ != ElementType::int32) wrongType(type_, "int32");
  return static_cast<int32_t*>(data_);
}

// The index is applied directly to the pointer, with no strides and no bounds check; for a strided
// view the caller works out the offset.
double MultiArray::value(int64_t index) const {
  switch (type_) {
    case ElementType::float16: return toFloat(static_cast<const Float16*>(data_)[index]);
    case ElementType::float32: return static_cast<const float*>(data_)[index];
    case ElementType::int32: return static_cast<const int32_t*>(data_)[index];
  }
  return 0;
}

void MultiArray::setValue(int64_t index, double value) const {
  switch (type_) {
    case ElementType::float16: static_cast<Float16*>(data_)[index] = toHalf(float(value)); break;
    case ElementType::float32: static_cast<float*>(data_)[index] = float(value); break;
    // The conversion drops the fraction, so 2.9 is stored as 2.
    case ElementType::int32: static_cast<int32_t*>(data_)[index] = int32_t(value); break;
  }
}

void MultiArray::zero() const {
  if (!data_) return;
  size_t size = elementSize(type_);
  if (isContiguous()) {
    std::memset(data_, 0, size_t(count()) * size);
    return;
  }
  char* base = static_cast<char*>(data_);
  // Offsets count elements, so they are scaled to bytes, in signed arithmetic for negative
  // strides. Gaps between the view's elements keep their contents.
  forEachOffset(shape_, strides_, [&](int64_t offset) { std::memset(base + offset * int64_t(size), 0, size); });
}

MultiArray MultiArray::copy() const {
  MultiArray result(shape_, type_);
  if (!data_) return result;
  size_t size = elementSize(type_);
  if (isContiguous()) {
    std::memcpy(result.data_, data_, size_t(count()) * size);
    return result;
  }
  const char* base = static_cast<const char*>(data_);
  char* out = static_cast<char*>(result.data_);
  // Visits come in row-major order, so the packed output pointer just advances by one element each
  // time.
  forEachOffset(shape_, strides_, [&](int64_t offset) {
    std::memcpy(out, base + offset * int64_t(size), size);
    out += size;
  });
  return result;
}

void MultiArray::copyFrom(const MultiArray& source) const {
  if (source.shape_ != shape_ || source.type_ != type_)
    throw RuntimeError(std::string("Cannot copy ") + elementTypeName(source.type_) + " " + shapeText(source.shape_) +
                       " into " + elementTypeName(type_) + " " + shapeText(shape_));
  size_t size = elementSize(type_);
  if (isContiguous() && source.isContiguous()) {
    std::memcpy(data_, source.data_, size_t(count()) * size);
    return;
  }
  // Packing a strided source first leaves only the destination's strides to follow below; a
  // contiguous source is shared here, not copied.
  MultiArray packed = source.isContiguous() ? source : source.copy();
  const char* in = static_cast<const char*>(packed.data_);
  char* base = static_cast<char*>(data_);
  forEachOffset(shape_, strides_, [&](int64_t offset) {
    std::memcpy(base + offset * int64_t(size), in, size);
    in += size;
  });
}

}  // namespace speech::runtime
