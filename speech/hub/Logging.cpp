/*
 * Turns values into log text, filters lines by level and delivers them. The static log functions
 * test the shared level first and pass the finished line to emit, which picks the callback or
 * standard error. The level is an atomic read without a lock, while the callback pointer is read
 * and replaced only under mutex_. The formatting and memory helpers build text for such lines.
 */
#include "speech/hub/Logging.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace ferrule {

std::string_view logLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::debug: return "debug";
    case LogLevel::info: return "info";
    case LogLevel::error: return "error";
    case LogLevel::none: return "none";
  }
  return "none";
}

std::string logText(std::string_view text) { return std::string(text); }

std::string logText(bool value) { return value ? "true" : "false"; }

std::string logText(double value) {
  // NaN and infinities return early, because their text holds neither "." nor "e" and would
  // otherwise gain a ".0" below.
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  if (ec != std::errc()) return std::to_string(value);
  // to_chars writes no terminating zero, so the string is bounded by end. 2.0 arrives as "2" and
  // becomes "2.0"; a text with an exponent stays as it is.
  std::string text(buffer, end);
  // Whole numbers keep one decimal so that a double never reads like an integer.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

Logging& Logging::shared() {
  static Logging* instance = new Logging();  // never destroyed: logging may run during exit
  return *instance;
}

void Logging::setLoggingCallback(Callback callback) {
  std::shared_ptr<const Callback> next;
  // An empty function leaves the pointer null, which emit takes as standard error.
  if (callback) next = std::make_shared<const Callback>(std::move(callback));
  std::lock_guard lock(mutex_);
  callback_ = std::move(next);
}

bool Logging::hasLoggingCallback() const {
  std::lock_guard lock(mutex_);
  return callback_ != nullptr;
}

bool Logging::enabled(LogLevel level) {
  LogLevel current = shared().logLevel();
  // With the level at info (1), error (2) passes and debug (0) does not. A none on either side
  // blocks the line.
  return current != LogLevel::none && level != LogLevel::none &&
         static_cast<int>(current) <= static_cast<int>(level);
}

void Logging::log(LogLevel level, const std::string& line) {
  if (!enabled(level)) return;
  shared().emit(level, line);
}

void Logging::log(LogLevel level, const std::vector<std::string>& items, const LogFormat& format) {
  if (!enabled(level)) return;
  std::string line;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) line += format.separator;
    line += items[i];
  }
  shared().emit(level, line);
}

void Logging::emit(LogLevel level, const std::string& line) const {
  // The callback is called after the lock is released, so it may itself log or replace the
  // callback without deadlock. The shared pointer keeps it alive if another thread replaces it
  // meanwhile.
  std::shared_ptr<const Callback> callback;
  {
    std::lock_guard lock(mutex_);
    callback = callback_;
  }
  if (callback) {
    (*callback)(line);
    return;
  }
  // One write per line so that lines from several threads never interleave.
  std::string whole = line;
  whole += '\n';
  const char* data = whole.data();
  size_t left = whole.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    left -= static_cast<size_t>(n);
  }
}

std::string formatted(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // The measuring pass consumes its argument list, so it works on a copy and leaves args for the
  // pass that writes.
  va_list copy;
  va_copy(copy, args);
  int size = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text;
  if (size > 0) {
    text.resize(static_cast<size_t>(size));
    std::vsnprintf(text.data(), text.size() + 1, format, args);
  }
  va_end(args);
  return text;
}

std::string Logging::formatTimeWithPercentage(double time, double count, double total) {
  // For time 0.5, count 10 and total 2000 this gives 500 ms, 50 ms per run and 25%.
  double ms = time * 1000.0;
  double perRun = count > 0 ? ms / count : 0.0;
  return formatted("%8.2f ms / %6.0f runs (%8.2f ms/run) %5.2f%%", ms, count, perRun, ms / total * 100.0);
}

uint64_t Logging::getMemoryUsage() {
  // /proc/self/statm: size resident shared text lib data dt, in pages.
  FILE* file = std::fopen("/proc/self/statm", "re");
  if (!file) return 0;
  unsigned long long size = 0, resident = 0;
  int fields = std::fscanf(file, "%llu %llu", &size, &resident);
  std::fclose(file);
  if (fields != 2) return 0;
  long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0) return 0;
  // 25600 resident pages of 4096 bytes give 100; the integer division drops any part of a
  // mebibyte.
  return static_cast<uint64_t>(resident) * static_cast<uint64_t>(page) / (1024 * 1024);
}

void Logging::logCurrentMemoryUsage(const std::string& label) {
  // Tested here as well as in log, so that a disabled level costs no read of /proc.
  if (!enabled(LogLevel::debug)) return;
  log(LogLevel::debug, label + " - Memory usage: " + std::to_string(getMemoryUsage()) + " MB");
}

}  // namespace ferrule
