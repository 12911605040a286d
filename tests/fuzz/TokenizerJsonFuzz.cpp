// A tokenizer.json as the speech engine loads it (the SAX reader of its
// vocabulary and merges, then the pre-tokenizer, normalizer, added tokens and
// post-processor), then a few encodes and decodes with whatever loaded: a
// file is refused with a TokenizerError naming it, or it encodes and decodes
// without fault, and every id it gives names a token.
#include "speech/tokenizer/Tokenizer.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

using fuzz::check;

const char* const kTexts[] = {"", "Hello, world!", "  two  spaces\n\ttab", "<|im_start|>user\nhi<|im_end|>",
                              "ünïcödé 日本語 😀", "\xff\xfe broken \xc3"};

void exercise(const ferrule::Tokenizer& tokenizer) {
  for (const char* text : kTexts) {
    std::vector<int32_t> ids;
    try {
      ids = tokenizer.encode(text);
    } catch (const ferrule::TokenizerError&) {
      continue;  // the split pattern's matcher gave up: a clear error
    }
    for (int32_t id : ids) check(tokenizer.idToToken(id).has_value(), "every id names a token");
    (void)tokenizer.decode(ids);
    (void)tokenizer.decode(ids, true);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes = fuzz::bytesOf(data, size);
  // A tokenizer_config.json may follow the tokenizer after a form feed.
  std::optional<std::string_view> config;
  if (size_t cut = bytes.find('\f'); cut != std::string_view::npos) {
    config = bytes.substr(cut + 1);
    bytes = bytes.substr(0, cut);
  }
  try {
    exercise(ferrule::Tokenizer::fromJson(bytes, "fuzz.json", config));
  } catch (const ferrule::TokenizerError& error) {
    check(std::string_view(error.what()).rfind("fuzz.json", 0) == 0, "a refusal names the file");
  }
  return 0;
}
