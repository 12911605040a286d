// The error every runtime operation throws: loading a model folder, checking
// a prediction's inputs, making an array.
#pragma once

#include <string>

#include "speech/runtime/Error.h"

namespace speech::runtime {

class RuntimeError : public Error {
 public:
  explicit RuntimeError(const std::string& message) : Error(message) {}

  // A model folder that cannot be used as it lies on disk: missing or
  // unreadable, a model.json that does not describe a model this runtime
  // runs, a weight.bin that is truncated, of the wrong size or damaged.
  // Another copy of the folder may mend it.
  static RuntimeError damagedModel(const std::string& message) { return RuntimeError(message, true); }

 private:
  RuntimeError(const std::string& message, bool repairable) : Error(message, repairable) {}
};

}  // namespace speech::runtime
