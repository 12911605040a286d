// model-run --model PATH.mlmodelc --input NAME=FILE.npy ... --out DIR
// One prediction of one model folder: each input from a .npy file (converted
// to the type the model declares, its shape exactly the declared one), each
// output written as DIR/<name>.npy.
#include <cstdio>
#include <string>
#include <vector>

#include "base/Files.h"
#include "speech/runtime/Model.h"
#include "tools/speech/runtime/model-run/Npy.h"

namespace {

using namespace speech::runtime;

int usage() {
  std::fprintf(stderr, "usage: model-run --model PATH.mlmodelc --input NAME=FILE.npy ... --out DIR\n");
  return 2;
}

// `array` as the declared input: same shape, converted to its element type.
MultiArray asDeclared(const MultiArray& array, const FeatureDescription& declared) {
  if (array.shape() != declared.shape)
    throw std::runtime_error("input " + declared.name + " has shape " + shapeText(array.shape()) +
                             ", the model takes " + shapeText(declared.shape));
  if (array.elementType() == declared.type) return array;
  MultiArray converted(declared.shape, declared.type);
  for (int64_t i = 0; i < array.count(); ++i) converted.setValue(i, array.value(i));
  return converted;
}

}  // namespace

int main(int argc, char** argv) {
  std::string modelPath, out;
  std::vector<std::pair<std::string, std::string>> inputs;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    const std::string value = argv[++i];
    if (arg == "--model") {
      modelPath = value;
    } else if (arg == "--out") {
      out = value;
    } else if (arg == "--input" && value.find('=') != std::string::npos) {
      inputs.emplace_back(value.substr(0, value.find('=')), value.substr(value.find('=') + 1));
    } else {
      return usage();
    }
  }
  if (modelPath.empty() || out.empty()) return usage();
  try {
    auto model = Model::load(modelPath);
    FeatureMap features;
    for (const auto& [name, file] : inputs) {
      const FeatureDescription* declared = model->description().input(name);
      if (!declared) throw std::runtime_error("the model has no input " + name);
      features[name] = asDeclared(tools::readNpy(file), *declared);
    }
    FeatureMap outputs = model->predict(features);
    std::string error;
    if (!base::makeFolders(out, 0755, &error)) throw std::runtime_error(out + ": " + error);
    for (const auto& [name, array] : outputs) tools::writeNpy(array, base::joinPath(out, name + ".npy"));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "model-run: %s\n", error.what());
    return 1;
  }
  return 0;
}
