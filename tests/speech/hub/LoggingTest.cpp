/*
 * Checks the logger's time formatting, level filter, item joining, output routes and memory
 * reading. The level and the callback belong to one shared Logging object, so a test that logs
 * sets them first, through a LogCapture or directly. Captured lines are compared as a whole list,
 * so an extra line fails a test just as a missing one does. The standard-error test redirects the
 * whole process's descriptor and has to restore it before its final comparison.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "speech/hub/Logging.h"
#include "tests/speech/hub/LogCapture.h"

namespace {

using ferrule::LogFormat;
using ferrule::Logging;
using ferrule::LogLevel;
using testing_support::LogCapture;

TEST(FormatTimeWithPercentage, Layout) {
  struct Case {
    // time is in seconds but total in milliseconds: 0.25 prints as 250.00 ms, which is 25.00% of
    // 1000 and 62.50 ms for each of 4 runs. A count of zero or below prints 0.00 ms/run instead of
    // dividing by it.
    double time, count, total;
    const char* expected;
  };
  const Case cases[] = {
      {0.5, 0, 1000, "  500.00 ms /      0 runs (    0.00 ms/run) 50.00%"},
      {0.5, -3, 1000, "  500.00 ms /     -3 runs (    0.00 ms/run) 50.00%"},
      {0.25, 4, 1000, "  250.00 ms /      4 runs (   62.50 ms/run) 25.00%"},
      {12.3456, 1234567, 24691.2, "12345.60 ms / 1234567 runs (    0.01 ms/run) 50.00%"},
      {0, 10, 2000, "    0.00 ms /     10 runs (    0.00 ms/run)  0.00%"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Logging::formatTimeWithPercentage(c.time, c.count, c.total), c.expected) << c.time;
  }
}

TEST(Logging, LevelsFilterLines) {
  // For each shared level: which of debug, info, error get through.
  struct Case {
    LogLevel shared;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {LogLevel::debug, {"d", "i", "e"}},
      {LogLevel::info, {"i", "e"}},
      {LogLevel::error, {"e"}},
      {LogLevel::none, {}},
  };
  for (const Case& c : cases) {
    // Built inside the loop, so each case starts with no lines and its own level.
    LogCapture capture(c.shared);
    Logging::debug("d");
    Logging::info("i");
    Logging::error("e");
    EXPECT_EQ(capture.lines(), c.expected) << ferrule::logLevelName(c.shared);
  }
}

struct Described {
  std::string description() const { return "Loaded"; }
};

TEST(Logging, ItemsAreJoinedWithTheSeparatorAndNoTerminator) {
  LogCapture capture(LogLevel::debug);
  Logging::info("Models", 6, "in", 1.5, "s", true, Described{}, 2.0, std::string("x"));
  // The custom terminator does not reach the callback: the captured line is "a, b, 3" without
  // "!\n".
  Logging::debug(LogFormat{", ", "!\n"}, "a", "b", 3);
  // With no items, a call still delivers one line, the empty string.
  Logging::error();
  std::vector<std::string> expected = {"Models 6 in 1.5 s true Loaded 2.0 x", "a, b, 3", ""};
  EXPECT_EQ(capture.lines(), expected);
}

TEST(Logging, WithoutCallbackLinesGoToStandardError) {
  char path[] = "/tmp/logging-stderr-XXXXXX";
  int file = mkstemp(path);
  ASSERT_GE(file, 0);
  // Text still buffered must leave through the old descriptor, or it would land in the file and
  // break the comparison.
  fflush(stderr);
  int saved = dup(STDERR_FILENO);
  dup2(file, STDERR_FILENO);

  Logging::shared().setLoggingCallback(nullptr);
  Logging::shared().setLogLevel(LogLevel::info);
  Logging::debug("hidden");
  Logging::info("first", 1);
  Logging::error("second");
  Logging::shared().setLogLevel(LogLevel::none);
  Logging::error("silenced");

  dup2(saved, STDERR_FILENO);
  close(saved);
  std::string text(4096, '\0');
  // Writes through the duplicated descriptor moved the shared file offset to the end, so the read
  // names offset 0 itself.
  ssize_t n = pread(file, text.data(), text.size(), 0);
  close(file);
  unlink(path);
  text.resize(n > 0 ? size_t(n) : 0);
  EXPECT_EQ(text, "first 1\nsecond\n");
}

TEST(Logging, CallbackTakesOverAndCanBeRemoved) {
  LogCapture capture(LogLevel::info);
  EXPECT_TRUE(Logging::shared().hasLoggingCallback());
  Logging::info("one");
  Logging::shared().setLoggingCallback(nullptr);
  EXPECT_FALSE(Logging::shared().hasLoggingCallback());
  Logging::shared().setLogLevel(LogLevel::none);
  Logging::info("two");
  EXPECT_EQ(capture.lines(), std::vector<std::string>{"one"});
}

TEST(Logging, MemoryUsageFollowsResidentMemory) {
  uint64_t before = Logging::getMemoryUsage();
  EXPECT_GT(before, 0u);
  const size_t size = 64u << 20;
  char* block = static_cast<char*>(std::malloc(size));
  ASSERT_NE(block, nullptr);
  // Touching one byte in every 4096 makes the pages resident; malloc alone may only reserve
  // addresses, which resident memory does not count.
  for (size_t i = 0; i < size; i += 4096) block[i] = char(i);
  uint64_t after = Logging::getMemoryUsage();
  // Readings are in megabytes; asking for 48 of the 64 leaves room for other memory to be released
  // meanwhile.
  EXPECT_GE(after, before + 48) << before << " -> " << after;
  std::free(block);

  LogCapture capture(LogLevel::debug);
  Logging::logCurrentMemoryUsage("after load");
  ASSERT_EQ(capture.lines().size(), 1u);
  const std::string line = capture.lines()[0];
  EXPECT_EQ(line.rfind("after load - Memory usage: ", 0), 0u) << line;
  EXPECT_EQ(line.substr(line.size() - 3), " MB");
}

}  // namespace
