// server.json, which tells clients who serves the request folder:
//   {"idleExitSeconds":300.0,"onDemand":true,"pid":4242,
//    "voices":[{"id":"ryan","language":"English"},...]}
#pragma once

#include <sys/types.h>

#include "base/Json.h"

namespace speech {

// `voices` lists the engine's built-in speakers in their declared order, each
// with its native language.
base::Json serverFile(pid_t pid, double idleExitSeconds);

}  // namespace speech
