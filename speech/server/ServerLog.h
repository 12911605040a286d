// speechd's log: one line per event on standard error, the time in UTC to
// whole seconds, a blank, and a Turkish message:
//   2025-03-01T10:15:30Z cevap abc 2.0 sn ses · 5120 ms
#pragma once

#include <functional>
#include <string>

#include "base/Clock.h"
#include "base/Json.h"

namespace speech {

// Takes one message (no time stamp, no line feed). The server and the engine
// adapter log through one of these; `log` is the real one.
using Logger = std::function<void(const std::string& message)>;

// Writes the stamped line to standard error in a single write.
void log(const std::string& message);

// "2025-03-01T10:15:30Z " + message + "\n".
std::string logLine(base::TimePoint when, const std::string& message);

// The shortest decimal text that reads back as the same double; a whole
// value keeps one decimal ("2.0").
std::string shortestDecimal(double value);

// "cevap <id> <durationSeconds> sn ses · <ms> ms"; a value missing from the
// answer prints as 0.
std::string answeredMessage(const std::string& id, const base::Json& answer);
// "hata <id> <description>"
std::string failedMessage(const std::string& id, const std::string& description);
// "boşta <whole seconds> sn, çıkılıyor", the seconds truncated toward zero.
std::string idleMessage(double idleExitSeconds);

}  // namespace speech
