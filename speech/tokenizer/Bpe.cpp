#include "speech/tokenizer/Bpe.h"

#include <algorithm>
#include <cstring>
#include <functional>

namespace ferrule::tokenization {

// Word -> ids, shared by all threads. It is split in shards with a lock each
// so that concurrent encodes rarely wait for each other. A shard is an
// open-addressing table over one flat buffer of entries, so that caching a
// word allocates nothing; when either fills up, the shard starts over, which
// keeps memory flat on endless streams of new words.
class BpeModel::Cache {
 public:
  static constexpr size_t kLongestWord = 255;  // longer words are rarely seen twice

  bool lookup(std::string_view word, uint64_t hash, std::vector<int32_t>& out) {
    Shard& shard = shards_[hash >> (64 - kShardBits)];
    std::lock_guard lock(shard.mutex);
    if (shard.slots.empty()) return false;
    const uint32_t tag = tagOf(hash);
    for (size_t i = hash & kSlotMask;; i = (i + 1) & kSlotMask) {
      const Slot slot = shard.slots[i];
      if (slot.offset == 0) return false;
      if (slot.tag != tag) continue;
      const uint8_t* entry = shard.buffer.data() + slot.offset;
      if (entry[0] != word.size() || std::memcmp(entry + 2, word.data(), word.size()) != 0) continue;
      const size_t count = entry[1];
      if (count == 0) return true;  // nothing to copy, and `out` may have no storage yet
      const size_t size = out.size();
      out.resize(size + count);
      std::memcpy(out.data() + size, entry + idsOffset(word.size()), count * sizeof(int32_t));
      return true;
    }
  }

  void insert(std::string_view word, uint64_t hash, const std::vector<int32_t>& ids) {
    if (ids.size() > 255) return;
    const size_t need = idsOffset(word.size()) + ids.size() * sizeof(int32_t);
    Shard& shard = shards_[hash >> (64 - kShardBits)];
    std::lock_guard lock(shard.mutex);
    if (shard.slots.empty()) {
      shard.slots.assign(kSlots, Slot{0, 0});
      shard.buffer.resize(kBufferBytes);
      shard.used = kAlignment;  // offset 0 marks a free slot
    }
    if (shard.entries >= kSlots / 2 || shard.used + need > kBufferBytes) {
      std::fill(shard.slots.begin(), shard.slots.end(), Slot{0, 0});
      shard.used = kAlignment;
      shard.entries = 0;
    }
    const uint32_t tag = tagOf(hash);
    size_t i = hash & kSlotMask;
    while (shard.slots[i].offset != 0) {
      // Another thread may have cached the same word meanwhile.
      const uint8_t* entry = shard.buffer.data() + shard.slots[i].offset;
      if (shard.slots[i].tag == tag && entry[0] == word.size() && std::memcmp(entry + 2, word.data(), word.size()) == 0)
        return;
      i = (i + 1) & kSlotMask;
    }
    uint8_t* entry = shard.buffer.data() + shard.used;
    entry[0] = static_cast<uint8_t>(word.size());
    entry[1] = static_cast<uint8_t>(ids.size());
    std::memcpy(entry + 2, word.data(), word.size());
    if (!ids.empty())  // an empty vector may have no storage at all, which memcpy must not be given
      std::memcpy(entry + idsOffset(word.size()), ids.data(), ids.size() * sizeof(int32_t));
    shard.slots[i] = Slot{tag, static_cast<uint32_t>(shard.used)};
    shard.used += (need + kAlignment - 1) & ~(kAlignment - 1);
    ++shard.entries;
  }

 private:
  static constexpr size_t kShardBits = 4;
  static constexpr size_t kSlots = 8192;  // per shard, at most half of them used
  static constexpr size_t kSlotMask = kSlots - 1;
  static constexpr size_t kBufferBytes = 256 * 1024;
  static constexpr size_t kAlignment = 4;

  struct Slot {
    uint32_t tag;     // bits of the hash not used for the position
    uint32_t offset;  // of the entry in the buffer; 0 when free
  };
  // An entry: word length, id count, the word, padding to 4 bytes, the ids.
  static size_t idsOffset(size_t wordLength) { return (2 + wordLength + 3) & ~size_t(3); }
  static uint32_t tagOf(uint64_t hash) { return static_cast<uint32_t>(hash >> 20); }

