// speechd's command line: speechd [--idle SECONDS] [--model-folder DIR]
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace speech {

// The idle time from the arguments after the program name: the value after
// the first "--idle", read as a finite decimal number; DEFAULT_IDLE_EXIT_SECONDS
// when there is none, it does not parse, or nothing follows. A later "--idle"
// is never looked at; other arguments are ignored.
double idleExitSeconds(const std::vector<std::string>& arguments);

// The local model repository to speak from: the value after the first
// "--model-folder" (made absolute); none when there is none or nothing
// follows it.
std::optional<std::string> modelFolder(const std::vector<std::string>& arguments);

}  // namespace speech
