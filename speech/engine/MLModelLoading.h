// The model-loading capability every engine component offers, and the six
// component capabilities the engine holds (their operations are declared by
// the components themselves).
#pragma once

#include <string>

#include "speech/engine/ComputeUnits.h"

namespace speech {

class MLModelLoading {
 public:
  virtual ~MLModelLoading() = default;

  // Loads the compiled model folder at `location` on `computeUnits`. In
  // prewarm mode the model is loaded (so the runtime prepares it) and dropped
  // at once. Throws the runtime's error when the model cannot be loaded.
  virtual void loadModel(const std::string& location, ComputeUnits computeUnits, bool prewarmMode) = 0;
  void loadModel(const std::string& location, ComputeUnits computeUnits) { loadModel(location, computeUnits, false); }

  // Drops the loaded model, if any. Never fails.
  virtual void unloadModel() = 0;
};

class TextProjecting;
class CodeEmbedding;
class MultiCodeEmbedding;
class CodeDecoding;
class MultiCodeDecoding;
class SpeechDecoding;

}  // namespace speech
