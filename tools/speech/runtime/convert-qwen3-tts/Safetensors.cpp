/*
 * Maps a safetensors file read-only and indexes its tensors by name, then widens a chosen tensor
 * to floats on request. The constructor decodes the header length, parses the JSON header and
 * passes each tensor entry to parseEntry, which checks type, shape and byte range before keeping a
 * pointer into the mapping. No tensor bytes are copied until widen runs, so a StoredTensor must
 * not be used after its SafetensorsFile is destroyed. widen does no bounds checks of its own and
 * relies on those made at parsing.
 */
#include "tools/speech/runtime/convert-qwen3-tts/Safetensors.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "base/Json.h"
#include "speech/runtime/Float16.h"

namespace tools {

namespace {

size_t elementSize(StoredType type) { return type == StoredType::f32 ? 4 : 2; }

StoredType storedType(const std::string& dtype, const std::string& tensor) {
  if (dtype == "BF16") return StoredType::bf16;
  if (dtype == "F16") return StoredType::f16;
  if (dtype == "F32") return StoredType::f32;
  throw ConversionError("tensor " + tensor + " has dtype " + dtype + ", not BF16, F16 or F32");
}

// Element count of a shape, or -1 when a dimension is negative or the count
// overflows.
int64_t countOf(const std::vector<int64_t>& shape) {
  // Starting at 1 gives an empty shape, a scalar, one element.
  int64_t count = 1;
  for (int64_t d : shape) {
    // Dividing the limit by d tests for overflow before multiplying, and d > 0 avoids dividing by
    // zero. The extra factor of 8 leaves room for the later multiplication by the element size. A
    // zero dimension is valid and makes the count 0.
    if (d < 0 || (d > 0 && count > INT64_MAX / 8 / d)) return -1;
    count *= d;
  }
  return count;
}

StoredTensor parseEntry(const std::string& name, const base::Json& entry, const uint8_t* data, uint64_t dataSize) {
  auto fail = [&](const std::string& what) { return ConversionError("tensor " + name + ": " + what); };
  if (!entry.is_object()) throw fail("its header entry is not an object");
  auto dtype = base::stringMember(entry, "dtype");
  const base::Json* shapeJson = base::arrayMember(entry, "shape");
  const base::Json* offsets = base::arrayMember(entry, "data_offsets");
  if (!dtype || !shapeJson || !offsets || offsets->size() != 2) throw fail("dtype, shape or data_offsets missing");
  StoredTensor tensor{storedType(*dtype, name), {}, nullptr};
  for (const auto& d : *shapeJson) {
    if (!d.is_number_integer()) throw fail("shape is not a list of integers");
    tensor.shape.push_back(d.get<int64_t>());
  }
  for (const auto& o : *offsets)
    if (!o.is_number_unsigned()) throw fail("data_offsets are not two unsigned integers");
  uint64_t begin = (*offsets)[0].get<uint64_t>(), end = (*offsets)[1].get<uint64_t>();
  int64_t count = countOf(tensor.shape);
  if (count < 0) throw fail("shape " + shapeText(tensor.shape) + " is not a valid size");
  // Checking begin > end first keeps end - begin below from wrapping around. Both offsets count
  // from the end of the header, not from the start of the file.
  if (begin > end || end > dataSize) throw fail("data_offsets lie outside the file");
  // The range must match exactly: shape [2, 3] as F16 needs 6 * 2 = 12 bytes, so offsets 100 and
  // 112 pass.
  if (end - begin != uint64_t(count) * elementSize(tensor.type))
    throw fail("data_offsets hold " + std::to_string(end - begin) + " bytes, shape " + shapeText(tensor.shape) +
               " needs " + std::to_string(uint64_t(count) * elementSize(tensor.type)));
  tensor.data = data + begin;
  return tensor;
}

}  // namespace

std::string shapeText(const std::vector<int64_t>& shape) {
  std::string text = "[";
  for (size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
  return text + "]";
}

SafetensorsFile::SafetensorsFile(const std::string& path) : path_(path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw ConversionError(path + ": cannot open (" + std::strerror(errno) + ")");
  struct stat info {};
  if (::fstat(fd, &info) != 0 || info.st_size < 8) {
    ::close(fd);
    throw ConversionError(path + ": not a safetensors file (shorter than its header length)");
  }
  size_ = size_t(info.st_size);
  // The mapping stays valid after the descriptor is closed.
  mapping_ = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (mapping_ == MAP_FAILED) {
    mapping_ = nullptr;
    throw ConversionError(path + ": cannot map (" + std::strerror(errno) + ")");
  }
  // A constructor that throws never gets its destructor run, so the mapping has to be released
  // here when parsing fails.
  try {
    const auto* bytes = static_cast<const uint8_t*>(mapping_);
    uint64_t headerLength = 0;
    // The length is little-endian, so the loop starts at the highest byte: 10 01 followed by six
    // zero bytes gives 0x0110, or 272.
    for (int i = 7; i >= 0; --i) headerLength = (headerLength << 8) | bytes[i];
    // size_ is at least 8 here, so the subtraction cannot wrap.
    if (headerLength > size_ - 8) throw ConversionError(path + ": corrupt safetensors header (length beyond the file)");
    auto header = base::parseJsonObject(std::string_view(reinterpret_cast<const char*>(bytes + 8), headerLength));
    if (!header) throw ConversionError(path + ": corrupt safetensors header (not a JSON object)");
    const uint8_t* data = bytes + 8 + headerLength;
    const uint64_t dataSize = size_ - 8 - headerLength;
    // The __metadata__ entry describes no tensor and would fail parseEntry.
    for (const auto& [name, entry] : header->items())
      if (name != "__metadata__") tensors_.emplace(name, parseEntry(name, entry, data, dataSize));
  } catch (...) {
    ::munmap(mapping_, size_);
    mapping_ = nullptr;
    throw;
  }
}

SafetensorsFile::~SafetensorsFile() {
  if (mapping_) ::munmap(mapping_, size_);
}

// Returns null for an unknown name; otherwise the pointer refers to this object's own entry.
const StoredTensor* SafetensorsFile::find(const std::string& name) const {
  auto it = tensors_.find(name);
  return it == tensors_.end() ? nullptr : &it->second;
}

std::vector<std::string> SafetensorsFile::names() const {
  std::vector<std::string> list;
  for (const auto& [name, tensor] : tensors_) list.push_back(name);
  return list;
}

std::vector<float> widen(const StoredTensor& tensor) {
  const size_t count = size_t(countOf(tensor.shape));
  std::vector<float> values(count);
  for (size_t i = 0; i < count; ++i) {
    // Nothing guarantees that p is aligned for its type, hence memcpy and byte-wise assembly
    // instead of a pointer cast.
    const uint8_t* p = tensor.data + i * elementSize(tensor.type);
    if (tensor.type == StoredType::f32) {
      std::memcpy(&values[i], p, 4);
    } else if (tensor.type == StoredType::bf16) {
      // A bf16 value is the upper half of a 32-bit float, so a shift widens it exactly: 0x3F80
      // becomes 0x3F800000, which is 1.0.
      uint32_t bits = uint32_t(p[0] | (p[1] << 8)) << 16;
      std::memcpy(&values[i], &bits, 4);
    } else {
      values[i] = speech::runtime::toFloat(speech::runtime::Float16(uint16_t(p[0] | (p[1] << 8))));
    }
  }
  return values;
}

}  // namespace tools
