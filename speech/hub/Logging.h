// The engine's logging service: one process-wide logger with a level and an
// optional line sink.
//
// Every engine log line passes through `Logging`. A line is emitted only when
// the shared level is at or below the call's level (debug < info < error <
// none). With a callback installed the callback receives the line and nothing
// else is written; without one the line goes to standard error, the platform
// log of this system. The level starts at none, so a process that never sets
// it logs nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace ferrule {

enum class LogLevel : int { debug = 0, info = 1, error = 2, none = 3 };

// "debug", "info", "error", "none".
std::string_view logLevelName(LogLevel level);

// Turning log items into text. Strings are taken as they are, booleans print
// "true"/"false", integers in decimal, floating-point values in their shortest
// round-trip form with at least one decimal ("1.0", "0.25"). Any type with a
// `description()` member prints that.
std::string logText(std::string_view text);
inline std::string logText(const std::string& text) { return text; }
inline std::string logText(const char* text) { return text ? std::string(text) : std::string("nil"); }
std::string logText(bool value);
std::string logText(double value);
inline std::string logText(float value) { return logText(static_cast<double>(value)); }
template <typename Integer>
  requires(std::is_integral_v<Integer> && !std::is_same_v<Integer, bool> && !std::is_same_v<Integer, char>)
std::string logText(Integer value) {
  return std::to_string(value);
}
inline std::string logText(char value) { return std::string(1, value); }
template <typename Described>
  requires requires(const Described& d) {
    { d.description() } -> std::convertible_to<std::string>;
  }
std::string logText(const Described& value) {
  return value.description();
}

// How items are joined: the separator goes between items. The terminator is
// accepted for callers that pass one, but a log line is always a whole line,
// so it is never appended.
struct LogFormat {
  std::string separator = " ";
  std::string terminator = "\n";
};

class Logging {
 public:
  using Callback = std::function<void(const std::string&)>;

  static Logging& shared();

  LogLevel logLevel() const { return level_.load(std::memory_order_relaxed); }
  void setLogLevel(LogLevel level) { level_.store(level, std::memory_order_relaxed); }

  // Installs the sink for every line, or removes it (`nullptr` / empty).
  void setLoggingCallback(Callback callback);
  bool hasLoggingCallback() const;

  // True when a line at `level` would be emitted.
  static bool enabled(LogLevel level);

  // Emits `line` at `level` if the shared level lets it through.
  static void log(LogLevel level, const std::string& line);
  // Joins `items` with the separator and emits the line.
  static void log(LogLevel level, const std::vector<std::string>& items, const LogFormat& format = {});

  template <typename... Items>
  static void debug(const Items&... items) {
    logItems(LogLevel::debug, LogFormat{}, items...);
  }
  template <typename... Items>
  static void info(const Items&... items) {
    logItems(LogLevel::info, LogFormat{}, items...);
  }
  template <typename... Items>
  static void error(const Items&... items) {
    logItems(LogLevel::error, LogFormat{}, items...);
  }
  // The same with an explicit separator (and terminator).
  template <typename... Items>
  static void debug(const LogFormat& format, const Items&... items) {
    logItems(LogLevel::debug, format, items...);
  }
  template <typename... Items>
  static void info(const LogFormat& format, const Items&... items) {
    logItems(LogLevel::info, format, items...);
  }
  template <typename... Items>
  static void error(const LogFormat& format, const Items&... items) {
    logItems(LogLevel::error, format, items...);
  }

  // "%8.2f ms / %6.0f runs (%8.2f ms/run) %5.2f%%" of time in milliseconds,
  // count, milliseconds per run (0 when count is not positive) and the share
  // of `total` (itself in milliseconds).
  static std::string formatTimeWithPercentage(double time, double count, double total);

  // Resident memory of this process in whole mebibytes; 0 when unreadable.
  static uint64_t getMemoryUsage();
  // Logs at debug level: label + " - Memory usage: " + N + " MB".
  static void logCurrentMemoryUsage(const std::string& label);

 private:
  Logging() = default;

  template <typename... Items>
  static void logItems(LogLevel level, const LogFormat& format, const Items&... items) {
    if (!enabled(level)) return;
    std::vector<std::string> texts;
    texts.reserve(sizeof...(Items));
    (texts.push_back(logText(items)), ...);
    log(level, texts, format);
  }

  void emit(LogLevel level, const std::string& line) const;

  std::atomic<LogLevel> level_{LogLevel::none};
  mutable std::mutex mutex_;
  std::shared_ptr<const Callback> callback_;
};

// printf-style formatting into a std::string, for log lines with fixed formats.
std::string formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace ferrule
