/*
 * Turns a model folder into an immutable model and runs predictions with it. Loading parses
 * model.json, maps weight.bin, points the tensors into the mapping, compares the checksum if one
 * is recorded, then builds the architecture and holds the declared features against its own.
 * Problems found on the way surface as damaged-model errors that carry a path. Single and
 * multi-step predictions share one run method, which checks the named arrays, makes strided ones
 * contiguous and passes the architecture plain lists in its own feature order. Tensors hold bare
 * pointers into the mapping, so the model keeps it for its whole life.
 */
#include "speech/runtime/Model.h"

#include <functional>

#include <cerrno>
#include <cstring>
#include <unordered_map>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/Files.h"
#include "base/Json.h"
#include "speech/runtime/Architecture.h"
#include "speech/runtime/Checksum.h"
#include "speech/runtime/ThreadPool.h"

namespace speech::runtime {

Capabilities capabilities() { return Capabilities{}; }

// Returns a pointer into the description's own list, valid only as long as that list is unchanged,
// or null for an unknown name.
const FeatureDescription* ModelDescription::input(const std::string& name) const {
  for (const auto& feature : inputs)
    if (feature.name == name) return &feature;
  return nullptr;
}

const FeatureDescription* ModelDescription::output(const std::string& name) const {
  for (const auto& feature : outputs)
    if (feature.name == name) return &feature;
  return nullptr;
}

// weight.bin, mapped read-only for the life of the model.
struct WeightFile {
  void* base = nullptr;
  size_t size = 0;
  // base stays null when the recorded size is zero, since nothing is mapped then.
  ~WeightFile() {
    if (base) munmap(base, size);
  }
};

namespace {

const int64_t FORMAT_VERSION = 1;
const int64_t TENSOR_ALIGNMENT = 64;

// Reads errno, so it must run before any other call that could change it.
std::string errorText() { return std::strerror(errno); }

// Searches the names elementTypeName gives, so the spelling lives in one place. A new type must be
// added to this list to be readable from model.json.
std::optional<ElementType> elementTypeNamed(const std::string& name) {
  for (ElementType type : {ElementType::float16, ElementType::float32, ElementType::int32})
    if (name == elementTypeName(type)) return type;
  return std::nullopt;
}

std::optional<WeightType> weightTypeNamed(const std::string& name) {
  for (WeightType type : {WeightType::float16, WeightType::float32, WeightType::int8, WeightType::int4})
    if (name == weightTypeName(type)) return type;
  return std::nullopt;
}

// A shape of at most 2^40 elements in all.
std::optional<Shape> shapeMember(const base::Json& object) {
  const base::Json* list = base::arrayMember(object, "shape");
  if (!list) return std::nullopt;
  Shape shape;
  int64_t count = 1;
  for (const auto& item : *list) {
    // Each dimension is bounded by itself first, which keeps the division and product below within
    // int64_t.
    if (!item.is_number_integer() || item.get<int64_t>() < 0 || item.get<int64_t>() > (int64_t(1) << 40))
      return std::nullopt;
    int64_t d = item.get<int64_t>();
    // Dividing the limit tests the product before it is formed. For {2^20, 2^21}, count is 2^20
    // and the limit over d is 2^19, so the shape is refused. A zero dimension skips the test,
    // which would divide by zero, and makes count zero from there on.
    if (d && count > (int64_t(1) << 40) / d) return std::nullopt;
    count *= d;
    shape.push_back(d);
  }
  return shape;
}

std::vector<FeatureDescription> features(const base::Json& root, const char* key) {
  std::vector<FeatureDescription> result;
  const base::Json* list = base::arrayMember(root, key);
  // The list itself must be present, though it may be empty.
  if (!list) throw LoadProblem(std::string("no \"") + key + "\" list");
  for (const auto& item : *list) {
    auto name = base::stringMember(item, "name");
    auto typeName = base::stringMember(item, "type");
    auto shape = shapeMember(item);
    // An unknown type name ends up as nullopt, like a missing one, and the check below refuses
    // both.
    std::optional<ElementType> type = typeName ? elementTypeNamed(*typeName) : std::nullopt;
    if (!name || !type || !shape) throw LoadProblem(std::string("an entry of \"") + key + "\" is malformed");
    result.push_back({*name, *type, *shape, base::boolMember(item, "optional").value_or(false)});
  }
  return result;
}

std::string featureText(const FeatureDescription& feature) {
  return std::string(feature.optional ? "optional " : "") + elementTypeName(feature.type) + " " +
         shapeText(feature.shape);
}

// model.json must declare exactly what the architecture takes and gives.
void checkDeclared(const std::vector<FeatureDescription>& declared, const std::vector<FeatureDescription>& wanted,
                   const char* what) {
  // Features are matched by name, so model.json may list them in any order.
  for (const auto& want : wanted) {
    const FeatureDescription* found = nullptr;
    for (const auto& feature : declared)
      if (feature.name == want.name) found = &feature;
    if (!found) throw LoadProblem(std::string("no ") + what + " '" + want.name + "' is declared");
    if (found->type != want.type || found->shape != want.shape || found->optional != want.optional)
      throw LoadProblem(std::string(what) + " '" + want.name + "' is declared as " + featureText(*found) +
                        ", the architecture has " + featureText(want));
  }
  // Every wanted name has been found by now, so a different count means an extra name or one
  // listed twice.
  if (declared.size() != wanted.size()) throw LoadProblem(std::string("model.json declares an unknown ") + what);
}

// Throws RuntimeError directly instead of LoadProblem, so the message names the weight file
// without the model.json prefix that load adds to a LoadProblem.
std::shared_ptr<WeightFile> mapWeights(const std::string& path, int64_t expectedBytes) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw RuntimeError::damagedModel("Could not open " + path + ": " + errorText());
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    throw RuntimeError::damagedModel("weight.bin could not be read: " + path + " is not a regular file");
  }
  // The size is compared before mapping, because touching a mapped page beyond the end of a file
  // raises a signal rather than an error that load could report.
  if (info.st_size < expectedBytes) {
    close(fd);
    throw RuntimeError::damagedModel("weight.bin is truncated: " + path + " holds " +
                                     std::to_string(info.st_size) + " bytes, model.json records " +
                                     std::to_string(expectedBytes));
  }
  if (info.st_size > expectedBytes) {
    close(fd);
    throw RuntimeError::damagedModel("weight.bin has the wrong size: " + path + " holds " +
                                     std::to_string(info.st_size) + " bytes, model.json records " +
                                     std::to_string(expectedBytes));
  }
  auto file = std::make_shared<WeightFile>();
  // mmap refuses a length of zero, so an empty weight file gets no mapping and keeps a null base
  // and size 0.
  if (expectedBytes > 0) {
    // MAP_POPULATE reads the pages in now, which moves the cost of disk access from the first
    // prediction to the load.
    void* base = mmap(nullptr, size_t(expectedBytes), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (base == MAP_FAILED) {
      // The reason is saved before close, which may overwrite errno.
      std::string reason = errorText();
      close(fd);
      throw RuntimeError::damagedModel("weight.bin could not be read: " + path + ": " + reason);
    }
    file->base = base;
    file->size = size_t(expectedBytes);
  }
  // A mapping outlives its descriptor, so the file need not stay open.
  close(fd);
  return file;
}

std::unordered_map<std::string, Tensor> tensorTable(const base::Json& root, const WeightFile& weights) {
  std::unordered_map<std::string, Tensor> table;
  const base::Json* list = base::arrayMember(root, "tensors");
  if (!list) throw LoadProblem("no \"tensors\" list");
  for (const auto& item : *list) {
    auto name = base::stringMember(item, "name");
    auto typeName = base::stringMember(item, "type");
    auto shape = shapeMember(item);
    auto offset = base::integerMember(item, "offset");
    auto bytes = base::integerMember(item, "bytes");
    std::optional<WeightType> type = typeName ? weightTypeNamed(*typeName) : std::nullopt;
    if (!name || !type || !shape || !offset || !bytes) throw LoadProblem("a tensor entry is malformed");
    Tensor tensor{*name, *type, *shape, nullptr};
    int64_t needed = tensorBytes(*type, tensor.count());
    // The recorded size must equal what type and shape need, so that the bounds check below covers
    // exactly the bytes the shape describes.
    if (*bytes != needed)
      throw LoadProblem("tensor '" + *name + "' records " + std::to_string(*bytes) + " bytes, its shape " +
                        shapeText(*shape) + " needs " + std::to_string(needed));
    if (*offset < 0 || *offset % TENSOR_ALIGNMENT != 0)
      throw LoadProblem("tensor '" + *name + "' is not 64-byte aligned in weight.bin");
    // Subtracting instead of adding offset and bytes avoids overflow; the first half ensures the
    // difference is not negative. In a file of 256 bytes, offset 192 leaves room for 64 bytes, so
    // a tensor of 128 is refused.
    if (*offset > int64_t(weights.size) || *bytes > int64_t(weights.size) - *offset)
      throw LoadProblem("tensor '" + *name + "' lies beyond the end of weight.bin");
    tensor.data = static_cast<const char*>(weights.base) + *offset;
    // emplace keeps the first entry and reports false for a repeated name.
    if (!table.emplace(*name, tensor).second) throw LoadProblem("tensor '" + *name + "' is listed twice");
  }
  return table;
}

}  // namespace

