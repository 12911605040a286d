// A compiled model's model.json as the runtime loads it: the description,
// the weight table against weight.bin (made here with the size model.json
// records, up to a limit, so that the table and the architecture are
// reached), and the architecture's own checks. A model folder is refused
// with a repairable RuntimeError, or it loads with a description that says
// what model.json says.
#include <fcntl.h>
#include <unistd.h>

#include "base/Files.h"
#include "base/Json.h"
#include "speech/runtime/Model.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

using fuzz::check;

constexpr int64_t kLargestWeights = int64_t(1) << 22;

// weight.bin: zeros, of the size model.json records when that is small.
bool writeWeights(const std::string& path, std::string_view modelJson) {
  int64_t bytes = 64;
  if (auto root = base::parseJsonObject(modelJson))
    if (const base::Json* weights = base::objectMember(*root, "weights"))
      if (auto recorded = base::integerMember(*weights, "bytes"); recorded && *recorded >= 0 && *recorded <= kLargestWeights)
        bytes = *recorded;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool sized = ::ftruncate(fd, bytes) == 0;
  ::close(fd);
  return sized;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string folder = fuzz::scratchHome() + "/Fuzz.mlmodelc";
  static const bool made = base::makeFolders(folder);
  std::string_view bytes = fuzz::bytesOf(data, size);
  if (!made || !base::replaceFile(folder + "/model.json", bytes) || !writeWeights(folder + "/weight.bin", bytes))
    return 0;
  std::shared_ptr<const speech::runtime::Model> model;
  try {
    model = speech::runtime::Model::load(folder);
  } catch (const speech::runtime::RuntimeError& error) {
    check(error.repairable(), "a model that does not load is repairable");
    return 0;
  }
  auto root = base::parseJsonObject(bytes);
  check(root && base::stringMember(*root, "architecture") == model->description().architecture,
        "the model is the architecture model.json names");
  check(model->description().states.empty(), "no model states");
  return 0;
}
