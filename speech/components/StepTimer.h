// Adds the wall time of a stage to its field of SpeechTimings: the per-step
// bookkeeping of the decoding loop and the multi-code decoder.
//
//   StepTimer timer(timings);
//   Embedding e = timer.time(&SpeechTimings::codeEmbed, [&] { return embedder.embed(code); });
//
// A stage that throws adds nothing.
#pragma once

#include <type_traits>

#include "base/Clock.h"
#include "speech/components/SpeechTimings.h"

namespace speech {

class StepTimer {
 public:
  using Field = double SpeechTimings::*;

  explicit StepTimer(SpeechTimings& timings) : timings_(timings) {}

  // Runs `stage`, adds its seconds to `field`, and returns what it returns.
  template <class Stage>
  auto time(Field field, Stage&& stage) {
    const double start = base::monotonicSeconds();
    if constexpr (std::is_void_v<std::invoke_result_t<Stage>>) {
      stage();
      timings_.*field += base::monotonicSeconds() - start;
    } else {
      auto value = stage();
      timings_.*field += base::monotonicSeconds() - start;
      return value;
    }
  }

 private:
  SpeechTimings& timings_;
};

}  // namespace speech
