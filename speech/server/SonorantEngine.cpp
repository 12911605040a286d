#include "speech/server/SonorantEngine.h"

#include "speech/engine/Sonorant.h"
#include "speech/engine/TTSError.h"

namespace speech {

namespace {

class LoadedSonorant : public LoadedEngine {
 public:
  explicit LoadedSonorant(std::shared_ptr<SonorantConfig> config) : engine_(std::move(config)) {
    engine_.prewarmModels();
    engine_.loadModels(false);
  }

  SpeechResult generate(const std::string&, const std::string&,
                        const std::function<bool(const SpeechProgress&)>&) override {
    // Generation is not part of this build of the engine yet.
    throw TTSError::generationFailed("speech generation is not available in this build of speechd");
  }

 private:
  Sonorant engine_;
};

}  // namespace

std::shared_ptr<LoadedEngine> openSonorant(std::shared_ptr<SonorantConfig> config) {
  return std::make_shared<LoadedSonorant>(std::move(config));
}

}  // namespace speech
