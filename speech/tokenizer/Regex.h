// A compiled split pattern (PCRE2, UTF and Unicode properties, JIT when the
// platform has it). Patterns in tokenizer.json are written for Oniguruma; the
// only difference that matters for them is that Oniguruma's \s is Unicode
// White_Space, which includes U+0085 (NEXT LINE), while PCRE2's is not, so the
// pattern is adjusted before compiling.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace ferrule::tokenization {

class Regex {
 public:
  // Throws std::invalid_argument with PCRE2's message and the offset.
  explicit Regex(std::string_view pattern);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // Per-caller match state; one per thread (or per encode call).
  class Matcher {
   public:
    explicit Matcher(const Regex& regex);
    ~Matcher();
    Matcher(const Matcher&) = delete;
    Matcher& operator=(const Matcher&) = delete;

    // Finds the first non-empty match in `subject` at or after `from`. `subject`
    // must be valid UTF-8. Throws TokenizerError when the matcher gives up
    // (resource limits).
    bool find(std::string_view subject, size_t from, size_t& start, size_t& end);

   private:
    const Regex& regex_;
    void* matchData_;
  };

 private:
  void* code_;
  bool jit_ = false;
};

// Rewrites \s and \S so that PCRE2 matches what Oniguruma matches.
std::string withOnigurumaWhiteSpace(std::string_view pattern);

}  // namespace ferrule::tokenization
