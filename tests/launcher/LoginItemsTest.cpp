// Login items: commands that an autostart entry cannot carry.
#include <gtest/gtest.h>

#include "platform/desktop/DesktopEntryFormat.h"

namespace {

// A refused command gives no value and says why through the second parameter. An empty program
// name counts as missing, just like an empty list.
TEST(Login, CommandsThatCannotBeWritten) {
  struct Row {
    std::vector<std::string> arguments;
    const char* problem;
  } rows[] = {
      {{}, "the program is missing"},
      {{""}, "the program is missing"},
      {{"/bin/echo", "bad\xff"}, "argument 1 is not UTF-8"},
      {{"/bin/echo", "\xed\xa0\x80"}, "argument 1 is not UTF-8"},  // a surrogate
      {{"/bin/echo", "esc\x1b"}, "argument 1 holds a control character"},
      {{"/bin/echo", "del\x7f"}, "argument 1 holds a control character"},
  };
  // Arguments are counted from 0 with the program as argument 0, so the bad second element is
  // reported as "argument 1".
  for (const Row& row : rows) {
    std::string problem;
    EXPECT_FALSE(desktop::desktopExecValue(row.arguments, &problem).has_value());
    EXPECT_EQ(problem, row.problem);
  }
}

}  // namespace
