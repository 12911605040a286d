/*
 * Builds a model folder in one pass: the constructor opens weight.bin, each tensor's bytes go
 * straight to disk, and descriptions gather in JSON members until finish() writes them out as
 * model.json. All weight bytes pass through write(), which keeps the running offset and checksum
 * in step with the file. Inputs, outputs, config and tensors must therefore be added before
 * finish(), which closes the weights first and turns later calls of itself into no-ops.
 */
#include "speech/runtime/ModelFolderWriter.h"

#include <cerrno>
#include <cstring>

#include "base/Files.h"

namespace speech::runtime {

namespace {
base::OrderedJson feature(const std::string& name, ElementType type, const Shape& shape, bool optional = false) {
  base::OrderedJson entry = base::OrderedJson::object();
  entry["name"] = name;
  entry["type"] = elementTypeName(type);
  entry["shape"] = shape;
  // The key is written only when true, so a required feature has no "optional" entry at all.
  if (optional) entry["optional"] = true;
  return entry;
}
}  // namespace

ModelFolderWriter::ModelFolderWriter(const std::string& folder, const std::string& architecture)
    : folder_(folder), architecture_(architecture) {
  std::string error;
  if (!base::makeFolders(folder, 0755, &error)) throw RuntimeError("Cannot create " + folder + ": " + error);
  std::string path = base::joinPath(folder, "weight.bin");
  // Mode "wb" empties a weight.bin left from an earlier run, so offsets start at 0.
  weights_ = std::fopen(path.c_str(), "wb");
  if (!weights_) throw RuntimeError("Cannot write " + path + ": " + std::strerror(errno));
}

ModelFolderWriter::~ModelFolderWriter() {
  // The file is still open here only if finish() was not reached; model.json is then not written.
  if (weights_) std::fclose(weights_);
}

void ModelFolderWriter::addInput(const std::string& name, ElementType type, const Shape& shape, bool optional) {
  inputs_.push_back(feature(name, type, shape, optional));
}

void ModelFolderWriter::addOutput(const std::string& name, ElementType type, const Shape& shape) {
  outputs_.push_back(feature(name, type, shape));
}

void ModelFolderWriter::addCacheInputs(int64_t cacheDim, int64_t maxSeq) {
  for (const FeatureDescription& input : cacheInputFeatures(cacheDim, maxSeq))
    addInput(input.name, input.type, input.shape);
}

void ModelFolderWriter::addCacheOutputs(int64_t cacheDim) {
  for (const FeatureDescription& output : cacheOutputFeatures(cacheDim))
    addOutput(output.name, output.type, output.shape);
}

void ModelFolderWriter::addSpeechStackHistory(const SpeechStackSizes& sizes) {
  const int64_t size = speechStackHistorySize(sizes);
  config_["stack_history"] = true;
  addInput("stack_context", ElementType::float32, {1, size}, true);
  addOutput("stack_context_update", ElementType::float32, {1, size});
}

void ModelFolderWriter::setTransformerConfig(int64_t layers, int64_t width, int64_t heads, int64_t kvHeads,
                                             int64_t headDim, int64_t ffn, int64_t maxSeq, double eps,
                                             double ropeTheta) {
  config_["layers"] = layers;
  config_["width"] = width;
  config_["heads"] = heads;
  config_["kv_heads"] = kvHeads;
  config_["head_dim"] = headDim;
  config_["ffn"] = ffn;
  config_["max_seq"] = maxSeq;
  config_["eps"] = eps;
  config_["rope_theta"] = ropeTheta;
}

void ModelFolderWriter::write(const void* data, size_t bytes) {
  // A zero-byte tensor skips fwrite. Checksum and offset move on only after a complete write, and
  // they include padding.
  if (bytes && std::fwrite(data, 1, bytes, weights_) != bytes)
    throw RuntimeError("Cannot write weight.bin in " + folder_ + ": " + std::strerror(errno));
  checksum_.add(data, bytes);
  offset_ += int64_t(bytes);
}

void ModelFolderWriter::addTensor(const std::string& name, WeightType type, const Shape& shape, const void* data) {
  static const char zeros[64] = {};
  // Pads with zeros up to the next multiple of 64: at offset 100 the remainder is 36, so 28 zeros
  // follow and the tensor starts at 128.
  if (offset_ % 64) write(zeros, size_t(64 - offset_ % 64));
  // An empty shape leaves the count at 1, a scalar; any zero dimension makes it 0.
  int64_t count = 1;
  for (int64_t d : shape) count *= d;
  int64_t bytes = tensorBytes(type, count);
  base::OrderedJson entry = base::OrderedJson::object();
  entry["name"] = name;
  entry["type"] = weightTypeName(type);
  entry["shape"] = shape;
  // Must be read after the padding and before write() below moves it past the tensor.
  entry["offset"] = offset_;
  entry["bytes"] = bytes;
  tensors_.push_back(entry);
  write(data, size_t(bytes));
}

void ModelFolderWriter::finish() {
  if (!weights_) return;
  // Closing flushes buffered bytes, so a full disk may show up only here. The pointer is cleared
  // on both paths to keep the destructor from closing twice.
  if (std::fclose(weights_) != 0) {
    weights_ = nullptr;
    throw RuntimeError("Cannot write weight.bin in " + folder_ + ": " + std::strerror(errno));
  }
  weights_ = nullptr;
  // Sixteen hex digits, leading zeros kept, plus the terminator.
  char checksumText[17];
  std::snprintf(checksumText, sizeof checksumText, "%016llx", static_cast<unsigned long long>(checksum_.finish()));
  base::OrderedJson root = base::OrderedJson::object();
  root["format"] = 1;
  root["architecture"] = architecture_;
  root["description"] = description_;
  root["config"] = config_;
  root["inputs"] = inputs_;
  root["outputs"] = outputs_;
  root["states"] = base::OrderedJson::array();
  root["weights"] = {{"file", "weight.bin"}, {"bytes", offset_}, {"checksum", checksumText}};
  root["tensors"] = tensors_;
  std::string error;
  if (!base::replaceFile(base::joinPath(folder_, "model.json"), root.dump(1) + "\n", &error))
    throw RuntimeError("Cannot write model.json in " + folder_ + ": " + error);
}

}  // namespace speech::runtime
