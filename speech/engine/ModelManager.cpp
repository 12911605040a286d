/*
 * Moves one model set through its states and lets callers that load at the same time share one
 * run. ensureModelsLoaded goes through the coordinator, which runs download and load in the first
 * caller's thread while the others wait on its future. The direct download, prewarm and load calls
 * check the state and then set it in separate steps, so the coordinator is what keeps concurrent
 * requests apart. A failed step reported as a std::exception returns the state to unloaded, from
 * where it can be tried again.
 */
#include "speech/engine/ModelManager.h"

#include "speech/hub/Errors.h"
#include "speech/hub/Logging.h"

namespace ferrule {

// The first caller publishes a shared future under the lock and becomes the owner; later ones copy
// that future. The operation must not call run on the same coordinator, as it would wait for
// itself.
void LoadModelsCoordinator::run(const std::function<void()>& operation) {
  std::shared_future<void> load;
  std::promise<void> promise;
  bool mine = false;
  {
    std::lock_guard lock(mutex_);
    if (inflightLoad_) {
      load = *inflightLoad_;
    } else {
      load = promise.get_future().share();
      inflightLoad_ = load;
      mine = true;
    }
  }
  if (mine) {
    try {
      // Runs without the lock, so others can join or query the load meanwhile.
      operation();
      promise.set_value();
    } catch (...) {
      // Kept in the future, so load.get() below rethrows it to the owner and the waiters alike.
      promise.set_exception(std::current_exception());
    }
    std::lock_guard lock(mutex_);
    // Cleared only after the outcome is set. A late caller either gets the finished result or
    // starts a new run, and a failure is not remembered.
    inflightLoad_.reset();
  }
  load.get();
}

bool LoadModelsCoordinator::hasInflightLoad() const {
  std::lock_guard lock(mutex_);
  return inflightLoad_.has_value();
}

ModelManager::ModelManager(ModelDownloader downloader, std::shared_ptr<ModelLoader> loader)
    : downloader_(std::move(downloader)), loader_(std::move(loader)), loggerName_("Ferrule.ModelManager") {}

ModelState ModelManager::modelState() const {
  std::lock_guard lock(mutex_);
  return modelState_;
}

void ModelManager::setModelState(ModelState state) {
  ModelState old = state;
  {
    std::lock_guard lock(mutex_);
    old = modelState_;
    modelState_ = state;
  }
  // Called after the lock is released, so the callback may query the manager without deadlocking.
  if (old != state && modelStateCallback) modelStateCallback(old, state);
}

std::optional<std::string> ModelManager::modelPath() const {
  std::lock_guard lock(mutex_);
  return modelPath_;
}

bool ModelManager::isAvailable() const {
  ModelState state = modelState();
  return state == ModelState::loading || state == ModelState::loaded || state == ModelState::downloaded;
}

void ModelManager::downloadModels(const DownloadProgressCallback& progressCallback) {
  ModelState state = modelState();
  // Only unloaded starts a download. From downloaded or prewarmed this returns quietly, which lets
  // ensureModelsLoaded call it unconditionally.
  if (state != ModelState::unloaded) {
    Logging::debug(prefix() + " Models already downloaded (state: " + state.description() + "), skipping download");
    return;
  }
  if (auto folder = loader_->modelFolder()) {
    Logging::debug(prefix() + " modelFolder is set, skipping download");
    {
      std::lock_guard lock(mutex_);
      modelPath_ = folder;
    }
    setModelState(ModelState::downloaded);
    return;
  }
  Logging::info(prefix() + " Starting download process...");
  setModelState(ModelState::downloading);
  try {
    std::string path = loader_->download(downloader_, progressCallback);
    {
      std::lock_guard lock(mutex_);
      modelPath_ = path;
    }
    setModelState(ModelState::downloaded);
    Logging::info(prefix() + " Models downloaded to " + path);
  } catch (const std::exception& error) {
    setModelState(ModelState::unloaded);
    Logging::error(prefix() + " Failed to download models: " + error.what());
    throw;
  }
}

std::string ModelManager::modelPathOrFail() const {
  // The path recorded by downloadModels takes precedence over the loader's own folder.
  if (auto path = modelPath()) return *path;
  if (auto folder = loader_->modelFolder()) return *folder;
  throw FerruleError::invalidConfiguration("No model path available. Call downloadModels() first, or provide modelFolder.");
}

void ModelManager::prewarmModels() {
  if (modelState() == ModelState::unloaded) downloadModels();
  std::string path = modelPathOrFail();
  // Read after the possible download, which has changed the state.
  ModelState state = modelState();
  if (state == ModelState::prewarmed) {
    Logging::debug(prefix() + " Models already prewarmed, skipping");
    return;
  }
  if (state != ModelState::downloaded)
    throw FerruleError::invalidConfiguration("Cannot prewarm in state: " + state.description());
  setModelState(ModelState::prewarming);
  try {
    loader_->load(path, true);
  } catch (const std::exception& error) {
    setModelState(ModelState::unloaded);
    Logging::error(prefix() + " Failed to prewarm models: " + error.what());
    throw;
  }
  setModelState(ModelState::prewarmed);
  Logging::info(prefix() + " Models prewarmed successfully");
}

void ModelManager::loadModels() {
  if (modelState() == ModelState::unloaded) downloadModels();
  std::string path = modelPathOrFail();
  ModelState state = modelState();
  if (state == ModelState::loaded) {
    Logging::debug(prefix() + " Models already loaded, skipping");
    return;
  }
  // Prewarming drops the models again, so a prewarmed set still needs this real load.
  if (state != ModelState::downloaded && state != ModelState::prewarmed)
    throw FerruleError::invalidConfiguration("Cannot load in state: " + state.description());
  setModelState(ModelState::loading);
  try {
    loader_->load(path, false);
  } catch (const std::exception& error) {
    setModelState(ModelState::unloaded);
    Logging::error(prefix() + " Failed to load models: " + error.what());
    throw;
  }
  setModelState(ModelState::loaded);
  Logging::info(prefix() + " Models loaded successfully");
}

void ModelManager::unloadModels() {
  ModelState state = modelState();
  // A set that is merely downloaded holds no loaded models, so its state stays as it is.
  if (state != ModelState::loaded && state != ModelState::prewarmed) return;
  setModelState(ModelState::unloading);
  loader_->unload();
  setModelState(ModelState::unloaded);
}

void ModelManager::ensureModelsLoaded() {
  if (isLoaded()) return;
  coordinator_.run([this] {
    // Checked again because another caller's run may have finished between the first check and
    // this one.
    if (isLoaded()) return;
    downloadModels();
    loadModels();
  });
}

}  // namespace ferrule
