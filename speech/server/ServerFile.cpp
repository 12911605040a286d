/*
 * Builds the server's self-description as one JSON object, with a voice entry for each speaker in
 * the engine's list and the process id as a 64-bit integer.
 */
#include "speech/server/ServerFile.h"

#include "speech/generation/Qwen3Speaker.h"

namespace speech {

base::Json serverFile(pid_t pid, double idleExitSeconds) {
  base::Json voices = base::Json::array();
  for (Qwen3Speaker speaker : allQwen3Speakers)
    voices.push_back({{"id", std::string(rawValue(speaker))}, {"language", std::string(nativeLanguage(speaker))}});
  return {{"pid", int64_t(pid)}, {"voices", voices}, {"onDemand", true}, {"idleExitSeconds", idleExitSeconds}};
}

}  // namespace speech
