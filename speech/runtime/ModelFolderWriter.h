// Writes compiled model folders (model.json + weight.bin) in the format
// Model::load reads. Used by the model generator and by tests.
//
// Tensors are streamed to weight.bin as they are added, each at a 64-byte
// aligned offset; finish() writes model.json with the tensor table, the size
// and the checksum of weight.bin.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/Json.h"
#include "speech/runtime/Architecture.h"
#include "speech/runtime/Checksum.h"

namespace speech::runtime {

class ModelFolderWriter {
 public:
  // Creates `folder` (and its parents) and starts weight.bin. Throws
  // RuntimeError when it cannot.
  ModelFolderWriter(const std::string& folder, const std::string& architecture);
  ~ModelFolderWriter();

  void setDescription(const std::string& text) { description_ = text; }
  base::OrderedJson& config() { return config_; }
  void addInput(const std::string& name, ElementType type, const Shape& shape, bool optional = false);
  void addOutput(const std::string& name, ElementType type, const Shape& shape);
  // A decoder step over a cache the caller keeps: the cache's five inputs,
  // and the step's two cache columns as outputs.
  void addCacheInputs(int64_t cacheDim, int64_t maxSeq);
  void addCacheOutputs(int64_t cacheDim);
  // The speech decoder's stack history: config "stack_history", the optional
  // input "stack_context" and the output "stack_context_update".
  void addSpeechStackHistory(const SpeechStackSizes& sizes);
  // The sizes TransformerShape::fromConfig reads back.
  void setTransformerConfig(int64_t layers, int64_t width, int64_t heads, int64_t kvHeads, int64_t headDim,
                            int64_t ffn, int64_t maxSeq, double eps, double ropeTheta);

  // Appends one tensor; `data` holds count(shape) elements of `type`.
  void addTensor(const std::string& name, WeightType type, const Shape& shape, const void* data);

  // Writes model.json; the folder is complete afterwards.
  void finish();

 private:
  void write(const void* data, size_t bytes);

  std::string folder_;
  std::string architecture_;
  std::string description_;
  base::OrderedJson config_ = base::OrderedJson::object();
  base::OrderedJson inputs_ = base::OrderedJson::array();
  base::OrderedJson outputs_ = base::OrderedJson::array();
  base::OrderedJson tensors_ = base::OrderedJson::array();
  std::FILE* weights_ = nullptr;
  int64_t offset_ = 0;
  ChecksumBuilder checksum_;
};

}  // namespace speech::runtime
