// convert-qwen3-tts --checkpoint DIR --out DIR [--weights w8|w4|fp16]
// The official Qwen3 TTS 12 Hz customvoice checkpoint to a model repository
// speechd loads (speechd --model-folder DIR). See README.md beside this file.
#include <cstdio>
#include <string>

#include "tools/speech/runtime/convert-qwen3-tts/Converter.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: convert-qwen3-tts --checkpoint DIR --out DIR [--weights w8|w4|fp16]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string checkpoint, out, weights = "w8";
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    if (arg == "--checkpoint")
      checkpoint = argv[++i];
    else if (arg == "--out")
      out = argv[++i];
    else if (arg == "--weights")
      weights = argv[++i];
    else
      return usage();
  }
  if (checkpoint.empty() || out.empty() || (weights != "w8" && weights != "w4" && weights != "fp16")) return usage();
  const tools::WeightFormat format = weights == "w8"   ? tools::WeightFormat::w8
                                     : weights == "w4" ? tools::WeightFormat::w4
                                                       : tools::WeightFormat::fp16;
  try {
    tools::convertCheckpoint(
        checkpoint, out, format,
        [](const std::string& component) { std::fprintf(stderr, "converting %s\n", component.c_str()); });
  } catch (const std::exception& error) {
    std::fprintf(stderr, "convert-qwen3-tts: %s\n", error.what());
    return 1;
  }
  std::fprintf(stderr, "wrote %s\n", out.c_str());
  return 0;
}
