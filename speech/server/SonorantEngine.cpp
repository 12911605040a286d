#include "speech/server/SonorantEngine.h"

#include "speech/engine/TTSError.h"

namespace speech {

std::shared_ptr<LoadedEngine> openSonorant(std::shared_ptr<SonorantConfig> config) {
  // Model loading and generation are not part of this build of the engine
  // yet; every request fails here with a description saying so.
  throw TTSError::invalidConfiguration("model loading is not available in this build of speechd");
}

}  // namespace speech
