// The state of a model set, as the engine and ModelManager report it.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace ferrule {

class ModelState {
 public:
  enum Case {
    unloading = 0,
    unloaded = 1,
    loading = 2,
    loaded = 3,
    prewarming = 4,
    prewarmed = 5,
    downloading = 6,
    downloaded = 7,
  };

  constexpr ModelState(Case value) : value_(value) {}
  constexpr Case value() const { return value_; }
  constexpr int rawValue() const { return static_cast<int>(value_); }

  // "Unloading", "Unloaded", "Loading", "Loaded", "Specializing",
  // "Specialized", "Downloading", "Downloaded".
  std::string description() const;
  // True while something is under way: unloading, loading, prewarming,
  // downloading.
  constexpr bool isBusy() const {
    return value_ == unloading || value_ == loading || value_ == prewarming || value_ == downloading;
  }

  friend constexpr bool operator==(ModelState a, ModelState b) { return a.value_ == b.value_; }

 private:
  Case value_;
};

// Called with the old state (when known) and the new one.
using ModelStateCallback = std::function<void(std::optional<ModelState> oldState, ModelState newState)>;

}  // namespace ferrule
