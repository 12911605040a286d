/*
 * Finds added tokens with a byte trie built once from their contents. `split` skips positions by
 * the first-byte table, asks `longestAt` for the longest token there, and lets `accept` reject the
 * match or widen it over white space. The matcher keeps pointers to the tokens, so they must
 * outlive it.
 */
#include "speech/tokenizer/AddedTokens.h"

#include "base/Text.h"
#include "speech/tokenizer/Utf8.h"

namespace ferrule::tokenization {

AddedTokenMatcher::AddedTokenMatcher(std::vector<const AddedToken*> tokens) : tokens_(std::move(tokens)) {
  nodes_.emplace_back();
  for (size_t t = 0; t < tokens_.size(); ++t) {
    const std::string& content = tokens_[t]->content;
    if (content.empty()) continue;
    firstByte_[static_cast<unsigned char>(content[0])] = true;
    int32_t node = 0;
    for (unsigned char c : content) {
      int32_t next = -1;
      for (auto [byte, child] : nodes_[node].edges)
        if (byte == c) next = child;
      if (next < 0) {
        next = static_cast<int32_t>(nodes_.size());
        // The edge goes in before `nodes_` grows, and nodes are linked by index because growth may
        // move them.
        nodes_[node].edges.emplace_back(c, next);
        nodes_.emplace_back();
      }
      node = next;
    }
    // The first of two tokens with the same content wins.
    if (nodes_[node].token < 0) nodes_[node].token = static_cast<int32_t>(t);
  }
}

const AddedToken* AddedTokenMatcher::longestAt(std::string_view text, size_t pos, size_t& end) const {
  const AddedToken* found = nullptr;
  // A default-built matcher has no root node, but its first-byte table is all false, so `split`
  // never calls this.
  int32_t node = 0;
  for (size_t i = pos; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    int32_t next = -1;
    for (auto [byte, child] : nodes_[node].edges)
      if (byte == c) {
        next = child;
        break;
      }
    if (next < 0) break;
    node = next;
    // The walk goes on after a match: with tokens "ab" and "abcd", the text "abcx" fails at "x"
    // and returns "ab", with `end` two bytes past `pos`.
    if (nodes_[node].token >= 0) {
      found = tokens_[nodes_[node].token];
      end = i + 1;
    }
  }
  return found;
}

bool AddedTokenMatcher::accept(const AddedToken& token, std::string_view text, size_t pieceStart, size_t& start,
                               size_t& end) const {
  if (token.singleWord) {
    // Copies, because reading a neighbour moves the index and must not widen the match.
    size_t before = start, after = end;
    if (before > 0 && isWordCharacter(base::previousCodePoint(text, before))) return false;
    if (after < text.size() && isWordCharacter(base::nextCodePoint(text, after))) return false;
  }
  if (token.lstrip) {
    // Never reaches back into the previous token.
    while (start > pieceStart) {
      size_t before = start;
      if (!base::isUnicodeWhiteSpace(base::previousCodePoint(text, before))) break;
      start = before;
    }
  }
  if (token.rstrip) {
    while (end < text.size()) {
      size_t after = end;
      if (!base::isUnicodeWhiteSpace(base::nextCodePoint(text, after))) break;
      end = after;
    }
  }
  return true;
}

}  // namespace ferrule::tokenization
