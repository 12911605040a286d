/*
 * Swaps one shared model in and out under a mutex, and looks up named prediction outputs for the
 * components built on it.
 */
#include "speech/components/Qwen3ModelComponent.h"

namespace speech {

void Qwen3ModelComponent::loadComponentModel(const std::string& location, ComputeUnits computeUnits, bool prewarmMode,
                                             const std::function<void(const runtime::Model&)>& readDimensions) {
  runtime::ModelConfiguration configuration{computeUnits};
  // Loading happens outside the lock, so readers aren't blocked meanwhile, and a load that throws
  // leaves the previous model in place.
  std::shared_ptr<const runtime::Model> loaded = runtime::Model::load(location, configuration);
  if (prewarmMode) return;
  std::lock_guard lock(mutex_);
  model_ = loaded;
  if (readDimensions) readDimensions(*loaded);
}

void Qwen3ModelComponent::unloadComponentModel() {
  std::lock_guard lock(mutex_);
  model_.reset();
}

const runtime::MultiArray* findOutput(const runtime::FeatureMap& outputs, const std::string& name) {
  auto found = outputs.find(name);
  // An empty value counts as missing.
  if (found == outputs.end() || found->second.empty()) return nullptr;
  return &found->second;
}

}  // namespace speech
