// The values that flow between the model components on the multi-array path.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "speech/runtime/MultiArray.h"

namespace speech {

// One embedding: half floats, owned by value.
using Embedding = std::vector<runtime::Float16>;

// A decoder's embedding input, or a value a model gave back: a runtime
// multi-array, or a plain array of half floats copied out of one. Our runtime
// has no tensor values, so these are the two kinds; decoders take only
// multi-arrays and reject the other kind by name.
using EmbedTensor = std::variant<runtime::MultiArray, Embedding>;
using EmbedInput = EmbedTensor;

// "MultiArray" or "Array<Float16>", for error messages.
inline std::string typeName(const EmbedTensor& value) {
  return std::holds_alternative<runtime::MultiArray>(value) ? "MultiArray" : "Array<Float16>";
}

}  // namespace speech
