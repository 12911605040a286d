// Speaking aloud while generating: the engine's `play` ties the generation
// driver to its audio output.
#pragma once

#include <optional>
#include <stop_token>
#include <string>

#include "speech/engine/AudioOutput.h"
#include "speech/engine/PlaybackStrategy.h"
#include "speech/generation/GenerationDriver.h"

namespace speech {

// `driver.generate`, playing the audio through `output` as `strategy` says,
// and waiting until it has played. A probe task gives the frame size, rate and
// minimum buffer the automatic strategy needs.
SpeechResult playWhileGenerating(GenerationDriver& driver, AudioOutput& output, const std::string& text,
                                 const std::optional<std::string>& voice, const std::optional<std::string>& language,
                                 const GenerationOptions& options, PlaybackStrategy strategy,
                                 const SpeechCallback& callback = {}, std::stop_token stop = {});

}  // namespace speech
