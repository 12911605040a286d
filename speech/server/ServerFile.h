// server.json, which tells clients who serves the request folder:
//   {"idleExitSeconds":300.0,"onDemand":true,"pid":4242,
//    "voices":[{"id":"ryan","language":"English"},...]}
#pragma once

#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "base/Json.h"

namespace speech {

// The voices the server offers, (id, native language), in their declared
// order.
const std::vector<std::pair<std::string, std::string>>& serverVoices();

base::Json serverFile(pid_t pid, double idleExitSeconds);

}  // namespace speech
