// The text tokenizer's files in a converted repository: the checkpoint's
// tokenizer.json as it is, or one made from its vocab.json, merges.txt and
// the added tokens of tokenizer_config.json (the byte-level BPE of the Qwen
// tokenizers), since the engine's tokenizer reads tokenizer.json.
#pragma once

#include <string>

namespace tools {

// Writes `out`/tokenizer.json (and tokenizer_config.json when the checkpoint
// has one). Throws ConversionError naming the file that is missing or bad.
void writeTokenizerFiles(const std::string& checkpoint, const std::string& out);

}  // namespace tools
