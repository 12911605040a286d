/*
 * Runs a generation and plays its audio, either after the whole result exists or chunk by chunk
 * through a progress callback. When streaming, the callback first adjusts the buffer from the
 * measured step time, then hands over the step's audio, then asks the caller's own callback. It
 * captures locals by reference, so it is valid only while this call runs.
 */
#include "speech/engine/Playback.h"

#include "speech/hub/Logging.h"

namespace speech {

using ferrule::formatted;
using ferrule::Logging;

SpeechResult playWhileGenerating(GenerationDriver& driver, AudioOutput& output, const std::string& text,
                                 const std::optional<std::string>& voice, const std::optional<std::string>& language,
                                 const GenerationOptions& options, PlaybackStrategy strategy,
                                 const SpeechCallback& callback, std::stop_token stop) {
  std::unique_ptr<SpeechGenerating> probe = driver.createTask();
  const int samplesPerFrame = probe->samplesPerFrame();
  const int sampleRate = probe->sampleRate();
  const double minimumBuffer = probe->minimumBufferDuration();
  probe.reset();

  if (strategy.kind == PlaybackStrategy::Kind::generateFirst) {
    SpeechResult result = driver.generate(text, voice, language, options, callback, stop);
    output.startPlayback(false);
    // A zero buffer makes the whole result the held chunk, which stopPlayback then schedules with
    // a fade at both ends and waits for.
    output.setBufferDuration(0);
    output.enqueueAudioChunk(result.audio);
    output.stopPlayback(true);
    return result;
  }

  // The start is deferred to the first chunk, so the device does not run during the steps before
  // it.
  output.startPlayback(true);
  if (strategy.kind == PlaybackStrategy::Kind::buffered) output.setBufferDuration(strategy.seconds);
  if (strategy.kind == PlaybackStrategy::Kind::stream) output.setBufferDuration(0);

  const bool automatic = strategy.kind == PlaybackStrategy::Kind::automatic;
  SpeechCallback player = [&](const SpeechProgress& progress) -> std::optional<bool> {
    if (automatic && progress.stepTime) {
      const double t = *progress.stepTime;
      const double speed = PlaybackStrategy::audioPerStep(samplesPerFrame, sampleRate) / t;
      const double buffer =
          PlaybackStrategy::requiredBuffer(t, options.maxNewTokens, samplesPerFrame, sampleRate, minimumBuffer);
      // Set before this step's audio is added, so that audio is already measured against the new
      // threshold.
      output.setBufferDuration(buffer);
      Logging::info(formatted("Playback: step %.1fms (%.2fx real-time) -> buffer %.2fs", t * 1000.0, speed, buffer));
    }
    if (!progress.audio.empty()) output.enqueueAudioChunk(progress.audio);
    return callback ? callback(progress) : std::optional<bool>(true);
  };

  SpeechResult result;
  try {
    result = driver.generate(text, voice, language, options, player, stop);
  } catch (...) {
    // Stops without waiting, so queued audio is cut off before the error goes on to the caller.
    output.stopPlayback(false);
    throw;
  }
  output.stopPlayback(true);
  return result;
}

}  // namespace speech
