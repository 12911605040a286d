// speechd's command line: speechd [--idle SECONDS]
#pragma once

#include <string>
#include <vector>

namespace speech {

// The idle time from the arguments after the program name: the value after
// the first "--idle", read as a finite decimal number; DEFAULT_IDLE_EXIT_SECONDS
// when there is none, it does not parse, or nothing follows. A later "--idle"
// is never looked at; other arguments are ignored.
double idleExitSeconds(const std::vector<std::string>& arguments);

}  // namespace speech
