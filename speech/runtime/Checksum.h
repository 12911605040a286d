// The content checksum of weight.bin: 64 bits, computed over 1 MiB blocks
// whose hashes are then chained in order, so that a large file is checked on
// several threads. It detects damage, not tampering.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace speech::runtime {

inline constexpr size_t CHECKSUM_BLOCK = size_t(1) << 20;

uint64_t checksumBlock(const void* data, size_t bytes);
// Chains block hashes; `total` is the byte count of the whole input.
uint64_t chainChecksum(const std::vector<uint64_t>& blockHashes, uint64_t total);
// The checksum of a whole buffer, on the runtime's threads.
uint64_t checksum(const void* data, size_t bytes);

// The same checksum over data given piece by piece.
class ChecksumBuilder {
 public:
  void add(const void* data, size_t bytes);
  uint64_t finish();

 private:
  std::vector<unsigned char> block_;
  std::vector<uint64_t> hashes_;
  uint64_t total_ = 0;
};

}  // namespace speech::runtime
