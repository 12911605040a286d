/*
 * Checks that a count of milliseconds since 1970 becomes UTC text with a three-digit fraction or
 * with none. Dropping the fraction cuts, never rounds: 951782400999 ms still reads 00:00:00Z, not
 * 00:00:01Z.
 */
#include "base/Clock.h"

#include <gtest/gtest.h>

TEST(Clock, FormatsMillisecondsInUtc) {
  using namespace std::chrono;
  struct Row {
    long long millis;
    const char* text;
    const char* seconds;
  } rows[] = {
      {1740816930125LL, "2025-03-01T08:15:30.125Z", "2025-03-01T08:15:30Z"},
      {0, "1970-01-01T00:00:00.000Z", "1970-01-01T00:00:00Z"},
      {951782400999LL, "2000-02-29T00:00:00.999Z", "2000-02-29T00:00:00Z"},
  };
  for (const Row& row : rows) {
    base::TimePoint when{milliseconds(row.millis)};
    EXPECT_EQ(base::clockString(when), row.text);
    EXPECT_EQ(base::clockSecondsString(when), row.seconds);
  }
}
