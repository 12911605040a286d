/*
 * Locates Core ML model bundles on disk and reads single sizes from the shapes a loaded model
 * declares. The search by extension and the recursive search share one folder lister, while the
 * plain named form only tests for the compiled bundle. Where packages are considered at all, a
 * compiled bundle is preferred, and a package is answered with the path of the model file inside
 * it.
 */
#include "speech/hub/ModelUtilities.h"

#include <dirent.h>

#include <deque>
#include <filesystem>
#include <vector>

#include "base/Files.h"
#include "speech/runtime/Model.h"

namespace ferrule::ModelUtilities {

namespace {

// At least one character must stand before the dot, so ".mlmodelc" alone does not count. The size
// test comes first because the subtractions after it would wrap around on a shorter name.
bool hasExtension(const std::string& name, const std::string& extension) {
  return name.size() > extension.size() + 1 &&
         name.compare(name.size() - extension.size(), extension.size(), extension) == 0 &&
         name[name.size() - extension.size() - 1] == '.';
}

// Entry names in listing order, without "." and ".."; none when the folder
// cannot be listed.
std::optional<std::vector<std::string>> listFolder(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return std::nullopt;
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

const char* const PACKAGE_MODEL = "Data/com.apple.CoreML/model.mlmodel";

// For the shape {1, 512, 1, 8}, position 1 gives 512 and position 4 gives none.
std::optional<int64_t> dimension(const speech::runtime::FeatureDescription* feature, int position) {
  if (!feature || position < 0 || size_t(position) >= feature->shape.size()) return std::nullopt;
  return feature->shape[size_t(position)];
}

}  // namespace

std::optional<std::string> detectModelURL(const std::string& folder) {
  auto names = listFolder(folder);
  if (!names) return std::nullopt;
  // Two passes, so a compiled bundle wins even when a package is listed before it.
  for (const auto& name : *names)
    if (hasExtension(name, "mlmodelc")) return base::joinPath(folder, name);
  for (const auto& name : *names)
    if (hasExtension(name, "mlpackage")) return base::joinPath(base::joinPath(folder, name), PACKAGE_MODEL);
  return std::nullopt;
}

std::string detectModelURL(const std::string& folder, const std::string& name) {
  std::string compiled = base::joinPath(folder, name + ".mlmodelc");
  if (base::fileExists(compiled)) return compiled;
  // This path is returned untested, so a caller that needs an existing model must check it.
  return base::joinPath(base::joinPath(folder, name + ".mlpackage"), PACKAGE_MODEL);
}

std::optional<std::string> detectModelURL(const std::string& folder, const std::string& name, bool recursive) {
  // Here the answer is a path whether or not it exists; the recursive search below can answer none
  // and ignores packages.
  if (!recursive) return detectModelURL(folder, name);
  const std::string wanted = name + ".mlmodelc";
  std::deque<std::string> pending = {folder};
  while (!pending.empty()) {
    std::string current = pending.front();
    pending.pop_front();
    auto names = listFolder(current);
    // A folder that cannot be listed is skipped and the search goes on with the others.
    if (!names) continue;
    // The whole folder is compared before its subfolders are queued, so a match here beats a
    // deeper one.
    for (const auto& entry : *names)
      if (entry == wanted) return base::joinPath(current, entry);
    for (const auto& entry : *names) {
      std::string path = base::joinPath(current, entry);
      std::error_code error;
      // Links are not followed, so a link cycle cannot trap the search.
      if (std::filesystem::symlink_status(path, error).type() == std::filesystem::file_type::directory)
        pending.push_back(path);
    }
  }
  return std::nullopt;
}

std::optional<int64_t> getModelInputDimension(const speech::runtime::Model* model, const std::string& name,
                                              int position) {
  return model ? dimension(model->description().input(name), position) : std::nullopt;
}

std::optional<int64_t> getModelOutputDimension(const speech::runtime::Model* model, const std::string& name,
                                               int position) {
  return model ? dimension(model->description().output(name), position) : std::nullopt;
}

}  // namespace ferrule::ModelUtilities
