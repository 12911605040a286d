// The result of one generation: mono float samples, their timings and rate.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/Json.h"
#include "speech/components/SpeechTimings.h"

namespace speech {

struct SpeechResult {
  std::vector<float> audio;  // one channel
  SpeechTimings timings;
  int sampleRate = 24000;    // Hz

  // Seconds of audio: sample count / sampleRate.
  double audioDuration() const { return static_cast<double>(audio.size()) / static_cast<double>(sampleRate); }

  // Logs timingReport() at info level.
  void logTimings() const;

  // Keys "audio", "timings", "sampleRate". Decoding is lenient: missing or
  // mistyped members read as empty / zero / 24000.
  base::Json toJson() const;
  static SpeechResult fromJson(const base::Json& object);
};

// The multi-line timing report of a generation that produced `sampleCount`
// samples at `sampleRate`.
std::string timingReport(const SpeechTimings& timings, size_t sampleCount, int sampleRate);

}  // namespace speech
