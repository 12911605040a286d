// Arbitrary text through the Qwen3 tokenizer (added tokens, NFC, the split
// pattern, byte-level BPE) and back: every id names a token, ASCII text comes
// back exactly (NFC leaves it alone), and any text comes back as UTF-8.
#include "base/Text.h"
#include "speech/tokenizer/Tokenizer.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

using fuzz::check;

const ferrule::Tokenizer& qwen() {
  static const ferrule::Tokenizer tokenizer = ferrule::Tokenizer::fromFolder(QWEN_TOKENIZER_FOLDER);
  return tokenizer;
}

bool isAscii(std::string_view text) {
  for (unsigned char c : text)
    if (c >= 0x80) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)qwen();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::bytesOf(data, size);
  std::vector<int32_t> ids;
  try {
    ids = qwen().encode(text);
  } catch (const ferrule::TokenizerError&) {
    return 0;  // the split pattern's matcher gave up: a clear error
  }
  for (int32_t id : ids) check(qwen().idToToken(id).has_value(), "every id names a token");
  const std::string back = qwen().decode(ids);
  check(base::isValidUtf8(back), "decoding gives UTF-8");
  if (isAscii(text)) check(back == text, "ASCII text round-trips");
  return 0;
}
