// Reading checkpoints in the safetensors format: an 8-byte little-endian
// header length, a JSON header {name: {"dtype", "shape", "data_offsets"}},
// then the data. The file is memory-mapped; every offset of the header is
// checked against the file before any tensor is read.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace tools {

// A checkpoint that cannot be converted; the message names the file or the
// tensor.
struct ConversionError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

enum class StoredType { bf16, f16, f32 };

struct StoredTensor {
  StoredType type;
  std::vector<int64_t> shape;
  const uint8_t* data;  // inside the mapping, count(shape) elements of `type`
};

class SafetensorsFile {
 public:
  // Maps `path` and checks its header; throws ConversionError naming the
  // file for a missing, short or corrupt one, and naming the tensor for an
  // unknown dtype or offsets that do not fit the shape or the file.
  explicit SafetensorsFile(const std::string& path);
  ~SafetensorsFile();
  SafetensorsFile(const SafetensorsFile&) = delete;
  SafetensorsFile& operator=(const SafetensorsFile&) = delete;

  const std::string& path() const { return path_; }
  const StoredTensor* find(const std::string& name) const;
  std::vector<std::string> names() const;

 private:
  std::string path_;
  void* mapping_ = nullptr;
  size_t size_ = 0;
  std::map<std::string, StoredTensor> tensors_;
};

// The tensor's values widened to float, row-major.
std::vector<float> widen(const StoredTensor& tensor);

std::string shapeText(const std::vector<int64_t>& shape);

}  // namespace tools
