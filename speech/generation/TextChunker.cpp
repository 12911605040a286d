/*
 * Splits long text into pieces of about targetChunkSize tokens, cutting at natural boundaries
 * where it can. The text is encoded once, and an offset walks over those tokens: each window is
 * decoded back to text, cut by lastNaturalBoundary and encoded again to learn how far to advance.
 * Sizes are counted in tokens, while cuts are made in bytes of UTF-8 text.
 */
#include "speech/generation/TextChunker.h"

#include <algorithm>

#include "base/Text.h"

namespace speech {

std::string trimmed(std::string_view text) {
  // Forward over the whole text, so that an ill-formed byte is one step of
  // its own (U+FFFD, never white space) wherever it stands.
  size_t begin = text.size(), end = 0;
  for (size_t i = 0; i < text.size();) {
    const base::Utf8Step step = base::decodeUtf8At(text, i);
    if (!base::isUnicodeWhiteSpace(step.point)) {
      begin = std::min(begin, i);
      end = i + step.length;
    }
    i += step.length;
  }
  // Text of white space alone leaves begin at its size and end at 0, which gives an empty string.
  // For "  a b " they are 2 and 5, giving "a b".
  return begin < end ? std::string(text.substr(begin, end - begin)) : std::string();
}

// The end (one past the last byte) of the last occurrence of any of `marks`,
// or npos.
static size_t endOfLast(std::string_view text, std::initializer_list<std::string_view> marks) {
  size_t best = std::string_view::npos;
  for (std::string_view mark : marks) {
    size_t at = text.rfind(mark);
    if (at == std::string_view::npos) continue;
    size_t end = at + mark.size();
    if (best == std::string_view::npos || end > best) best = end;
  }
  return best;
}

// Any acceptable sentence end wins over a later comma, and a comma over a later space. Only the
// last mark of a group is tried: if the text before it has too few tokens, the next weaker group
// gets its turn.
std::optional<std::string> lastNaturalBoundary(std::string_view text, int minTokenCount, const EncodeText& encode) {
  auto acceptable = [&](const std::string& candidate) {
    return int64_t(encode(candidate).size()) >= int64_t(minTokenCount);
  };
  // Sentence ends, then clause marks ("–" is the en dash).
  for (auto marks : {std::initializer_list<std::string_view>{".", "!", "?", "\n"},
                     std::initializer_list<std::string_view>{",", ";", ":", "-", "\xE2\x80\x93"}}) {
    size_t end = endOfLast(text, marks);
    if (end == std::string_view::npos) continue;
    std::string candidate = trimmed(text.substr(0, end));
    if (acceptable(candidate)) return candidate;
  }
  size_t space = text.rfind(' ');
  if (space != std::string_view::npos) {
    std::string candidate = trimmed(text.substr(0, space));
    if (acceptable(candidate)) return candidate;
  }
  return std::nullopt;
}

std::vector<std::string> TextChunker::chunk(std::string_view text) const {
  const std::string whole = trimmed(text);
  if (whole.empty()) return {};
  const std::vector<int32_t> tokens = encodeText(whole);
  if (int64_t(tokens.size()) <= int64_t(targetChunkSize)) return {whole};

  std::vector<std::string> pieces;
  size_t offset = 0;  // tokens already spoken for
  for (;;) {
    const size_t remaining = tokens.size() - offset;
    if (int64_t(remaining) <= int64_t(targetChunkSize)) {
      std::string tail = trimmed(decodeTokens(std::vector<int32_t>(tokens.begin() + offset, tokens.end())));
      if (!tail.empty()) {
        // A tail that is too short joins the piece before it, which may then exceed
        // targetChunkSize.
        if (int64_t(encodeText(tail).size()) < int64_t(minChunkSize) && !pieces.empty())
          pieces.back() += " " + tail;
        else
          pieces.push_back(std::move(tail));
      }
      break;
    }
    const size_t windowSize = size_t(std::max(targetChunkSize, 0));
    std::string window = trimmed(
        decodeTokens(std::vector<int32_t>(tokens.begin() + offset, tokens.begin() + offset + windowSize)));
    // Without an acceptable boundary the whole window becomes the piece.
    std::string piece = lastNaturalBoundary(window, minChunkSize, encodeText).value_or(window);
    const size_t used = encodeText(piece).size();
    if (!piece.empty()) pieces.push_back(std::move(piece));
    // Advancing by at least one token makes the loop end, and by at most `remaining` keeps the
    // unsigned subtraction above from wrapping. With 25 tokens, a target of 10 and a piece of 7,
    // 18 remain.
    offset += std::max<size_t>(1, std::min(used, remaining));
  }
  return pieces;
}

}  // namespace speech
