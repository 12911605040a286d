// Finding a compiled model bundle inside a component folder, and reading the
// sizes a loaded model declares. None of these fail: they answer nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace speech::runtime {
class Model;
}

namespace ferrule::ModelUtilities {

// The first entry of `folder` (in listing order) with the extension
// "mlmodelc"; failing that, the first "mlpackage" extended by
// "Data/com.apple.CoreML/model.mlmodel"; none when there is neither or the
// folder cannot be listed.
std::optional<std::string> detectModelURL(const std::string& folder);

// folder/<name>.mlmodelc when it exists, else
// folder/<name>.mlpackage/Data/com.apple.CoreML/model.mlmodel.
std::string detectModelURL(const std::string& folder, const std::string& name);

// Without `recursive`, the named form above. With it, the first entry called
// <name>.mlmodelc anywhere in the folder tree (searched breadth first, each
// folder in listing order), or none.
std::optional<std::string> detectModelURL(const std::string& folder, const std::string& name, bool recursive);

// The size at `position` of the shape of the named input (or output) of a
// loaded model; none when there is no model, no such feature or no such
// position.
std::optional<int64_t> getModelInputDimension(const speech::runtime::Model* model, const std::string& name,
                                              int position);
std::optional<int64_t> getModelOutputDimension(const speech::runtime::Model* model, const std::string& name,
                                               int position);

}  // namespace ferrule::ModelUtilities
