// Inside the runtime: the weight tensors of a loaded model folder, and the
// architectures that compute with them. One architecture per model kind,
// each in its own file, registered in Architecture.cpp.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/Json.h"
#include "speech/runtime/Model.h"

namespace speech::runtime {

// Element types of stored tensors.
enum class WeightType { float16, float32, int8, int4 };
const char* weightTypeName(WeightType type);
// Bytes of `count` values of a type (4-bit values two a byte, in the layout
// of Kernels.h when they form a matrix).
int64_t tensorBytes(WeightType type, int64_t count);

struct Tensor {
  std::string name;
  WeightType type = WeightType::float16;
  Shape shape;
  const void* data = nullptr;
  int64_t count() const;
};

// A weight matrix of `rows` x `cols`, rows contiguous: half floats, or int8
// or int4 with one half-float scale per `group` elements of a row. Stored as
// "<name>.weight" (any rank: the first dimension is the rows, the rest
// flattened into the columns) and, when quantized, "<name>.scales" [rows,
// cols / group].
struct Matrix {
  std::string name;
  int64_t rows = 0;
  int64_t cols = 0;
  bool quantized = false;
  bool fourBit = false;  // quantized rows of int4 rather than int8
  const void* data = nullptr;
  const Float16* scales = nullptr;
  int64_t group = 0;

  int64_t rowBytes() const;
  int64_t bytes() const;
  // `count` rows from row `first`, sharing the data.
  Matrix rowRange(int64_t first, int64_t count) const;
};

// A problem found while loading: the model folder does not describe a model
// this runtime can run. Model::load reports it as "Could not open ...".
struct LoadProblem : Error {
  explicit LoadProblem(const std::string& message) : Error(message) {}
};

// What an architecture sees while it is being built.
class LoadContext {
 public:
  LoadContext(const base::Json& config, const std::unordered_map<std::string, Tensor>& tensors)
      : config_(config), tensors_(tensors) {}

  // Hyper-parameters from model.json's "config" object.
  int64_t integer(const std::string& key) const;
  // An optional hyper-parameter: `fallback` when the key is absent.
  int64_t integer(const std::string& key, int64_t fallback) const;
  double number(const std::string& key) const;
  std::vector<int64_t> integers(const std::string& key) const;

  // A tensor of exactly this type and shape.
  const Tensor& tensor(const std::string& name, WeightType type, const Shape& shape) const;
  // A half-float tensor of this shape, widened to floats.
  std::vector<float> floats(const std::string& name, const Shape& shape) const;
  // "<name>.weight" with this shape, half or int8 (then with its scales).
  Matrix matrix(const std::string& name, const Shape& shape) const;
  bool has(const std::string& name) const { return tensors_.count(name) != 0; }
  const base::Json& config() const { return config_; }

 private:
  const base::Json& config_;
  const std::unordered_map<std::string, Tensor>& tensors_;
};

class Architecture {
 public:
  virtual ~Architecture() = default;

  // The inputs and outputs this architecture takes and gives for its
  // hyper-parameters; model.json must declare exactly these.
  virtual std::vector<FeatureDescription> inputs() const = 0;
  virtual std::vector<FeatureDescription> outputs() const = 0;

  // One prediction. Arrays come in the order of inputs() and outputs(), all
  // contiguous with the declared types and shapes. Throws RuntimeError for an
  // input value the model cannot take.
  // `options` may let it skip parts of outputs the caller does not read.
  virtual void predict(const std::vector<const MultiArray*>& inputs, const std::vector<MultiArray*>& outputs,
                       const PredictionOptions& options) const = 0;

  // Cached decoders that can run consecutive steps in one pass
  // (Model::predictSteps) name the features that carry one entry per step;
  // the others give none.
  virtual std::vector<std::string> stepFeatures() const { return {}; }
  virtual void predictSteps(const std::vector<const MultiArray*>& inputs, const std::vector<MultiArray*>& outputs,
                            int64_t steps) const;
};

// The features of a decoder step over a cache the caller keeps: the cache's
// five inputs (cache_length, the two masks, key_cache, value_cache), and the
// step's key and value columns as outputs.
std::vector<FeatureDescription> cacheInputFeatures(int64_t cacheDim, int64_t maxSeq);
std::vector<FeatureDescription> cacheOutputFeatures(int64_t cacheDim);

// The size of the speech decoder's stack history ("stack_context") for these
// sizes of its upsampling stack: per stage, the input rows before a frame
// that its convolutions read, times its channels.
struct SpeechStackSizes {
  int64_t hidden = 0;
  std::vector<int64_t> upsampleRatios;
  int64_t convnextKernel = 0;
  int64_t channels = 0;  // of the decoder's input convolution
  std::vector<int64_t> rates;
  std::vector<int64_t> dilations;
  int64_t kernel = 0;
};
int64_t speechStackHistorySize(const SpeechStackSizes& sizes);

// Builds the architecture named `kind`; throws LoadProblem for an unknown kind
// or a missing or mis-shaped tensor.
std::unique_ptr<Architecture> makeArchitecture(const std::string& kind, const LoadContext& context);

// The architectures (one file each).
std::unique_ptr<Architecture> makeEmbedder(const LoadContext& context);
std::unique_ptr<Architecture> makeTextProjector(const LoadContext& context);
std::unique_ptr<Architecture> makeCodeDecoder(const LoadContext& context);
std::unique_ptr<Architecture> makeMultiCodeDecoder(const LoadContext& context);
std::unique_ptr<Architecture> makeSpeechDecoder(const LoadContext& context);

}  // namespace speech::runtime
