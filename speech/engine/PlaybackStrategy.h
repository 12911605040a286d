// How much audio `play` collects before it starts the sound: a fixed buffer,
// a buffer chosen from the measured generation speed, none at all, or the
// whole utterance first.
#pragma once

namespace speech {

struct PlaybackStrategy {
  enum class Kind {
    buffered,       // a fixed buffer of `seconds`
    automatic,      // "auto": the buffer follows the generation speed
    stream,         // no buffer
    generateFirst,  // generate everything, then play
  };
  Kind kind = Kind::automatic;
  double seconds = 0;  // buffered only

  static PlaybackStrategy buffered(double seconds) { return {Kind::buffered, seconds}; }
  static PlaybackStrategy automatic() { return {Kind::automatic, 0}; }
  static PlaybackStrategy stream() { return {Kind::stream, 0}; }
  static PlaybackStrategy generateFirst() { return {Kind::generateFirst, 0}; }

  friend bool operator==(const PlaybackStrategy&, const PlaybackStrategy&) = default;

  static constexpr double minimumBufferDuration = 0.08;

  // Seconds of audio one generation step yields.
  static double audioPerStep(int samplesPerFrame, int sampleRate) {
    return double(samplesPerFrame) / double(sampleRate);
  }

  // The audio to store before playing so that real-time playback of the
  // longest utterance (`maxNewTokens` steps, one step every `stepTime`
  // seconds) never overtakes the generation; never below `minimum`.
  static double requiredBuffer(double stepTime, int maxNewTokens, int samplesPerFrame, int sampleRate,
                               double minimum);
};

}  // namespace speech
