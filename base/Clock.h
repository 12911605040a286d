// Time stamps: ISO 8601 internet date-time in UTC.
#pragma once

#include <chrono>
#include <string>

namespace base {

using TimePoint = std::chrono::system_clock::time_point;

// "2025-03-01T08:15:30.125Z": milliseconds, UTC, "Z". The launcher's `clock`.
std::string clockString(TimePoint when);
std::string clockNow();

// "2025-03-01T08:15:30Z": whole seconds, UTC.
std::string clockSecondsString(TimePoint when);

// Seconds on the monotonic clock, for measuring durations.
double monotonicSeconds();

}  // namespace base
