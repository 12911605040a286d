/*
 * Turns a model's name, version and variant into local paths, download patterns and display text,
 * and finds the way back from a path to the folder that holds the model. The conversions work on
 * strings alone and never look at the disk. An absent version or variant drops out of a path but
 * stays as a wildcard level in a pattern.
 */
#include "speech/hub/ModelInfo.h"

#include <vector>

#include "base/Files.h"
#include "speech/hub/ModelState.h"

namespace ferrule {

std::string ModelState::description() const {
  switch (value_) {
    case unloading: return "Unloading";
    case unloaded: return "Unloaded";
    case loading: return "Loading";
    case loaded: return "Loaded";
    case prewarming: return "Specializing";
    case prewarmed: return "Specialized";
    case downloading: return "Downloading";
    case downloaded: return "Downloaded";
  }
  return "Unknown";
}

std::string ModelInfo::modelURL(const std::string& baseURL) const {
  std::string url = base::joinPath(baseURL, name);
  if (version) url = base::joinPath(url, *version);
  if (variant) url = base::joinPath(url, *variant);
  return url;
}

std::string ModelInfo::downloadPattern() const {
  return name + "/" + version.value_or("*") + "/" + variant.value_or("*") + "/*";
}

std::string ModelInfo::description() const {
  std::string text = name;
  if (version) text += "/" + *version;
  if (variant) text += "/" + *variant;
  return text;
}

std::string ModelInfo::debugDescription() const {
  return "ModelInfo(name: " + name + ", version: " + version.value_or("nil") + ", variant: " +
         variant.value_or("nil") + ", computeUnit: " + speech::description(computeUnits) + ")";
}

// The deepest match wins: for name m, /a/m/b/m/v gives /a/m/b. Empty components are dropped, so
// doubled or trailing slashes change nothing.
std::optional<std::string> ModelInfo::findBaseFolder(const std::string& url) const {
  bool absolute = !url.empty() && url.front() == '/';
  std::vector<std::string> parts;
  for (size_t start = 0; start <= url.size();) {
    size_t slash = url.find('/', start);
    if (slash == std::string::npos) slash = url.size();
    if (slash > start) parts.push_back(url.substr(start, slash - start));
    start = slash + 1;
  }
  // A match needs a component before it, so /m/v gives none.
  while (parts.size() >= 2) {
    if (parts.back() == name) {
      parts.pop_back();
      std::string folder = absolute ? "/" : "";
      for (size_t i = 0; i < parts.size(); ++i) folder += (i ? "/" : "") + parts[i];
      return folder;
    }
    parts.pop_back();
  }
  return std::nullopt;
}

}  // namespace ferrule
