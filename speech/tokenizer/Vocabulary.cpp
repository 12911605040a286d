/*
 * Keeps token texts in an append-only arena and finds ids through a hash index with linear
 * probing. The index stores only ids, so each comparison reads the text back through spans_. set()
 * grows the index before it gets more than two thirds full, which leaves the free slot that ends
 * every unsuccessful probe.
 */
#include "speech/tokenizer/Vocabulary.h"

#include <algorithm>
#include <functional>

namespace ferrule::tokenization {

void Vocabulary::reserve(size_t tokens, size_t bytes) {
  arena_.reserve(bytes);
  spans_.reserve(tokens);
  // The smallest power of two, from 16 up, that holds the tokens at two thirds load; slotOf masks
  // with size - 1 and needs that power. For 150000 tokens it is 262144.
  size_t capacity = 16;
  while (capacity * 2 < tokens * 3) capacity <<= 1;
  if (capacity <= index_.size()) return;
  // Re-index in the order the names were set (the arena only grows), so that
  // the id set last still wins a shared text.
  std::vector<int32_t> ids;
  for (size_t id = 0; id < spans_.size(); ++id)
    if (spans_[id].second != kNone) ids.push_back(static_cast<int32_t>(id));
  std::sort(ids.begin(), ids.end(), [&](int32_t a, int32_t b) { return spans_[a].first < spans_[b].first; });
  index_.assign(capacity, -1);
  entries_ = 0;
  for (int32_t id : ids) {
    const size_t slot = slotOf(text(id));
    if (index_[slot] < 0) ++entries_;
    index_[slot] = id;
  }
}

size_t Vocabulary::slotOf(std::string_view token) const {
  const size_t mask = index_.size() - 1;
  for (size_t i = std::hash<std::string_view>{}(token) & mask;; i = (i + 1) & mask)
    if (index_[i] < 0 || text(index_[i]) == token) return i;
}

void Vocabulary::grow() {
  const size_t tokens = std::max<size_t>(16, index_.size());
  index_.clear();
  reserve(tokens * 2, arena_.size());
}

void Vocabulary::set(int32_t id, std::string_view token) {
  if (static_cast<size_t>(id) >= spans_.size()) spans_.resize(static_cast<size_t>(id) + 1, {0, kNone});
  // With 16 slots the eleventh text triggers growth, since 11 * 3 > 32. This comes before any slot
  // is computed because growing moves them all.
  if ((entries_ + 1) * 3 > index_.size() * 2) grow();
  const size_t previousSlot = has(id) ? slotOf(text(id)) : index_.size();
  spans_[id] = {static_cast<uint32_t>(arena_.size()), static_cast<uint32_t>(token.size())};
  arena_.append(token);
  // A renamed id leaves its old slot; empty it by re-inserting what follows it.
  if (previousSlot < index_.size() && index_[previousSlot] == id) {
    const size_t mask = index_.size() - 1;
    index_[previousSlot] = -1;
    --entries_;
    // A probe stops at the first free slot, so entries further along the run would become
    // unreachable behind the new gap.
    for (size_t i = (previousSlot + 1) & mask; index_[i] >= 0; i = (i + 1) & mask) {
      const int32_t moved = index_[i];
      index_[i] = -1;
      index_[slotOf(text(moved))] = moved;
    }
  }
  const size_t slot = slotOf(token);
  if (index_[slot] < 0) ++entries_;
  index_[slot] = id;
}

int32_t Vocabulary::find(std::string_view token) const {
  // slotOf needs at least one slot to probe.
  if (index_.empty()) return -1;
  return index_[slotOf(token)];
}

}  // namespace ferrule::tokenization
