// A checkpoint's tensors: one safetensors file, or the shards a
// <stem>.safetensors.index.json names, read by tensor name.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tools/speech/runtime/convert-qwen3-tts/Safetensors.h"

namespace tools {

class Checkpoint {
 public:
  // `folder`/<stem>.safetensors, else `folder`/<stem>.safetensors.index.json
  // with its shards. Throws ConversionError naming the file that is missing
  // or corrupt, or the tensor the index puts in a shard that lacks it.
  explicit Checkpoint(const std::string& folder, const std::string& stem = "model");

  bool has(const std::string& name) const { return where_.count(name) != 0; }
  // The tensor's values, widened to float; ConversionError naming the tensor
  // when it is absent or its shape is not `shape`.
  std::vector<float> read(const std::string& name, const std::vector<int64_t>& shape) const;

 private:
  std::vector<std::unique_ptr<SafetensorsFile>> files_;
  std::map<std::string, const StoredTensor*> where_;
};

}  // namespace tools
