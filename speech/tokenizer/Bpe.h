// Byte-pair encoding of one word, keyed by raw bytes: the initial symbols are
// the word's bytes (each the token of its byte-level character), and merges
// are applied lowest rank first, leftmost first among equal ranks, until none
// applies. Results are cached per word; the cache is shared by all threads.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "speech/tokenizer/Vocabulary.h"

namespace ferrule::tokenization {

class BpeModel {
 public:
  struct Merge {
    int32_t left, right, result;  // token ids
  };

  // `byteTokens[b]` is the id of the token for byte b, or -1 when the
  // vocabulary has none (such bytes become `unknownId`, or are dropped when
  // that is -1). `merges` are in rank order. With `wholeWords` (ignore_merges),
  // a word that is itself a token is taken as it is.
  BpeModel(std::array<int32_t, 256> byteTokens, const std::vector<Merge>& merges, int32_t unknownId, bool fuseUnknown,
           Vocabulary wholeWords);
  ~BpeModel();

  // Reusable working memory of one caller.
  struct Scratch {
    struct Symbol {
      int32_t id, prev, next;
      bool alive;
    };
    struct Candidate {
      int32_t rank, pos, result;
    };
    std::vector<Symbol> symbols;
    std::vector<Candidate> heap;
    std::vector<Candidate> pairs;
    std::vector<int32_t> ids;
  };

  // Appends the ids of `word` (raw bytes) to `out`.
  void encodeWord(std::string_view word, Scratch& scratch, std::vector<int32_t>& out) const;

 private:
  struct MergeSlot {
    uint64_t key;  // (left << 32) | right; kEmpty when free
    int32_t rank, result;
  };
  static constexpr uint64_t kEmpty = ~uint64_t(0);

  const MergeSlot* findMerge(int32_t left, int32_t right) const {
    const uint64_t key = (uint64_t(uint32_t(left)) << 32) | uint32_t(right);
    size_t i = hashKey(key) & mask_;
    while (true) {  // the table is never full
      const MergeSlot& slot = table_[i];
      if (slot.key == key) return &slot;
      if (slot.key == kEmpty) return nullptr;
      i = (i + 1) & mask_;
    }
  }
  void prefetchMerge(int32_t left, int32_t right) const {
    const uint64_t key = (uint64_t(uint32_t(left)) << 32) | uint32_t(right);
    __builtin_prefetch(&table_[hashKey(key) & mask_]);
  }
  static uint64_t hashKey(uint64_t key) {
    key ^= key >> 33;
    key *= 0xff51afd7ed558ccdull;
    key ^= key >> 33;
    return key;
  }

  void mergeWord(std::string_view word, Scratch& scratch) const;
  void mergeShortWord(Scratch& scratch) const;
  static constexpr size_t kShortWord = 32;  // symbols

  class Cache;

  std::array<int32_t, 256> byteTokens_;
  int32_t unknownId_;
  bool fuseUnknown_;
  Vocabulary wholeWords_;  // empty unless ignore_merges
  std::vector<MergeSlot> table_;
  size_t mask_ = 0;
  std::unique_ptr<Cache> cache_;
};

}  // namespace ferrule::tokenization
