// Added tokens (control tokens such as "<|im_start|>") are found in the text
// before anything else runs, so that they are never split or normalised.
// Matching is leftmost-longest, like the tokenizer.json format prescribes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ferrule::tokenization {

struct AddedToken {
  int32_t id = 0;
  std::string content;
  bool singleWord = false;  // only as a whole word (no word character on either side)
  bool lstrip = false;      // takes the white space before it
  bool rstrip = false;      // takes the white space after it
  bool normalized = false;  // matched in the normalised text rather than the raw text
  bool special = false;     // a control token (skipped by decode when asked)
};

class AddedTokenMatcher {
 public:
  AddedTokenMatcher() = default;
  explicit AddedTokenMatcher(std::vector<const AddedToken*> tokens);

  bool empty() const { return tokens_.empty(); }

  // Cuts valid UTF-8 `text` into pieces: `onText(piece)` for text between
  // tokens, `onToken(token)` for each token found, in order.
  template <typename OnText, typename OnToken>
  void split(std::string_view text, OnText&& onText, OnToken&& onToken) const {
    size_t pieceStart = 0, pos = 0;
    while (pos < text.size()) {
      if (!firstByte_[static_cast<unsigned char>(text[pos])]) {
        ++pos;
        continue;
      }
      size_t start = pos, end = 0;
      const AddedToken* token = longestAt(text, pos, end);
      if (!token) {
        ++pos;
        continue;
      }
      if (!accept(*token, text, pieceStart, start, end)) {
        pos = end;
        continue;
      }
      if (start > pieceStart) onText(text.substr(pieceStart, start - pieceStart));
      onToken(*token);
      pieceStart = pos = end;
    }
    if (pieceStart < text.size()) onText(text.substr(pieceStart));
  }

 private:
  struct Node {
    int32_t token = -1;  // index into tokens_ of the token ending here
    std::vector<std::pair<unsigned char, int32_t>> edges;
  };

  const AddedToken* longestAt(std::string_view text, size_t pos, size_t& end) const;
  // Applies single_word, lstrip and rstrip; may widen [start, end).
  bool accept(const AddedToken& token, std::string_view text, size_t pieceStart, size_t& start,
              size_t& end) const;

  std::vector<const AddedToken*> tokens_;
  std::vector<Node> nodes_;
  bool firstByte_[256] = {};
};

}  // namespace ferrule::tokenization