  struct Shard {
    std::mutex mutex;
    std::vector<Slot> slots;
    std::vector<uint8_t> buffer;
    size_t used = 0, entries = 0;
  };
  std::array<Shard, size_t(1) << kShardBits> shards_;
};

BpeModel::BpeModel(std::array<int32_t, 256> byteTokens, const std::vector<Merge>& merges, int32_t unknownId,
                   bool fuseUnknown, Vocabulary wholeWords)
    : byteTokens_(byteTokens),
      unknownId_(unknownId),
      fuseUnknown_(fuseUnknown),
      wholeWords_(std::move(wholeWords)),
      cache_(std::make_unique<Cache>()) {
  size_t capacity = 16;
  while (capacity * 2 < merges.size() * 3) capacity <<= 1;  // at most two thirds full
  table_.assign(capacity, MergeSlot{kEmpty, 0, 0});
  mask_ = capacity - 1;
  for (size_t rank = 0; rank < merges.size(); ++rank) {
    const Merge& m = merges[rank];
    const uint64_t key = (uint64_t(uint32_t(m.left)) << 32) | uint32_t(m.right);
    size_t i = hashKey(key) & mask_;
    while (table_[i].key != kEmpty && table_[i].key != key) i = (i + 1) & mask_;
    // A pair listed twice keeps its first (best) rank.
    if (table_[i].key == kEmpty) table_[i] = MergeSlot{key, static_cast<int32_t>(rank), m.result};
  }
}

BpeModel::~BpeModel() = default;

// Few symbols: a scan for the best pair each round beats keeping a heap.
// Same order as the heap: lowest rank, then leftmost.
void BpeModel::mergeShortWord(Scratch& scratch) const {
  auto& symbols = scratch.symbols;
  auto& pairs = scratch.pairs;  // for each symbol, the merge with its right neighbour
  pairs.resize(symbols.size());
  auto update = [&](int32_t pos) {
    const int32_t next = symbols[pos].next;
    const MergeSlot* m = next < 0 ? nullptr : findMerge(symbols[pos].id, symbols[next].id);
    pairs[pos] = m ? Scratch::Candidate{m->rank, pos, m->result} : Scratch::Candidate{INT32_MAX, pos, -1};
  };
  // The merge table is larger than the caches: start fetching every first
  // lookup's slot before doing any of them.
  for (size_t pos = 0; pos + 1 < symbols.size(); ++pos) prefetchMerge(symbols[pos].id, symbols[pos + 1].id);
  for (int32_t pos = 0; pos < static_cast<int32_t>(symbols.size()); ++pos) update(pos);
  while (true) {
    int32_t best = -1, bestRank = INT32_MAX;
    for (int32_t pos = 0; pos >= 0; pos = symbols[pos].next)
      if (pairs[pos].rank < bestRank) bestRank = pairs[pos].rank, best = pos;
    if (best < 0) break;
    Scratch::Symbol& left = symbols[best];
    const int32_t gone = left.next;
    left.id = pairs[best].result;
    left.next = symbols[gone].next;
    symbols[gone].alive = false;
    if (left.next >= 0) symbols[left.next].prev = best;
    update(best);
    if (left.prev >= 0) update(left.prev);
  }
  scratch.ids.clear();
  for (int32_t pos = 0; pos >= 0; pos = symbols[pos].next) scratch.ids.push_back(symbols[pos].id);
}

void BpeModel::mergeWord(std::string_view word, Scratch& scratch) const {
  auto& symbols = scratch.symbols;
  auto& heap = scratch.heap;
  symbols.clear();
  heap.clear();
  for (unsigned char byte : word) {
    int32_t id = byteTokens_[byte];
    if (id < 0) {
      if (unknownId_ < 0) continue;
      if (fuseUnknown_ && !symbols.empty() && symbols.back().id == unknownId_) continue;
      id = unknownId_;
    }
    const int32_t index = static_cast<int32_t>(symbols.size());
    symbols.push_back({id, index - 1, index + 1, true});
  }
  if (symbols.empty()) {  // no byte has a token and there is no unknown token to stand for them
    scratch.ids.clear();
    return;
  }
  symbols.back().next = -1;

  if (symbols.size() <= kShortWord) {
    mergeShortWord(scratch);
    return;
  }

  // Min-heap on (rank, position): the best merge first, leftmost among equals.
  auto later = [](const Scratch::Candidate& a, const Scratch::Candidate& b) {
    return a.rank != b.rank ? a.rank > b.rank : a.pos > b.pos;
  };
  auto consider = [&](int32_t pos) {
    const int32_t next = symbols[pos].next;
    if (next < 0) return;
    if (const MergeSlot* m = findMerge(symbols[pos].id, symbols[next].id)) {
      heap.push_back({m->rank, pos, m->result});
      std::push_heap(heap.begin(), heap.end(), later);
    }
  };
  for (int32_t pos = 0; pos + 1 < static_cast<int32_t>(symbols.size()); ++pos) consider(pos);

  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), later);
    const Scratch::Candidate top = heap.back();
    heap.pop_back();
    Scratch::Symbol& left = symbols[top.pos];
    if (!left.alive || left.next < 0) continue;
    Scratch::Symbol& right = symbols[left.next];
    // A candidate goes stale when either side has merged since it was queued.
    const MergeSlot* current = findMerge(left.id, right.id);
    if (!current || current->result != top.result) continue;
    left.id = top.result;
    right.alive = false;
    left.next = right.next;
    if (left.next >= 0) symbols[left.next].prev = top.pos;
    if (left.prev >= 0) consider(left.prev);
    consider(top.pos);
  }

  scratch.ids.clear();
  for (int32_t pos = symbols.empty() ? -1 : 0; pos >= 0; pos = symbols[pos].next) scratch.ids.push_back(symbols[pos].id);
}

void BpeModel::encodeWord(std::string_view word, Scratch& scratch, std::vector<int32_t>& out) const {
  if (word.empty()) return;
  if (word.size() == 1 && byteTokens_[static_cast<unsigned char>(word[0])] >= 0) {
    out.push_back(byteTokens_[static_cast<unsigned char>(word[0])]);
    return;
  }
  if (wholeWords_.size() > 0) {
    if (const int32_t id = wholeWords_.find(word); id >= 0) {
      out.push_back(id);
      return;
    }
  }
  const bool cacheable = word.size() <= Cache::kLongestWord;
  const uint64_t hash = cacheable ? std::hash<std::string_view>{}(word) : 0;
  if (cacheable && cache_->lookup(word, hash, out)) return;
  mergeWord(word, scratch);
  out.insert(out.end(), scratch.ids.begin(), scratch.ids.end());
  if (cacheable) cache_->insert(word, hash, scratch.ids);
}

}  // namespace ferrule::tokenization