// Defined here because the header only forward-declares Architecture, and unique_ptr needs the
// complete type to delete it. Members go in reverse order of declaration, so the architecture is
// destroyed before the model lets go of the weights.
Model::~Model() = default;

int64_t Model::weightBytes() const { return int64_t(weights_->size); }

std::shared_ptr<const Model> Model::load(const std::string& folder, const ModelConfiguration& configuration) {
  if (!base::isFolder(folder)) throw RuntimeError::damagedModel("Could not open " + folder);
  std::string jsonPath = base::joinPath(folder, "model.json");
  std::optional<std::string> text = base::readFile(jsonPath);
  if (!text) throw RuntimeError::damagedModel("Could not open " + jsonPath);
  std::optional<base::Json> root = base::parseJsonObject(*text);
  if (!root) throw RuntimeError::damagedModel("Could not open " + jsonPath + ": not valid JSON");

  // The constructor is private, which rules out make_shared. The model is filled in through this
  // pointer and becomes const when it is returned.
  std::shared_ptr<Model> model(new Model);
  model->folder_ = folder;
  model->configuration_ = configuration;
  std::unordered_map<std::string, Tensor> tensors;
  std::optional<uint64_t> recordedChecksum;
  std::string weightPath = base::joinPath(folder, "weight.bin");
  try {
    // A missing format compares unequal to any number, so it is refused as well.
    if (base::integerMember(*root, "format") != FORMAT_VERSION) throw LoadProblem("unsupported format version");
    auto architecture = base::stringMember(*root, "architecture");
    if (!architecture) throw LoadProblem("no \"architecture\"");
    model->description_.architecture = *architecture;
    model->description_.text = base::stringMember(*root, "description").value_or("");
    model->description_.inputs = features(*root, "inputs");
    model->description_.outputs = features(*root, "outputs");
    model->description_.states = features(*root, "states");
    // The states list must be present in model.json, but empty.
    if (!model->description_.states.empty()) throw LoadProblem("this runtime has no model states");
    const base::Json* weights = base::objectMember(*root, "weights");
    auto bytes = weights ? base::integerMember(*weights, "bytes") : std::nullopt;
    auto checksumText = weights ? base::stringMember(*weights, "checksum") : std::nullopt;
    if (!bytes || *bytes < 0) throw LoadProblem("no \"weights\" size");
    if (checksumText) {
      char* end = nullptr;
      // strtoull sets errno on overflow but never clears it, so an old error would otherwise be
      // taken for a bad checksum. Parsing stops at the first character that is not a hex digit,
      // and the test of *end refuses such leftovers, as in 12g4.
      errno = 0;
      uint64_t value = std::strtoull(checksumText->c_str(), &end, 16);
      if (errno || checksumText->empty() || *end) throw LoadProblem("the weights checksum is malformed");
      recordedChecksum = value;
    }
    // Mapping comes first, because tensorTable checks each entry against the mapped size and takes
    // its address from the mapping.
    model->weights_ = mapWeights(weightPath, *bytes);
    tensors = tensorTable(*root, *model->weights_);
  } catch (const LoadProblem& problem) {
    throw RuntimeError::damagedModel("Could not open " + jsonPath + ": " + problem.what());
  }

  // Runs over the whole mapping, and before makeArchitecture, so no architecture is built from
  // bytes that fail the comparison. Without a recorded checksum the step is skipped.
  if (recordedChecksum && checksum(model->weights_->base, model->weights_->size) != *recordedChecksum)
    throw RuntimeError::damagedModel("weight.bin is damaged: " + weightPath +
                                     " does not match the checksum in model.json");

  const base::Json* config = base::objectMember(*root, "config");
  // Stands in for a missing config. Being static, it outlives the context that is given a
  // reference to it.
  static const base::Json emptyConfig = base::Json::object();
  try {
    LoadContext context(config ? *config : emptyConfig, tensors);
    model->architecture_ = makeArchitecture(model->description_.architecture, context);
    // The architecture's order is kept, not the order in model.json, because run passes arrays by
    // position.
    model->inputOrder_ = model->architecture_->inputs();
    model->outputOrder_ = model->architecture_->outputs();
    checkDeclared(model->description_.inputs, model->inputOrder_, "input");
    checkDeclared(model->description_.outputs, model->outputOrder_, "output");
  } catch (const LoadProblem& problem) {
    throw RuntimeError::damagedModel("Could not open " + folder + ": " + problem.what());
  }
  return model;
}

