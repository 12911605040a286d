// Unicode normalisation of the text between added tokens (utf8proc).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ferrule::tokenization {

enum class NormalForm { NFC, NFD, NFKC, NFKD };

class Normalizer {
 public:
  Normalizer() = default;
  // Prepares what the forms need (for NFC, a table built once per process),
  // so that the first encode is as fast as the others.
  explicit Normalizer(std::vector<NormalForm> steps);

  bool empty() const { return steps_.empty(); }

  // Normalises valid UTF-8 `text` into `out` (replacing its contents). Returns
  // false when nothing changes, leaving `out` untouched, so callers can keep
  // using `text`.
  bool apply(std::string_view text, std::string& out) const;

 private:
  std::vector<NormalForm> steps_;
};

}  // namespace ferrule::tokenization
