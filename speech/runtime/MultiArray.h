// Multi-dimensional arrays of half floats, floats or 32-bit integers: the
// values a model takes and gives.
//
// A MultiArray is a handle: copies share the same memory (use copy() for a
// new array). Strides are counted in elements. Arrays made here are
// contiguous, zero-filled and 64-byte aligned; wrap() views memory owned
// elsewhere with any strides.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "speech/runtime/Float16.h"

namespace speech::runtime {

enum class ElementType { float16, float32, int32 };

// "float16", "float32", "int32".
const char* elementTypeName(ElementType type);
size_t elementSize(ElementType type);

using Shape = std::vector<int64_t>;
// "[1, 1024, 1, 1]".
std::string shapeText(const Shape& shape);

class MultiArray {
 public:
  // An empty array: no memory, count 0.
  MultiArray() = default;
  // A new contiguous, zero-filled array. Throws RuntimeError for a negative
  // dimension or when memory cannot be had.
  MultiArray(Shape shape, ElementType type);

  // A view of `data`; `owner`, when given, is kept alive with the view.
  static MultiArray wrap(void* data, Shape shape, ElementType type, Shape strides,
                         std::shared_ptr<void> owner = {});

  bool empty() const { return data_ == nullptr; }
  const Shape& shape() const { return shape_; }
  const Shape& strides() const { return strides_; }
  ElementType elementType() const { return type_; }
  int64_t count() const;
  // True when the elements lie in row-major order without gaps (dimensions of
  // size 1 may have any stride).
  bool isContiguous() const;

  void* dataPointer() const { return data_; }
  // Typed access; throws RuntimeError when T does not match the element type.
  template <class T> T* data() const;

  // Element at `index` elements from the data pointer, as a double (half
  // floats widened).
  double value(int64_t index) const;
  void setValue(int64_t index, double value) const;

  // Zero-fills a contiguous array (every element of the view otherwise).
  void zero() const;
  // A new contiguous array with the same shape, type and values.
  MultiArray copy() const;
  // Copies the values of `source` (same shape and type, any strides) into
  // this array; throws RuntimeError when they differ.
  void copyFrom(const MultiArray& source) const;

 private:
  std::shared_ptr<void> owner_;
  void* data_ = nullptr;
  Shape shape_;
  Shape strides_;
  ElementType type_ = ElementType::float32;
};

template <> Float16* MultiArray::data<Float16>() const;
template <> float* MultiArray::data<float>() const;
template <> int32_t* MultiArray::data<int32_t>() const;

}  // namespace speech::runtime