void Model::predict(const FeatureMap& inputs, FeatureMap& outputs, const PredictionOptions& options) const {
  // A step count of 0 tells run to use the shapes as declared. The lists arrive in the
  // architecture's order, with null for an optional input left out.
  run(inputs, outputs, 0, [&](const std::vector<const MultiArray*>& in, const std::vector<MultiArray*>& out) {
    architecture_->predict(in, out, options);
  });
}

bool Model::predictsSteps() const { return !architecture_->stepFeatures().empty(); }

void Model::predictSteps(const FeatureMap& inputs, FeatureMap& outputs, int64_t steps) const {
  if (!predictsSteps()) throw RuntimeError("The model cannot predict several steps in one pass");
  // Zero must be refused here, since run would take it for a single prediction.
  if (steps < 1) throw RuntimeError("A pass needs at least one step, not " + std::to_string(steps));
  run(inputs, outputs, steps, [&](const std::vector<const MultiArray*>& in, const std::vector<MultiArray*>& out) {
    architecture_->predictSteps(in, out, steps);
  });
}

namespace {

// The features as a pass over `steps` steps takes or gives them: those
// carried per step have `steps` entries along dimension 0.
std::vector<FeatureDescription> stepped(std::vector<FeatureDescription> features,
                                        const std::vector<std::string>& perStep, int64_t steps) {
  // Works on a copy, so the declared order kept by the model is unchanged. With 5 steps, a
  // per-step shape of {1, 1024} becomes {5, 1024}; features not named and shapes without
  // dimensions stay as they are.
  for (auto& feature : features)
    for (const auto& name : perStep)
      if (feature.name == name && !feature.shape.empty()) feature.shape[0] = steps;
  return features;
}

}  // namespace

