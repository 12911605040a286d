/*
 * Registers a factory that builds a new set of pipeline components each time it is called,
 * whatever model variant it is given.
 */
#include "speech/generation/Qwen3Components.h"

#include <memory>

#include "speech/engine/Sonorant.h"
#include "speech/generation/Qwen3CodeDecoder.h"
#include "speech/generation/Qwen3Embedders.h"
#include "speech/generation/Qwen3MultiCodeDecoder.h"
#include "speech/generation/Qwen3SpeechDecoder.h"

namespace speech {

void installQwen3Components() {
  Sonorant::setComponentFactory([](TTSModelVariant) {
    PipelineComponents components;
    components.textProjector = std::make_shared<Qwen3TextProjector>();
    components.codeEmbedder = std::make_shared<Qwen3CodeEmbedder>();
    components.multiCodeEmbedder = std::make_shared<Qwen3MultiCodeEmbedder>();
    // The arguments are the cache's embedding width, its maximum sequence length and the input
    // embedding size, in that order; swapping them would still compile.
    components.codeDecoder = std::make_shared<Qwen3CodeDecoder>(28672, 256, 1024);
    components.multiCodeDecoder = std::make_shared<Qwen3MultiCodeDecoder>(5120, 64, 2048, 1024);
    components.speechDecoder = std::make_shared<Qwen3SpeechDecoder>(16, 8192, 256, 1024);
    return components;
  });
}

}  // namespace speech
