// What the server needs from the speech engine: one call that turns a request
// into a WAV file.
#pragma once

#include <functional>
#include <string>

#include "base/Json.h"
#include "speech/server/Request.h"

namespace speech {

// Takes a fraction of the request's work done, from 0 to 1.
using ProgressCallback = std::function<void(double fraction)>;

class Speaker {
 public:
  virtual ~Speaker() = default;

  // Speaks `request` (whose id is `id`) into a WAV file and returns the
  // answer's success keys: "wav", "sampleRate", "durationSeconds", "voice".
  // Throws an exception whose what() describes the failure for the answer.
  // Called on the server's engine thread, one call at a time; `progress` may
  // be called from any thread, any number of times, before it returns.
  virtual base::Json speak(const Request& request, const std::string& id, const ProgressCallback& progress) = 0;
};

}  // namespace speech
