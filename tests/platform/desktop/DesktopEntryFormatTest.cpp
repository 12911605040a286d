// Desktop entries as the launcher writes them read back to the same keys.
#include "platform/desktop/DesktopEntryFormat.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace {

using desktop::DesktopEntryKeys;

// Counts newline characters, so a last line without one would not be counted.
size_t linesOf(const std::string& text) { return size_t(std::count(text.begin(), text.end(), '\n')); }

TEST(DesktopEntryFormat, WrittenValuesReadBackAsTheyWere) {
  const std::string values[] = {
      "plain", " a leading blank", "a trailing blank ", "back\\slash \\s", "two\nlines", "tab\there",
      "carriage\rreturn", "", "a=b", "[Desktop Entry]",
  };
  // Each value sits between two plain keys, so one that spills over its line would also disturb
  // its neighbours.
  for (const std::string& value : values) {
    DesktopEntryKeys keys = {{"Type", "Application"}, {"Name", value}, {"X-Tarnwell-Bundle", "app.test.hello"}};
    std::string text = desktop::desktopEntryText(keys);
    EXPECT_EQ(desktop::desktopEntryKeys(text), keys) << text;
    // Three keys give four lines, the extra one being the group header. A newline written raw
    // would make five.
    EXPECT_EQ(linesOf(text), keys.size() + 1) << "one line per key: " << text;
  }
}

TEST(DesktopEntryFormat, AnExecValueReadsBackAsWritten) {
  const std::vector<std::string> commands[] = {
      {"/opt/hello", "--open-url"},
      {"/opt/My Apps/hello", "say \"hi\"", "100%", "$HOME", "back\\slash"},
      {"/opt/hello", "two\nlines", ""},
  };
  for (const auto& command : commands) {
    auto exec = desktop::desktopExecValue(command);
    // The message reads the second argument, so every command in the table needs at least two.
    ASSERT_TRUE(exec) << command[1];
    std::string text = desktop::desktopEntryText({{"Exec", *exec}});
    // The comparison is with the quoted Exec value, not with the command's arguments.
    EXPECT_EQ(desktop::keyOf(desktop::desktopEntryKeys(text), "Exec"), *exec) << text;
    EXPECT_EQ(linesOf(text), 2u) << text;
  }
}

}  // namespace
