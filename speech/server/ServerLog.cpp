/*
 * Builds the server's log messages as text and writes stamped lines to standard error. The message
 * builders only return strings; `log` adds the current time through `logLine` and passes the
 * finished line on in one write.
 */
#include "speech/server/ServerLog.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <unistd.h>

#include "base/Loop.h"

namespace speech {

std::string logLine(base::TimePoint when, const std::string& message) {
  return base::clockSecondsString(when) + " " + message + "\n";
}

void log(const std::string& message) {
  base::writeAll(STDERR_FILENO, logLine(std::chrono::system_clock::now(), message));
}

std::string shortestDecimal(double value) {
  char text[64];
  auto [end, error] = std::to_chars(text, text + sizeof text, value);
  if (error != std::errc()) return "0";
  std::string result(text, end);
  // to_chars gives "2" for 2.0 but "1e+30" for 1e30; only the first lacks both a point and an
  // exponent, so it becomes "2.0". The finite test keeps "inf" and "nan" without a suffix.
  if (std::isfinite(value) && result.find_first_of(".e") == std::string::npos) result += ".0";
  return result;
}

std::string answeredMessage(const std::string& id, const base::Json& answer) {
  auto duration = base::numberMember(answer, "durationSeconds");
  auto ms = base::integerMember(answer, "ms");
  return "cevap " + id + " " + (duration ? shortestDecimal(*duration) : "0") + " sn ses · " +
         std::to_string(ms.value_or(0)) + " ms";
}

std::string failedMessage(const std::string& id, const std::string& description) {
  return "hata " + id + " " + description;
}

std::string idleMessage(double idleExitSeconds) {
  // Any finite setting prints as its whole part, however large.
  char seconds[400];
  std::snprintf(seconds, sizeof seconds, "%.0f", std::isfinite(idleExitSeconds) ? std::trunc(idleExitSeconds) : 0.0);
  std::string text = seconds;
  // Truncating -0.4 gives negative zero, which "%.0f" prints as "-0".
  if (text == "-0") text = "0";
  return "boşta " + text + " sn, çıkılıyor";
}

}  // namespace speech
