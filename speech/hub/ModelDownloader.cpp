/*
 * Finds model files on disk and fetches them from the hub when they are absent and downloading is
 * allowed. resolveRepo serves a set of patterns and judges the local copy by its folders, whereas
 * resolveModel looks for one named model in a given folder, then in the local copy, then on the
 * hub. Both reach the hub through short-lived HubClient objects built from config_, so what
 * carries over between calls is the configuration and the files on disk.
 */
#include "speech/hub/ModelDownloader.h"

#include <dirent.h>
#include <sys/stat.h>

#include "base/Files.h"
#include "speech/hub/Errors.h"
#include "speech/hub/Logging.h"
#include "speech/hub/ModelUtilities.h"

namespace ferrule {
namespace {

// stat follows symbolic links, so a dangling link counts as absent, and so does a path that cannot
// be reached.
bool exists(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

// A folder that cannot be listed counts as empty.
bool hasEntries(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return false;
  bool found = false;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    // A directory lists itself and its parent even when it is otherwise empty, so these two names
    // prove nothing.
    if (name != "." && name != "..") {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

}  // namespace

// The caller's folder wins over the configured one. With neither set the result is empty, and
// HubClient falls back to its own default.
std::optional<std::string> ModelDownloader::baseFolder(const std::optional<std::string>& downloadBase) const {
  return downloadBase ? downloadBase : config_.downloadBase;
}

// An empty offline value means online, since HubClient treats it as false.
HubClient ModelDownloader::hubClient(const std::optional<std::string>& base, std::optional<bool> offline) const {
  HubClientOptions options;
  options.downloadBase = base;
  options.token = config_.modelToken;
  options.endpoint = config_.endpoint;
  options.useBackgroundSession = config_.useBackgroundSession;
  options.offline = offline;
  return HubClient(options);
}

std::string ModelDownloader::localRepoLocation(const std::optional<std::string>& downloadBase) const {
  return hubClient(baseFolder(downloadBase), std::nullopt).localRepoLocation(config_.modelRepo);
}

bool ModelDownloader::patternsExistLocally(const std::vector<std::string>& patterns,
                                           const std::string& localRepo) const {
  for (const std::string& pattern : patterns) {
    std::string folder = localRepo;
    size_t fixedParts = 0;
    // The last part sets slash to the pattern's size, so start ends one past it and stops the
    // loop. Doubled or trailing slashes yield empty parts, which are skipped.
    for (size_t start = 0; start <= pattern.size();) {
      size_t slash = pattern.find('/', start);
      if (slash == std::string::npos) slash = pattern.size();
      std::string part = pattern.substr(start, slash - start);
      start = slash + 1;
      if (part.empty()) continue;
      if (part.find('*') != std::string::npos) break;
      folder = base::joinPath(folder, part);
      ++fixedParts;
    }
    // A pattern such as "*.json" has no fixed folder to look into, so it never counts as present.
    if (fixedParts == 0 || !exists(folder) || !hasEntries(folder)) return false;
  }
  return true;
}

std::string ModelDownloader::resolveRepo(const std::vector<std::string>& patterns,
                                         const std::optional<std::string>& downloadBase, bool download,
                                         const DownloadProgressCallback& progressCallback) const {
  // localRepoLocation applies baseFolder again, which changes nothing: a set base is kept, and an
  // unset one means the configuration has none either.
  const std::optional<std::string> base = baseFolder(downloadBase);
  const std::string local = localRepoLocation(base);
  // A download cut short may have filled every folder and still lack files.
  const bool unfinished = hubClient(base, std::nullopt).snapshotUnfinished(config_.modelRepo);
  // Comes before the download check, so a complete local copy is served even with downloading
  // disabled. An unfinished snapshot skips this shortcut and, with downloading disabled, ends in
  // modelUnavailable.
  if (!unfinished && patternsExistLocally(patterns, local)) {
    Logging::debug("[ModelDownloader] All models found in local cache at " + local);
    return local;
  }
  if (!download)
    throw ModelDownloaderError::modelUnavailable("No local models found for repo '" + config_.modelRepo +
                                                 "' and download is disabled.");
  HubClient client = hubClient(base, std::nullopt);
  Logging::info("[ModelDownloader] Downloading " + std::to_string(patterns.size()) + " model(s) from " +
                config_.modelRepo + "...");
  // Nothing is caught here, so a HubError from the listing or a transfer reaches the caller
  // unchanged.
  std::string folder = client.snapshot(config_.modelRepo, config_.revision, patterns,
                                       progressCallback ? progressCallback : [](const HubProgress&) {});
  Logging::info("[ModelDownloader] Download complete: " + folder);
  return folder;
}

// Asks the hub rather than the local copy, because no offline value is set.
std::vector<std::string> ModelDownloader::fetchFilenames(const std::vector<std::string>& matching,
                                                         const std::optional<std::string>& downloadBase) const {
  return hubClient(baseFolder(downloadBase), std::nullopt).listFilenames(config_.modelRepo, config_.revision, matching);
}

std::optional<std::string> ModelDownloader::modelURLIfExists(const std::string& folder, const std::string& name) const {
  std::string url = ModelUtilities::detectModelURL(folder, name);
  if (!exists(url)) return std::nullopt;
  return url;
}

// Returns the local repository folder, not the model's own path; resolveModel derives that through
// modelURL. An unset useOfflineMode acts like false.
std::string ModelDownloader::downloadModel(const ModelInfo& modelInfo, const std::optional<std::string>& downloadBase,
                                           std::optional<bool> useOfflineMode) const {
  const std::string pattern = modelInfo.downloadPattern();
  HubClient client = hubClient(baseFolder(downloadBase), useOfflineMode);
  if (useOfflineMode.value_or(false)) {
    Logging::debug("[ModelDownloader] Searching for models matching \"" + pattern + "\" in " + config_.modelRepo);
    auto names = client.listFilenames(config_.modelRepo, config_.revision, {pattern});
    // Offline, snapshot returns the local folder whenever it exists, even if no file matches. The
    // listing is therefore tested first, so that a missing model is an error.
    if (names.empty())
      throw ModelDownloaderError::modelUnavailable("No models found matching \"" + pattern + "\" in " +
                                                   config_.modelRepo);
    Logging::debug("[ModelDownloader] Downloading model " + modelInfo.name + " with offline mode: true");
    return client.snapshot(config_.modelRepo, config_.revision, {pattern});
  }
  Logging::debug("[ModelDownloader] Downloading model " + modelInfo.name + " with offline mode: false");
  return client.snapshot(config_.modelRepo, config_.revision, {pattern});
}

// Tries the cheapest source first and returns at the first hit. The state callback runs only when
// a download is about to start, so a model found locally reports no state.
std::string ModelDownloader::resolveModel(const std::string& name, const ModelInfo& modelInfo,
                                          const std::optional<std::string>& modelFolder,
                                          const std::optional<std::string>& downloadBase, bool download,
                                          const ModelStateCallback& modelStateCallback) const {
  if (modelFolder) {
    if (auto url = modelURLIfExists(*modelFolder, name)) {
      Logging::debug("[ModelDownloader] Found " + name + " in model folder");
      return *url;
    }
  }
  // A miss in the local copy arrives as an exception, which must not end the call while the hub is
  // still to be tried. Any std::exception in this block counts as such a miss.
  try {
    std::string folder = downloadModel(modelInfo, downloadBase, true);
    if (auto url = modelURLIfExists(modelInfo.modelURL(folder), name)) {
      Logging::debug("[ModelDownloader] Found existing " + name + " in cache");
      return *url;
    }
  } catch (const std::exception&) {
    // Not in the cache.
  }
  if (!download) throw ModelDownloaderError::modelUnavailable("No model found for " + name + " (download disabled)");
  if (modelStateCallback) modelStateCallback(std::nullopt, ModelState::downloading);
  // Unlike the offline attempt above, a failure here is passed on to the caller.
  std::string folder = downloadModel(modelInfo, downloadBase, std::nullopt);
  if (auto url = modelURLIfExists(modelInfo.modelURL(folder), name)) {
    Logging::debug("[ModelDownloader] Downloaded " + name);
    return *url;
  }
  // Reached when the snapshot succeeded but left no file under the expected name.
  throw ModelDownloaderError::modelUnavailable("No model found for " + name);
}

}  // namespace ferrule
