// make-model-repo --size tiny|full --seed N --out DIR [--weights w8|w4]
//
// Writes a complete synthetic model repository (the six Qwen3 speech models
// with random weights) under DIR, in the layout the engine loads. The same
// size, seed and weights give the same files.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "tools/speech/runtime/make-model-repo/ModelRepoGenerator.h"

namespace {

int usage(const char* problem) {
  std::fprintf(stderr, "make-model-repo: %s\nusage: make-model-repo --size tiny|full --seed N --out DIR [--weights w8|w4]\n", problem);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string size, seedText, out, weights = "w8";
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (flag != "--size" && flag != "--seed" && flag != "--out" && flag != "--weights")
      return usage(("unknown argument " + flag).c_str());
    if (i + 1 >= argc) return usage((flag + " needs a value").c_str());
    std::string value = argv[++i];
    (flag == "--size" ? size : flag == "--seed" ? seedText : flag == "--out" ? out : weights) = value;
  }
  if (size != "tiny" && size != "full") return usage("--size must be tiny or full");
  if (weights != "w8" && weights != "w4") return usage("--weights must be w8 or w4");
  if (out.empty()) return usage("--out is required");
  uint64_t seed = 0;
  if (!seedText.empty()) {
    char* end = nullptr;
    seed = std::strtoull(seedText.c_str(), &end, 10);
    if (*end || seedText[0] == '-') return usage("--seed must be a whole number");
  }
  try {
    tools::writeModelRepo(out, size == "full" ? tools::RepoSize::full : tools::RepoSize::tiny, seed,
                          weights == "w4" ? tools::RepoWeights::w4 : tools::RepoWeights::w8,
                          [](const tools::GeneratedModel& model) {
                            std::printf("%s/%s: %s (%lld bytes)\n", model.component.c_str(), model.variant.c_str(),
                                        model.folder.c_str(), static_cast<long long>(model.weightBytes));
                            std::fflush(stdout);
                          });
  } catch (const std::exception& error) {
    std::fprintf(stderr, "make-model-repo: %s\n", error.what());
    return 2;
  }
  return 0;
}
