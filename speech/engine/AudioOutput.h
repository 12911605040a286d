// Playing generated speech while it is still being generated, joining chunks
// with a crossfade, and saving finished audio to WAV or M4A files.
//
// Playback goes through an audio device (platform/audio): chunks are first
// collected until the chosen buffer is reached, then scheduled as they come
// with the newest one held back, so that it can be faded out when the
// generation falls behind and the device would run dry. Audio that starts
// after silence is faded in. One generation uses the output at a time; its
// calls come in order from one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/audio/Device.h"
#include "speech/generation/Crossfade.h"
#include "speech/runtime/Error.h"

namespace speech {

enum class AudioFileFormat { m4a, wav };
// "m4a" / "wav", which are also the file extensions.
std::string_view rawValue(AudioFileFormat format);
std::optional<AudioFileFormat> audioFileFormat(std::string_view rawValue);
inline AudioFileFormat resolve(AudioFileFormat format) { return format; }

// One metadata item of an M4A file. Keys are the usual tag names: "title",
// "artist", "album", "album_artist", "composer", "date", "genre",
// "comment", "copyright", "grouping", "lyrics", "description", "synopsis",
// "keywords", "show", "network", "episode_id", "track", "disc", "encoder".
struct MetadataItem {
  std::string key;
  std::string value;
};
using MetadataProvider = std::function<std::vector<MetadataItem>()>;

// A failure of the audio file libraries, with their own text.
class AudioFileError : public Error {
 public:
  explicit AudioFileError(const std::string& message) : Error(message) {}
};

class AudioOutput {
 public:
  static constexpr int fadeLengthSamples = 256;

  // `deviceFactory` makes the device each `startPlayback` plays through;
  // by default audio::openDevice.
  explicit AudioOutput(int sampleRate = 24000, audio::DeviceFactory deviceFactory = {});
  ~AudioOutput();
  AudioOutput(const AudioOutput&) = delete;
  AudioOutput& operator=(const AudioOutput&) = delete;

  // Takes the rate of the audio to come (the next startPlayback uses it).
  void configure(int sampleRate);
  int sampleRate() const { return sampleRate_; }

  // Makes a new device and resets every playback value. Unless deferred, the
  // device starts at once and its failure is thrown (nothing is kept); a
  // deferred device starts with the first chunk.
  void startPlayback(bool deferEngineStart = false);
  // Adds one chunk of samples (ignored without playback).
  void enqueueAudioChunk(std::vector<float> samples);
  // Sets the audio to collect before playing; 0 plays as chunks come.
  void setBufferDuration(double seconds);
  // Schedules what is still held, optionally waits until it has played, and
  // stops the device.
  void stopPlayback(bool waitForCompletion);

  // Seconds of audio handed to the device since startPlayback.
  double scheduledAudioDuration() const { return scheduledAudioDuration_; }
  // Seconds of that audio played so far.
  double currentPlaybackTime() const;
  // Seconds still to collect before playing starts; 0 once it has.
  double silentBufferRemaining() const;

  // The equal-power crossfade generation joins chunks with (Crossfade.h).
  static std::vector<float> crossfade(const std::vector<std::vector<float>>& chunks, int fadeLength) {
    return speech::crossfade(chunks, fadeLength);
  }
  static std::pair<std::vector<float>, std::vector<float>> equalPowerCurves(int length) {
    return speech::equalPowerCurves(length);
  }

  // Saves `samples` (mono, `sampleRate`) as toFolder/<base name of
  // filename>.<format>: WAV (32-bit float) when `format` says so or the
  // filename's extension is "wav", otherwise M4A (AAC, 64 kbit/s) with the
  // provider's metadata items. Creates the folder; the file appears under its
  // name only when complete. Returns the path written. Throws
  // TTSError::audioOutputFailed for empty samples or an impossible format,
  // AudioFileError for failures of the file libraries.
  static std::string saveAudio(const std::vector<float>& samples, const std::string& toFolder,
                               const std::string& filename, int sampleRate,
                               std::optional<AudioFileFormat> format = std::nullopt,
                               const MetadataProvider& metadataProvider = {});
  // A WAV export passes through "." + base name + "." + UUID + ".wav" in its
  // folder; one killed midway leaves that file behind. Removes those of the
  // file `filename` in `folder`, or of every file when `filename` is empty,
  // and nothing else.
  static void removeUnfinishedWavs(const std::string& folder, const std::string& filename = {});
  // Seconds of audio in the file at `location`. Throws AudioFileError.
  static double duration(const std::string& location);

 private:
  void scheduleWithFades(std::vector<float> samples, bool fadeIn, bool fadeOut);
  void flushPendingFrames();
  std::optional<double> playerSeconds() const;
  void reset();

  audio::DeviceFactory deviceFactory_;
  std::unique_ptr<audio::Device> device_;  // the engine and its player node
  bool engineStartDeferred_ = false;
  std::optional<double> bufferDuration_;
  std::vector<std::vector<float>> pendingFrames_;
  double pendingDuration_ = 0;
  bool bufferThresholdMet_ = false;
  std::optional<std::vector<float>> tailFrame_;
  bool needsFadeIn_ = true;
  double expectedPlaybackEnd_ = 0;  // monotonic seconds
  double playbackTimeOffset_ = 0;
  double scheduledAudioDuration_ = 0;
  int sampleRate_;
};

}  // namespace speech
