// Cuts normalised text into words for BPE: any number of Split steps (a regex
// or a literal string, with the five split behaviours), ended by the ByteLevel
// step. Words come out as raw UTF-8 bytes; the byte-level alphabet is applied
// implicitly by the BPE model, which is keyed by bytes.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "speech/tokenizer/Regex.h"

namespace ferrule::tokenization {

enum class SplitBehavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

struct PreTokenizerStep {
  enum class Kind { Split, ByteLevel } kind = Kind::Split;
  std::unique_ptr<Regex> regex;  // Split by pattern, or ByteLevel with use_regex
  std::string literal;           // Split by string
  SplitBehavior behavior = SplitBehavior::Isolated;
  bool invert = false;
  bool addPrefixSpace = false;  // ByteLevel
};

// The regex ByteLevel uses when asked to split by itself.
extern const char* const kByteLevelPattern;

class PreTokenizer {
 public:
  PreTokenizer() = default;
  // The last step must be ByteLevel.
  explicit PreTokenizer(std::vector<PreTokenizerStep> steps) : steps_(std::move(steps)) {}

  // Working state of one caller: the regex matchers and a buffer.
  class Scratch {
   public:
    explicit Scratch(const PreTokenizer& preTokenizer);

   private:
    friend class PreTokenizer;
    std::vector<std::unique_ptr<Regex::Matcher>> matchers;  // one per step, null without a regex
    std::string prefixed;
  };

  // Calls `emit(word)` for every word of valid UTF-8 `text`, in order.
  template <typename Emit>
  void run(std::string_view text, Scratch& scratch, Emit& emit) const {
    if (!text.empty()) runStep(0, text, scratch, emit);
  }

 private:
  struct Segment {
    size_t start, end;
    bool isMatch;
  };

  template <typename Emit>
  void runStep(size_t index, std::string_view piece, Scratch& scratch, Emit& emit) const;

  // Calls `onSegment(Segment)` for the alternating unmatched and matched parts of `piece`.
  template <typename OnSegment>
  static void segments(const PreTokenizerStep& step, Regex::Matcher* matcher, std::string_view piece,
                       OnSegment&& onSegment);

  std::vector<PreTokenizerStep> steps_;
};

template <typename OnSegment>
void PreTokenizer::segments(const PreTokenizerStep& step, Regex::Matcher* matcher, std::string_view piece,
                            OnSegment&& onSegment) {
  const bool flip = step.invert;
  size_t pos = 0, start = 0, end = 0;
  while (pos < piece.size()) {
    bool found;
    if (matcher) {
      found = matcher->find(piece, pos, start, end);
    } else {
      start = step.literal.empty() ? std::string_view::npos : piece.find(step.literal, pos);
      found = start != std::string_view::npos;
      end = found ? start + step.literal.size() : 0;
    }
    if (!found) break;
    if (start > pos) onSegment(Segment{pos, start, flip});
    onSegment(Segment{start, end, !flip});
    pos = end;
  }
  if (pos < piece.size()) onSegment(Segment{pos, piece.size(), flip});
}

template <typename Emit>
void PreTokenizer::runStep(size_t index, std::string_view piece, Scratch& scratch, Emit& emit) const {
  const PreTokenizerStep& step = steps_[index];
  Regex::Matcher* matcher = scratch.matchers[index].get();

  if (step.kind == PreTokenizerStep::Kind::ByteLevel) {
    if (step.addPrefixSpace && piece.front() != ' ') {
      scratch.prefixed.assign(1, ' ');
      scratch.prefixed.append(piece);
      piece = scratch.prefixed;
    }
    if (!matcher) {
      emit(piece);
      return;
    }
    segments(step, matcher, piece, [&](Segment s) { emit(piece.substr(s.start, s.end - s.start)); });
    return;
  }

  auto next = [&](size_t start, size_t end) {
    if (end > start) runStep(index + 1, piece.substr(start, end - start), scratch, emit);
  };
  // One pending segment is enough lookahead for every behaviour.
  bool pending = false;
  Segment held{0, 0, false};
  auto flush = [&] {
    if (pending) next(held.start, held.end);
    pending = false;
  };
  switch (step.behavior) {
    case SplitBehavior::Isolated:
      segments(step, matcher, piece, [&](Segment s) { next(s.start, s.end); });
      return;
    case SplitBehavior::Removed:
      segments(step, matcher, piece, [&](Segment s) {
        if (!s.isMatch) next(s.start, s.end);
      });
      return;
    case SplitBehavior::MergedWithPrevious:
      // A delimiter joins the piece before it, unless that piece is a delimiter too.
      segments(step, matcher, piece, [&](Segment s) {
        if (s.isMatch && pending && !held.isMatch) {
          held.end = s.end;
          held.isMatch = true;
          return;
        }
        flush();
        held = s;
        pending = true;
      });
      flush();
      return;
    case SplitBehavior::MergedWithNext:
      // A delimiter joins the piece after it, unless that piece is a delimiter too.
      segments(step, matcher, piece, [&](Segment s) {
        if (pending && !s.isMatch) {
          next(held.start, s.end);
          pending = false;
          return;
        }
        flush();
        if (s.isMatch) {
          held = s;
          pending = true;
        } else {
          next(s.start, s.end);
        }
      });
      flush();
      return;
    case SplitBehavior::Contiguous:
      segments(step, matcher, piece, [&](Segment s) {
        if (pending && held.isMatch == s.isMatch) {
          held.end = s.end;
          return;
        }
        flush();
        held = s;
        pending = true;
      });
      flush();
      return;
  }
}

}  // namespace ferrule::tokenization
