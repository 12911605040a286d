// Gets a local copy of the model files a caller needs: reuses a complete
// local copy without touching the network, else downloads through the hub
// client. The local copy of repository R lies in <downloadBase>/models/R.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "speech/hub/HubClient.h"
#include "speech/hub/ModelInfo.h"
#include "speech/hub/ModelState.h"

namespace ferrule {

struct ModelDownloadConfig {
  std::optional<std::string> downloadBase;
  std::string modelRepo;
  std::optional<std::string> modelToken;
  std::optional<std::string> modelFolder;
  bool useBackgroundSession = false;
  std::string endpoint;
  std::string revision = "main";
};

// Sees the hub client's progress; may be empty.
using DownloadProgressCallback = std::function<void(const HubProgress&)>;

class ModelDownloader {
 public:
  explicit ModelDownloader(ModelDownloadConfig config) : config_(std::move(config)) {}
  ModelDownloader(std::string endpoint, std::string repoName, std::optional<std::string> modelToken,
                  std::string revision, bool useBackgroundSession)
      : config_{std::nullopt, std::move(repoName), std::move(modelToken), std::nullopt, useBackgroundSession,
                std::move(endpoint), std::move(revision)} {}

  const ModelDownloadConfig& config() const { return config_; }

  // Snapshot of modelInfo.downloadPattern(); returns the local repository
  // folder. With offline mode on, only the local copy is used and no match
  // there fails with modelUnavailable.
  std::string downloadModel(const ModelInfo& modelInfo, const std::optional<std::string>& downloadBase = std::nullopt,
                            std::optional<bool> useOfflineMode = std::nullopt) const;

  // The hub client's local folder for config().modelRepo, the base being
  // `downloadBase`, else config().downloadBase, else the client's default.
  std::string localRepoLocation(const std::optional<std::string>& downloadBase = std::nullopt) const;

  // The bundle `name` of `modelInfo`: in `modelFolder`, else in the local
  // cache, else (when `download`) downloaded. Fails with modelUnavailable.
  std::string resolveModel(const std::string& name, const ModelInfo& modelInfo,
                           const std::optional<std::string>& modelFolder = std::nullopt,
                           const std::optional<std::string>& downloadBase = std::nullopt, bool download = true,
                           const ModelStateCallback& modelStateCallback = {}) const;
  std::string resolveModelPath(const std::string& name, const ModelInfo& modelInfo,
                               const std::optional<std::string>& modelFolder = std::nullopt,
                               const std::optional<std::string>& downloadBase = std::nullopt, bool download = true,
                               const ModelStateCallback& modelStateCallback = {}) const {
    return resolveModel(name, modelInfo, modelFolder, downloadBase, download, modelStateCallback);
  }

  // The local copy when every pattern is present there (no request at all),
  // else a snapshot of the patterns when `download` is allowed, else
  // modelUnavailable. Hub failures pass through as HubError.
  std::string resolveRepo(const std::vector<std::string>& patterns,
                          const std::optional<std::string>& downloadBase = std::nullopt, bool download = true,
                          const DownloadProgressCallback& progressCallback = {}) const;

  // Repository-relative paths of the remote files selected by `matching`, at
  // config().revision.
  std::vector<std::string> fetchFilenames(const std::vector<std::string>& matching,
                                          const std::optional<std::string>& downloadBase = std::nullopt) const;

  // folder/name.mlmodelc (or the model file of name.mlpackage) when it exists.
  std::optional<std::string> modelURLIfExists(const std::string& folder, const std::string& name) const;

 private:
  std::optional<std::string> baseFolder(const std::optional<std::string>& downloadBase) const;
  HubClient hubClient(const std::optional<std::string>& base, std::optional<bool> offline) const;
  bool patternsExistLocally(const std::vector<std::string>& patterns, const std::string& localRepo) const;

  ModelDownloadConfig config_;
};

}  // namespace ferrule
