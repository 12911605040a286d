// A generic lifecycle for one model set: download, prewarm, load, unload,
// with state reporting, and concurrent load requests merged into one.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "speech/hub/ModelDownloader.h"
#include "speech/hub/ModelState.h"

namespace ferrule {

// What a ModelManager drives.
class ModelLoader {
 public:
  virtual ~ModelLoader() = default;
  // A model folder the loader already has, if any (no download then).
  virtual std::optional<std::string> modelFolder() const = 0;
  // Downloads the models with `downloader` and returns their folder.
  virtual std::string download(const ModelDownloader& downloader, const DownloadProgressCallback& progress) = 0;
  // Loads the models in `path`; in prewarm mode they are prepared and dropped.
  virtual void load(const std::string& path, bool prewarm) = 0;
  virtual void unload() = 0;
};

// Runs one load at a time: a caller that arrives while a load is in flight
// waits for it and shares its outcome (its error included).
class LoadModelsCoordinator {
 public:
  void run(const std::function<void()>& operation);
  bool hasInflightLoad() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::shared_future<void>> inflightLoad_;
};

class ModelManager {
 public:
  ModelManager(ModelDownloader downloader, std::shared_ptr<ModelLoader> loader);

  ModelState modelState() const;
  // Reports a change (not a repeat of the same state) to the callback.
  void setModelState(ModelState state);
  ModelStateCallback modelStateCallback;
  std::optional<std::string> modelPath() const;

  const ModelDownloader& downloader() const { return downloader_; }
  const std::string& loggerName() const { return loggerName_; }

  void downloadModels(const DownloadProgressCallback& progressCallback = {});
  void prewarmModels();
  void loadModels();
  void unloadModels();
  // Downloads and loads unless already loaded; concurrent callers share one
  // sequence.
  void ensureModelsLoaded();

  bool isLoaded() const { return modelState() == ModelState::loaded; }
  bool isAvailable() const;
  std::optional<std::string> modelFolder() const { return loader_->modelFolder(); }

 private:
  std::string modelPathOrFail() const;
  std::string prefix() const { return "[" + loggerName_ + "]"; }

  mutable std::mutex mutex_;
  ModelState modelState_ = ModelState::unloaded;
  std::optional<std::string> modelPath_;
  ModelDownloader downloader_;
  std::shared_ptr<ModelLoader> loader_;
  const std::string loggerName_;
  LoadModelsCoordinator coordinator_;
};

}  // namespace ferrule