void Model::run(const FeatureMap& inputs, FeatureMap& outputs, int64_t steps,
                const std::function<void(const std::vector<const MultiArray*>&, const std::vector<MultiArray*>&)>&
                    compute) const {
  ThreadPool::Prediction running;  // shares the cores with concurrent predictions
  // A single prediction takes the features as declared; only a pass of
  // several steps needs copies with its step count.
  std::vector<FeatureDescription> steppedInputs, steppedOutputs;
  if (steps > 0) {
    const std::vector<std::string> perStep = architecture_->stepFeatures();
    steppedInputs = stepped(inputOrder_, perStep, steps);
    steppedOutputs = stepped(outputOrder_, perStep, steps);
  }
  const std::vector<FeatureDescription>& wantedInputs = steps > 0 ? steppedInputs : inputOrder_;
  const std::vector<FeatureDescription>& wantedOutputs = steps > 0 ? steppedOutputs : outputOrder_;

  std::vector<MultiArray> packedInputs;  // contiguous copies of strided inputs
  // The list of inputs keeps pointers into this vector. Without the reserve, a later push_back
  // could move the elements and leave those pointers dangling.
  packedInputs.reserve(wantedInputs.size());
  std::vector<const MultiArray*> in;
  for (const auto& want : wantedInputs) {
    auto found = inputs.find(want.name);
    // An empty array counts as a missing one. The null keeps the later inputs at their positions.
    if ((found == inputs.end() || found->second.empty()) && want.optional) {
      in.push_back(nullptr);
      continue;
    }
    if (found == inputs.end() || found->second.empty()) throw RuntimeError("Missing input '" + want.name + "'");
    const MultiArray& array = found->second;
    if (array.elementType() != want.type || array.shape() != want.shape)
      throw RuntimeError("Input '" + want.name + "' is " + elementTypeName(array.elementType()) + " " +
                         shapeText(array.shape()) + ", the model takes " + featureText(want));
    if (array.isContiguous()) {
      in.push_back(&array);
    } else {
      packedInputs.push_back(array.copy());
      in.push_back(&packedInputs.back());
    }
  }

  // Sized once and never grown, so the pointers collected in out stay valid.
  std::vector<MultiArray> results(wantedOutputs.size());
  std::vector<MultiArray*> out;
  std::vector<const MultiArray*> scatterTo(wantedOutputs.size(), nullptr);
  for (size_t i = 0; i < wantedOutputs.size(); ++i) {
    const auto& want = wantedOutputs[i];
    auto found = outputs.find(want.name);
    if (found != outputs.end() && !found->second.empty()) {
      const MultiArray& array = found->second;
      if (array.elementType() != want.type || array.shape() != want.shape)
        throw RuntimeError("Output array '" + want.name + "' is " + elementTypeName(array.elementType()) + " " +
                           shapeText(array.shape()) + ", the model gives " + featureText(want));
      if (array.isContiguous()) {
        results[i] = array;
      } else {
        // The architecture is only given contiguous arrays, so a strided output is computed in a
        // new array and its destination remembered for afterwards.
        results[i] = MultiArray(want.shape, want.type);
        scatterTo[i] = &array;
      }
    } else {
      results[i] = MultiArray(want.shape, want.type);
    }
    out.push_back(&results[i]);
  }

  // All arrays have been checked by now, so a missing or mismatched one throws before any output
  // is written.
  compute(in, out);

  for (size_t i = 0; i < wantedOutputs.size(); ++i) {
    if (scatterTo[i]) {
      scatterTo[i]->copyFrom(results[i]);
    } else {
      // Adding a missing output may rehash the map, but unordered_map keeps its elements in place,
      // so the pointers still waiting in scatterTo remain valid.
      outputs[wantedOutputs[i].name] = results[i];
    }
  }
}

// Starts from an empty map, so each output is a newly made array.
FeatureMap Model::predict(const FeatureMap& inputs) const {
  FeatureMap outputs;
  predict(inputs, outputs);
  return outputs;
}

}  // namespace speech::runtime
