// The error every runtime operation throws: loading a model folder, checking
// a prediction's inputs, making an array.
#pragma once

#include <stdexcept>
#include <string>

namespace speech::runtime {

class RuntimeError : public std::runtime_error {
 public:
  explicit RuntimeError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace speech::runtime
