// Compiled models: loading a model folder, describing its inputs and outputs,
// and running predictions.
//
// A compiled model is a folder named <Name>.mlmodelc holding
//   model.json  format version, architecture and hyper-parameters, the named
//               inputs, outputs and states with element types and shapes,
//               and the table of weight tensors;
//   weight.bin  the tensor data, 64-byte aligned, memory-mapped at load.
// Loading checks the whole folder (the JSON, the tensor table against the
// architecture and against weight.bin's size, and weight.bin's checksum), so
// that a damaged copy fails at load with a message naming the file, never
// during a prediction.
//
// A loaded model is immutable: any number of threads may predict with it at
// once, and a prediction keeps no state between calls. Predictions read their
// input arrays in place and write outputs into arrays the caller keeps.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "speech/runtime/ComputeUnits.h"
#include "speech/runtime/MultiArray.h"
#include "speech/runtime/RuntimeError.h"

namespace speech::runtime {

// Every compute-unit choice is accepted; this runtime always computes on the
// CPU.
struct ModelConfiguration {
  ComputeUnits computeUnits = ComputeUnits::all;
};

// What the runtime offers beyond multi-arrays. Engines that find neither take
// their multi-array path: caches are passed in as arrays and the caller
// applies the update columns a model returns.
struct Capabilities {
  bool states = false;   // models with state buffers kept by the runtime
  bool tensors = false;  // tensor values and operations
};
Capabilities capabilities();

struct FeatureDescription {
  std::string name;
  ElementType type = ElementType::float16;
  Shape shape;
  // An input the caller may leave out ("optional": true in model.json); the
  // architecture then computes without it.
  bool optional = false;
};

struct ModelDescription {
  std::string architecture;  // e.g. "qwen3_code_decoder"
  std::string text;          // human-readable notes of the model's author
  std::vector<FeatureDescription> inputs;
  std::vector<FeatureDescription> outputs;
  std::vector<FeatureDescription> states;  // never any on this runtime

  const FeatureDescription* input(const std::string& name) const;
  const FeatureDescription* output(const std::string& name) const;
};

// Named arrays: a prediction's inputs or outputs.
using FeatureMap = std::unordered_map<std::string, MultiArray>;

struct PredictionOptions {
  // Outputs the caller reads only in part: output name -> the entries of its
  // dimension 1 the caller reads (none at all when the list is empty). A model
  // may skip computing the other entries, which then hold zeros. The
  // multi-code decoder's caller samples one head of "all_logits" per step.
  std::unordered_map<std::string, std::vector<int64_t>> readRows;
};

class Architecture;
struct WeightFile;

// The state buffers of a stateful model. This runtime offers no model state
// (capabilities().states is false), so none is ever made; engines keep the
// type to hold the choice point.
class State;

class Model {
 public:
  // Loads the model folder at `folder`. Throws RuntimeError::damagedModel
  // (repairable):
  //  - "Could not open <path>" (+ ": reason") when the folder, model.json or
  //    weight.bin is missing or unreadable, or model.json is not a valid
  //    description of a model this runtime knows (bad JSON, unknown
  //    architecture, missing or mis-shaped tensor);
  //  - a message naming weight.bin when that file is truncated, has the
  //    wrong size, or its contents do not match the recorded checksum.
  static std::shared_ptr<const Model> load(const std::string& folder, const ModelConfiguration& configuration = {});

  ~Model();

  const std::string& folder() const { return folder_; }
  const ModelConfiguration& configuration() const { return configuration_; }
  const ModelDescription& description() const { return description_; }
  // Bytes of weights, the whole of weight.bin.
  int64_t weightBytes() const;

  // Runs one prediction. Every declared input must be given with its declared
  // element type and shape (any strides), except optional ones. An output already present in
  // `outputs` with the declared type and shape is written in place; missing
  // outputs are made and added. Throws RuntimeError for a missing or
  // mismatched input or output, or an input value the model cannot take (such
  // as a token id outside its table).
  void predict(const FeatureMap& inputs, FeatureMap& outputs, const PredictionOptions& options = {}) const;
  FeatureMap predict(const FeatureMap& inputs) const;

  // Whether predictSteps is available: cached decoders that can take the
  // positions of a prompt in one pass, each weight read once for all of them.
  bool predictsSteps() const;
  // `steps` consecutive predictions of a cached decoder in one pass. Step s
  // sees the caches as the caller's update after each step leaves them: the
  // columns of the steps before it written at positions cache_length + 0 ..
  // cache_length + s - 1, the update mask one-hot at cache_length + s, the
  // padding mask opened (0) at cache_length + 1 .. cache_length + s, and the
  // rotary position cache_length + s. The per-step inputs and outputs ("input_embeds" and the
  // cache updates) carry `steps` entries along dimension 0; the other outputs
  // are the last step's. Each step gives the bits predict would give it.
  // Throws RuntimeError as predict does, when the model has no such pass, or
  // when the steps run past the end of the cache.
  void predictSteps(const FeatureMap& inputs, FeatureMap& outputs, int64_t steps) const;

 private:
  Model() = default;
  // Checks and gathers the arrays as `steps` steps take them (0: one
  // prediction), runs `compute` on them and hands back the outputs.
  void run(const FeatureMap& inputs, FeatureMap& outputs, int64_t steps,
           const std::function<void(const std::vector<const MultiArray*>&, const std::vector<MultiArray*>&)>&
               compute) const;
  std::string folder_;
  ModelConfiguration configuration_;
  ModelDescription description_;
  std::vector<FeatureDescription> inputOrder_;   // as the architecture takes them
  std::vector<FeatureDescription> outputOrder_;  // as the architecture gives them
  std::shared_ptr<WeightFile> weights_;
  std::unique_ptr<Architecture> architecture_;
};

}  // namespace speech::runtime
