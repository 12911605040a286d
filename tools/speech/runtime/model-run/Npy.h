// NumPy .npy files (format versions 1 to 3, C order, little-endian float16,
// float32, float64 or int32) to and from the runtime's arrays.
#pragma once

#include <stdexcept>
#include <string>

#include "speech/runtime/MultiArray.h"

namespace tools {

struct NpyError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The array in `path`: float64 values become float32. Throws NpyError naming
// the file for anything else (bad magic, a header that does not parse, an
// unsupported dtype, Fortran order, data shorter or longer than the shape).
speech::runtime::MultiArray readNpy(const std::string& path);

// Writes `array` (any strides) as a version 1 .npy file of its element type.
void writeNpy(const speech::runtime::MultiArray& array, const std::string& path);

}  // namespace tools
