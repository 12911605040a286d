// One step report handed to generation callbacks.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "speech/components/SpeechTimings.h"

namespace speech {

struct SpeechProgress {
  std::vector<float> audio;      // samples new in this report
  SpeechTimings timings;         // running totals
  std::optional<double> stepTime;  // seconds of the last step
  std::optional<int64_t> chunkIndex;
  std::optional<int64_t> totalChunks;
  std::optional<int64_t> stepsCompleted;
  std::optional<int64_t> totalSteps;

  SpeechProgress(std::vector<float> audio, SpeechTimings timings, std::optional<double> stepTime,
                 std::optional<int64_t> chunkIndex, std::optional<int64_t> totalChunks,
                 std::optional<int64_t> stepsCompleted, std::optional<int64_t> totalSteps)
      : audio(std::move(audio)),
        timings(timings),
        stepTime(stepTime),
        chunkIndex(chunkIndex),
        totalChunks(totalChunks),
        stepsCompleted(stepsCompleted),
        totalSteps(totalSteps) {}
};

// What generation hands each step report to. Answering false asks the
// generation that made the report to stop; true or nothing lets it go on.
using SpeechCallback = std::function<std::optional<bool>(const SpeechProgress&)>;

}  // namespace speech
