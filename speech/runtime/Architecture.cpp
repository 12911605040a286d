/*
 * Checks and hands out the weights and hyper-parameters that an architecture is built from, and
 * picks the builder for a model kind. A builder asks LoadContext for config values and tensors by
 * name, and an absent or ill-formed one ends the build with LoadProblem, so later code can rely on
 * the shapes it asked for. Tensors and matrices point at weight data they do not own, so that data
 * must outlive them.
 */
#include "speech/runtime/Architecture.h"

#include "speech/runtime/RuntimeError.h"

namespace speech::runtime {

const char* weightTypeName(WeightType type) {
  switch (type) {
    case WeightType::float16: return "float16";
    case WeightType::float32: return "float32";
    case WeightType::int8: return "int8";
    case WeightType::int4: return "int4";
  }
  return "unknown";
}

// An odd number of int4 values is rounded up to a whole byte: 5 values take 3 bytes.
int64_t tensorBytes(WeightType type, int64_t count) {
  switch (type) {
    case WeightType::float16: return count * 2;
    case WeightType::float32: return count * 4;
    case WeightType::int8: return count;
    case WeightType::int4: return (count + 1) / 2;
  }
  return count;
}

// An empty shape counts as one value, and a zero dimension makes the count 0.
int64_t Tensor::count() const {
  int64_t n = 1;
  for (int64_t d : shape) n *= d;
  return n;
}

// Halving is exact for int4, because matrix() accepts only even groups that divide the columns.
// The scales are not part of a row's bytes.
int64_t Matrix::rowBytes() const {
  if (!quantized) return cols * 2;
  return fourBit ? cols / 2 : cols;
}

int64_t Matrix::bytes() const {
  int64_t total = rows * rowBytes();
  // Each row has cols / group scales of 2 bytes: 4 int4 rows of 64 columns in groups of 32 take 4
  // * 32 + 4 * 2 * 2 = 144 bytes. The group is 0 in an unquantized matrix, so the division must
  // stay behind this test.
  if (quantized) total += rows * (cols / group) * 2;
  return total;
}

// The range is not checked, so the caller must keep first + count within the rows. The scales have
// to move along with the data: with 64 int4 columns in groups of 32, first = 2 advances the data
// by 64 bytes and the scales by 4 entries.
Matrix Matrix::rowRange(int64_t first, int64_t count) const {
  Matrix part = *this;
  part.rows = count;
  part.data = static_cast<const char*>(data) + first * rowBytes();
  if (quantized) part.scales += first * (cols / group);
  return part;
}

int64_t LoadContext::integer(const std::string& key) const {
  auto value = base::integerMember(config_, key);
  if (!value) throw LoadProblem("config has no integer \"" + key + "\"");
  return *value;
}

int64_t LoadContext::integer(const std::string& key, int64_t fallback) const {
  // The fallback covers only an absent key; one that is present but not an integer still throws.
  return config_.is_object() && config_.contains(key) ? integer(key) : fallback;
}

double LoadContext::number(const std::string& key) const {
  auto value = base::numberMember(config_, key);
  if (!value) throw LoadProblem("config has no number \"" + key + "\"");
  return *value;
}

// An empty list is accepted and gives an empty vector, so a caller that needs entries must check
// for them.
std::vector<int64_t> LoadContext::integers(const std::string& key) const {
  const base::Json* list = base::arrayMember(config_, key);
  if (!list) throw LoadProblem("config has no list \"" + key + "\"");
  std::vector<int64_t> values;
  for (const auto& item : *list) {
    if (!item.is_number_integer()) throw LoadProblem("config list \"" + key + "\" holds a non-integer");
    values.push_back(item.get<int64_t>());
  }
  return values;
}

// The shape must match in rank as well as in sizes, so {8, 64} does not pass for {8, 64, 1}. The
// result refers into the tensor map and is valid only as long as the map is.
const Tensor& LoadContext::tensor(const std::string& name, WeightType type, const Shape& shape) const {
  auto found = tensors_.find(name);
  if (found == tensors_.end()) throw LoadProblem("model.json has no tensor '" + name + "'");
  const Tensor& tensor = found->second;
  if (tensor.type != type || tensor.shape != shape)
    throw LoadProblem("tensor '" + name + "' is " + weightTypeName(tensor.type) + " " + shapeText(tensor.shape) +
                      ", expected " + weightTypeName(type) + " " + shapeText(shape));
  return tensor;
}

std::vector<float> LoadContext::floats(const std::string& name, const Shape& shape) const {
  // The type check in tensor() is what makes the cast to Float16 below valid.
  const Tensor& t = tensor(name, WeightType::float16, shape);
  std::vector<float> values(size_t(t.count()));
  for (size_t i = 0; i < values.size(); ++i) values[i] = toFloat(static_cast<const Float16*>(t.data)[i]);
  return values;
}

// The stored type of the weights decides the form of the matrix, so a caller handles half-float
// and quantized models with the same request.
Matrix LoadContext::matrix(const std::string& name, const Shape& shape) const {
  std::string weightName = name + ".weight";
  auto found = tensors_.find(weightName);
  if (found == tensors_.end()) throw LoadProblem("model.json has no tensor '" + weightName + "'");
  Matrix matrix;
  matrix.name = name;
  matrix.rows = shape.at(0);
  matrix.cols = 1;
  // The shape {8, 4, 16} becomes 8 rows of 64 columns, and a shape of one dimension gets a single
  // column.
  for (size_t i = 1; i < shape.size(); ++i) matrix.cols *= shape[i];
  const WeightType type = found->second.type;
  if (type == WeightType::int8 || type == WeightType::int4) {
    // Looked up again through tensor() to have the shape checked too; the type matches by
    // construction.
    const Tensor& weights = tensor(weightName, type, shape);
    auto scales = tensors_.find(name + ".scales");
    if (scales == tensors_.end()) throw LoadProblem("model.json has no tensor '" + name + ".scales'");
    const Shape& scaleShape = scales->second.shape;
    // The number of scales per row must be tested as positive before it serves as a divisor.
    if (scales->second.type != WeightType::float16 || scaleShape.size() != 2 || scaleShape[0] != matrix.rows ||
        scaleShape[1] <= 0 || matrix.cols % scaleShape[1] != 0)
      throw LoadProblem("tensor '" + name + ".scales' is " + weightTypeName(scales->second.type) + " " +
                        shapeText(scaleShape) + ", which does not fit " + shapeText(shape));
    matrix.quantized = true;
    matrix.fourBit = type == WeightType::int4;
    matrix.data = weights.data;
    matrix.scales = static_cast<const Float16*>(scales->second.data);
    // The group size is not stored but follows from the scales: 64 columns with 2 scales per row
    // give groups of 32.
    matrix.group = matrix.cols / scaleShape[1];
    // A group's values pair up in its bytes, the first half with the second.
    if (matrix.fourBit && matrix.group % 2 != 0)
      throw LoadProblem("tensor '" + weightName + "' is int4 in groups of " + std::to_string(matrix.group) +
                        " values, an odd number");
  } else {
    // Float32 weights end up here as well and are refused by the type check, since a matrix holds
    // only half floats, int8 or int4.
    matrix.data = tensor(weightName, WeightType::float16, shape).data;
  }
  return matrix;
}

// The default for architectures without a multi-step pass, matching the empty list that
// stepFeatures() gives by default.
void Architecture::predictSteps(const std::vector<const MultiArray*>&, const std::vector<MultiArray*>&,
                                int64_t) const {
  throw RuntimeError("The model cannot predict several steps in one pass");
}

// The order is part of the contract, because predict() receives its arrays by position and not by
// name.
std::vector<FeatureDescription> cacheInputFeatures(int64_t cacheDim, int64_t maxSeq) {
  return {
      {"cache_length", ElementType::int32, {1}},
      {"kv_cache_update_mask", ElementType::float16, {1, maxSeq}},
      {"key_padding_mask", ElementType::float16, {1, maxSeq}},
      {"key_cache", ElementType::float16, {1, cacheDim, 1, maxSeq}},
      {"value_cache", ElementType::float16, {1, cacheDim, 1, maxSeq}},
  };
}

// The last dimension is 1 where the input caches have maxSeq: a step gives only its own column,
// and the cache stays with the caller.
std::vector<FeatureDescription> cacheOutputFeatures(int64_t cacheDim) {
  return {
      {"key_cache_updates", ElementType::float16, {1, cacheDim, 1, 1}},
      {"value_cache_updates", ElementType::float16, {1, cacheDim, 1, 1}},
  };
}

// Kinds are matched exactly, including case. A new architecture needs a line here as well as its
// builder.
std::unique_ptr<Architecture> makeArchitecture(const std::string& kind, const LoadContext& context) {
  if (kind == "embedder") return makeEmbedder(context);
  if (kind == "text_projector") return makeTextProjector(context);
  if (kind == "qwen3_code_decoder") return makeCodeDecoder(context);
  if (kind == "qwen3_multi_code_decoder") return makeMultiCodeDecoder(context);
  if (kind == "qwen3_speech_decoder") return makeSpeechDecoder(context);
  throw LoadProblem("unknown architecture \"" + kind + "\"");
}

}  // namespace speech::runtime
