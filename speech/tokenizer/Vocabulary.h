// Token texts by id and ids by text, kept in one flat buffer with an
// open-addressing index: a 150 000-token vocabulary loads quickly and takes
// a few megabytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ferrule::tokenization {

class Vocabulary {
 public:
  void reserve(size_t tokens, size_t bytes);

  // Names `id` `text`. Setting an id again renames it; when two ids share a
  // text, lookups find the one set last.
  void set(int32_t id, std::string_view text);

  // -1 when no token has this text.
  int32_t find(std::string_view text) const;

  bool has(int32_t id) const {
    return id >= 0 && static_cast<size_t>(id) < spans_.size() && spans_[id].second != kNone;
  }
  std::string_view text(int32_t id) const { return {arena_.data() + spans_[id].first, spans_[id].second}; }
  // One more than the largest id.
  size_t size() const { return spans_.size(); }

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  size_t slotOf(std::string_view text) const;
  void grow();

  std::string arena_;
  std::vector<std::pair<uint32_t, uint32_t>> spans_;  // by id: offset and length in arena_
  std::vector<int32_t> index_;                         // ids by hash of their text; -1 free
  size_t entries_ = 0;
};

}  // namespace ferrule::tokenization
