/*
 * Turns system-clock time points into UTC text, with or without milliseconds, and reads the steady
 * clock for durations. One formatter serves all the text functions, so both forms agree on the
 * second; nothing is kept between calls.
 */
#include "base/Clock.h"

#include <cstdio>
#include <ctime>

namespace base {

static std::string format(TimePoint when, bool withMilliseconds) {
  using namespace std::chrono;
  auto sinceEpoch = duration_cast<milliseconds>(when.time_since_epoch()).count();
  long long seconds = sinceEpoch / 1000;
  long long millis = sinceEpoch % 1000;
  if (millis < 0) {  // before 1970: floor, not truncate
    // For 1 ms before the epoch, -1 splits into second 0 and -1 ms; this makes it second -1 and
    // 999 ms, printed as 1969-12-31T23:59:59.999Z.
    millis += 1000;
    seconds -= 1;
  }
  time_t t = time_t(seconds);
  struct tm parts {};
  gmtime_r(&t, &parts);
  char text[48];
  if (withMilliseconds) {
    snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03lldZ", parts.tm_year + 1900,
             parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, millis);
  } else {
    snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", parts.tm_year + 1900,
             parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  }
  return text;
}

std::string clockString(TimePoint when) { return format(when, true); }
std::string clockNow() { return clockString(std::chrono::system_clock::now()); }
std::string clockSecondsString(TimePoint when) { return format(when, false); }

double monotonicSeconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace base
