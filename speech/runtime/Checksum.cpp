/*
 * Computes a 64-bit checksum of data in two levels: fixed-size blocks are hashed independently,
 * then their hashes are chained in order together with the total length. The one-shot form hashes
 * the blocks in parallel, and the builder collects the same blocks from pieces of any size. Both
 * give the same value for the same bytes only because they cut blocks at the same offsets and
 * share the hashing and chaining steps.
 */
#include "speech/runtime/Checksum.h"

#include <cstring>

#include "speech/runtime/ThreadPool.h"

namespace speech::runtime {
namespace {

constexpr uint64_t P1 = 0x9E3779B185EBCA87ull;
constexpr uint64_t P2 = 0xC2B2AE3D27D4EB4Full;
constexpr uint64_t P3 = 0x165667B19E3779F9ull;
constexpr uint64_t P4 = 0x85EBCA77C2B2AE63ull;

// The bit count must lie between 1 and 63, since a shift by 64 is undefined.
uint64_t rotl(uint64_t value, int bits) { return (value << bits) | (value >> (64 - bits)); }

uint64_t finalMix(uint64_t h) {
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ull;
  h ^= h >> 33;
  return h;
}

}  // namespace

// Word j goes to lane j % 4 in both loops. With 45 bytes, words 0 to 3 fill the lanes once, word 4
// goes to lane 0 and 5 bytes are left for the tail.
uint64_t checksumBlock(const void* data, size_t bytes) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  uint64_t h[4] = {P1, P2, P3, P4};
  size_t words = bytes / 8;
  size_t j = 0;
  for (; j + 4 <= words; j += 4) {
    for (int lane = 0; lane < 4; ++lane) {
      uint64_t w;
      std::memcpy(&w, p + (j + lane) * 8, 8);
      h[lane] = rotl(h[lane] ^ (w * P2), 29) * P1;
    }
  }
  for (; j < words; ++j) {
    uint64_t w;
    std::memcpy(&w, p + j * 8, 8);
    h[j & 3] = rotl(h[j & 3] ^ (w * P2), 29) * P1;
  }
  uint64_t tail = 0;
  std::memcpy(&tail, p + words * 8, bytes % 8);
  // Adding the length keeps blocks apart that differ only in trailing zeros, such as one and two
  // zero bytes.
  h[0] ^= (tail + bytes) * P3;
  return finalMix(h[0] ^ rotl(h[1], 17) ^ rotl(h[2], 31) ^ rotl(h[3], 47));
}

uint64_t chainChecksum(const std::vector<uint64_t>& blockHashes, uint64_t total) {
  uint64_t h = P4 ^ total;
  for (uint64_t block : blockHashes) h = rotl(h ^ block, 27) * P1 + P3;
  return finalMix(h);
}

uint64_t checksum(const void* data, size_t bytes) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  size_t blocks = (bytes + CHECKSUM_BLOCK - 1) / CHECKSUM_BLOCK;
  // Sized beforehand so that each task writes only its own slot, with no lock and in whatever
  // order the blocks finish.
  std::vector<uint64_t> hashes(blocks);
  ThreadPool::shared().parallelFor(int64_t(blocks), [&](int64_t i) {
    size_t start = size_t(i) * CHECKSUM_BLOCK;
    size_t length = bytes - start < CHECKSUM_BLOCK ? bytes - start : CHECKSUM_BLOCK;
    hashes[size_t(i)] = checksumBlock(p + start, length);
  });
  return chainChecksum(hashes, bytes);
}

void ChecksumBuilder::add(const void* data, size_t bytes) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  total_ += bytes;
  while (bytes) {
    // A full block is emptied at once below, so there is room here and the loop always advances.
    size_t take = CHECKSUM_BLOCK - block_.size();
    if (take > bytes) take = bytes;
    block_.insert(block_.end(), p, p + take);
    p += take;
    bytes -= take;
    if (block_.size() == CHECKSUM_BLOCK) {
      hashes_.push_back(checksumBlock(block_.data(), block_.size()));
      block_.clear();
    }
  }
}

uint64_t ChecksumBuilder::finish() {
  // Data that ends on a block boundary adds no empty block, just as in checksum(). A short block
  // must be the last one, so no add() may follow.
  if (!block_.empty()) hashes_.push_back(checksumBlock(block_.data(), block_.size()));
  block_.clear();
  return chainChecksum(hashes_, total_);
}

}  // namespace speech::runtime
