// The published Qwen3 TTS 12 Hz customvoice checkpoint (official layout:
// config.json, model.safetensors or its sharded index, the text tokenizer
// files, speech_tokenizer/config.json and model.safetensors) to the model
// repository the engine loads:
//   <out>/qwen3_tts/<component>/12hz-0.6b-customvoice/<variant>/<Name>.mlmodelc
// plus the text tokenizer at <out>. README.md beside this file is the whole
// mapping. Every size comes from the two config files.
#pragma once

#include <functional>
#include <string>

#include "tools/speech/runtime/convert-qwen3-tts/Safetensors.h"

namespace tools {

// w8: weight matrices int8; w4: the code decoder's and the code predictor's
// transformer layers 4-bit, the rest as in w8; fp16: every tensor half floats.
enum class WeightFormat { w8, fp16, w4 };

// Writes the repository into a folder beside `out` and renames it to `out`
// when complete: a failure (ConversionError naming the tensor or file) leaves
// nothing at `out`. `out` must not exist yet. `progress` is told each
// component as it is written.
void convertCheckpoint(const std::string& checkpoint, const std::string& out, WeightFormat format,
                       const std::function<void(const std::string&)>& progress = {});

}  // namespace tools
