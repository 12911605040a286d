// What the six Qwen3 components share: one loaded model, loaded and dropped
// by the engine, and predictions through it.
//
// A component is used by several generation tasks at once: the model is read
// under a lock and shared for the length of a call, so an unload during a
// prediction lets that prediction finish.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "speech/runtime/ComputeUnits.h"
#include "speech/runtime/Model.h"

namespace speech {

class Qwen3ModelComponent {
 public:
  virtual ~Qwen3ModelComponent() = default;

  // The loaded model, or null.
  std::shared_ptr<const runtime::Model> model() const {
    std::lock_guard lock(mutex_);
    return model_;
  }

  // True only with a loaded model that declares states, on a runtime that
  // offers them: never on this runtime.
  bool isStateful() const {
    auto loaded = model();
    return loaded && runtime::capabilities().states && !loaded->description().states.empty();
  }

 protected:
  // A dimension of a subclass, read under the lock a load writes it under.
  int64_t locked(const int64_t& dimension) const {
    std::lock_guard lock(mutex_);
    return dimension;
  }

  // Loads the compiled model at `location` with the compute units (the
  // runtime accepts every choice and computes on the CPU). In prewarm mode the
  // model is dropped at once and nothing changes; otherwise it is kept and
  // `readDimensions` runs with it under the component's lock. Runtime errors
  // propagate unchanged.
  void loadComponentModel(const std::string& location, ComputeUnits computeUnits, bool prewarmMode,
                          const std::function<void(const runtime::Model&)>& readDimensions = {});
  void unloadComponentModel();

  // One prediction; tests override it to stand in for a model.
  virtual void predict(const runtime::Model& model, const runtime::FeatureMap& inputs, runtime::FeatureMap& outputs,
                       const runtime::PredictionOptions& options) const {
    model.predict(inputs, outputs, options);
  }
  void predict(const runtime::Model& model, const runtime::FeatureMap& inputs, runtime::FeatureMap& outputs) const {
    predict(model, inputs, outputs, runtime::PredictionOptions{});
  }

  mutable std::mutex mutex_;  // guards model_ and the dimensions of subclasses

 private:
  std::shared_ptr<const runtime::Model> model_;
};

// The output called `name` when present as a multi-array.
const runtime::MultiArray* findOutput(const runtime::FeatureMap& outputs, const std::string& name);

}  // namespace speech
