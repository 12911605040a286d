// The model-loading capability every engine component offers, and the six
// component capabilities the engine holds.
//
// The engine itself only loads, prewarms and unloads its components; the
// operations generation calls on them (projecting, embedding, decoding) are
// added by the component classes that implement these capabilities.
#pragma once

#include <string>

#include "speech/runtime/ComputeUnits.h"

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

class TextProjecting : public MLModelLoading {};
class CodeEmbedding : public MLModelLoading {};
class MultiCodeEmbedding : public MLModelLoading {};
class CodeDecoding : public MLModelLoading {};
class MultiCodeDecoding : public MLModelLoading {};
class SpeechDecoding : public MLModelLoading {
 public:
  // Samples per second of the audio it produces.
  virtual int sampleRate() const = 0;
};

}  // namespace speech
