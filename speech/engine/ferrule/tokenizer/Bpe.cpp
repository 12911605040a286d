/*
 * Turns a word into token ids by byte-pair merging. The constructor packs the merge list into an
 * open-addressing table; encodeWord tries its shortcuts and the shared cache first, and falls back
 * to mergeWord, which works in the caller's Scratch. The cache is the state that encoding changes
 * in the model, and it has its own locks, so concurrent calls each need their own Scratch.
 */
#include "speech/engine/ferrule/tokenizer/Bpe.h"

#include <algorithm>
#include <functional>

namespace ferrule::tokenization {

// Word -> ids, split in shards with a lock each so that concurrent encodes
// rarely wait for each other. Each shard is bounded: when full it starts over,
// which keeps memory flat on endless streams of new words.
class BpeModel::Cache {
 public:
  static constexpr size_t kShards = 64;
  static constexpr size_t kEntriesPerShard = 4096;
  static constexpr size_t kLongestWord = 256;  // longer words are rarely seen twice

  // Appends the ids to `out` on a hit and leaves it alone on a miss. The copy is made under the
  // lock because another thread may clear the shard.
  bool lookup(std::string_view word, size_t hash, std::vector<int32_t>& out) {
    Shard& shard = shards_[hash % kShards];
    std::lock_guard lock(shard.mutex);
    auto it = shard.entries.find(word);
    if (it == shard.entries.end()) return false;
    out.insert(out.end(), it->second.begin(), it->second.end());
    return true;
  }

  void insert(std::string_view word, size_t hash, const std::vector<int32_t>& ids) {
    Shard& shard = shards_[hash % kShards];
    std::lock_guard lock(shard.mutex);
    // At most 64 * 4096 = 262144 words are held in total.
    if (shard.entries.size() >= kEntriesPerShard) shard.entries.clear();
    shard.entries.try_emplace(std::string(word), ids);
  }

 private:
  struct Hash {
    using is_transparent = void;
    // Being transparent, the hash lets lookup search by string_view without building a
    // std::string.
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Shard {
    std::mutex mutex;
    std::unordered_map<std::string, std::vector<int32_t>, Hash, std::equal_to<>> entries;
  };
  std::array<Shard, kShards> shards_;
};

BpeModel::BpeModel(std::array<int32_t, 256> byteTokens, const std::vector<Merge>& merges, int32_t unknownId,
                   bool fuseUnknown, std::unordered_map<std::string, int32_t> wholeWords)
    : byteTokens_(byteTokens),
      unknownId_(unknownId),
      fuseUnknown_(fuseUnknown),
      wholeWords_(std::move(wholeWords)),
      cache_(std::make_unique<Cache>()) {
  // The size is a power of two so that `& mask_` can replace a modulo, and at least twice the
  // merge count so that probing always meets an empty slot. 1000 merges give 2048 slots.
  size_t capacity = 16;
  while (capacity < merges.size() * 2) capacity <<= 1;
  table_.assign(capacity, MergeSlot{kEmpty, 0, 0});
  mask_ = capacity - 1;
  for (size_t rank = 0; rank < merges.size(); ++rank) {
    const Merge& m = merges[rank];
    // The left id fills the high 32 bits and the right id the low ones. Going through uint32_t
    // keeps a negative right id from spreading its sign over the left.
    const uint64_t key = (uint64_t(uint32_t(m.left)) << 32) | uint32_t(m.right);
    size_t i = hashKey(key) & mask_;
    while (table_[i].key != kEmpty && table_[i].key != key) i = (i + 1) & mask_;
    // A pair listed twice keeps its first (best) rank.
    if (table_[i].key == kEmpty) table_[i] = MergeSlot{key, static_cast<int32_t>(rank), m.result};
  }
}

BpeModel::~BpeModel() = default;

// Leaves the word's ids in scratch.ids. Symbols form a linked list inside a vector, so a merge
// only relinks neighbours and positions stay valid.
void BpeModel::mergeWord(std::string_view word, Scratch& scratch) const {
  auto& symbols = scratch.symbols;
  auto& heap = scratch.heap;
  symbols.clear();
  heap.clear();
  for (unsigned char byte : word) {
    int32_t id = byteTokens_[byte];
    if (id < 0) {
      // Without an unknown id the byte is dropped, and the symbols on either side of it become
      // neighbours that may merge.
      if (unknownId_ < 0) continue;
      // A run of unknown bytes yields a single unknown id when fusing is on.
      if (fuseUnknown_ && !symbols.empty() && symbols.back().id == unknownId_) continue;
      id = unknownId_;
    }
    const int32_t index = static_cast<int32_t>(symbols.size());
    symbols.push_back({id, index - 1, index + 1, true});
  }
  if (!symbols.empty()) symbols.back().next = -1;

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
    // With b+c ranked above a+b, "abc" first becomes a, bc. The queued a+b then finds bc on its
    // right, so its result no longer fits and it is skipped.
    if (!current || current->result != top.result) continue;
    // The left slot takes the merged id and the right one dies, so slot 0 always remains the head
    // of the list.
    left.id = top.result;
    right.alive = false;
    left.next = right.next;
    if (left.next >= 0) symbols[left.next].prev = top.pos;
    // The merged symbol makes new pairs with both neighbours, and each must be queued.
    if (left.prev >= 0) consider(left.prev);
    consider(top.pos);
  }

  scratch.ids.clear();
  for (int32_t pos = symbols.empty() ? -1 : 0; pos >= 0; pos = symbols[pos].next) scratch.ids.push_back(symbols[pos].id);
}

// Appends to `out`, trying the cheap routes first: single byte, whole word, cache, then merging.
void BpeModel::encodeWord(std::string_view word, Scratch& scratch, std::vector<int32_t>& out) const {
  if (word.empty()) return;
  if (word.size() == 1 && byteTokens_[static_cast<unsigned char>(word[0])] >= 0) {
    out.push_back(byteTokens_[static_cast<unsigned char>(word[0])]);
    return;
  }
  if (!wholeWords_.empty()) {
    auto it = wholeWords_.find(std::string(word));
    if (it != wholeWords_.end()) {
      out.push_back(it->second);
      return;
    }
  }
  // Words over 256 bytes skip the cache both ways and are merged each time.
  const bool cacheable = word.size() <= Cache::kLongestWord;
  const size_t hash = cacheable ? std::hash<std::string_view>{}(word) : 0;
  if (cacheable && cache_->lookup(word, hash, out)) return;
  mergeWord(word, scratch);
  out.insert(out.end(), scratch.ids.begin(), scratch.ids.end());
  if (cacheable) cache_->insert(word, hash, scratch.ids);
}

}  // namespace ferrule::tokenization
