// A short flood through the launcher (see Flood.h); `launcher-flood` runs the
// long one.
#include <gtest/gtest.h>

#include <csignal>

#include "tests/launcher/Flood.h"
#include "tests/launcher/Harness.h"

namespace {

TEST(Flood, EveryPassThroughLineArrivesOnceAndInOrder) {
  harness::TempFolder work;
  flood::Options options;
  options.lines = 30000;
  options.work = work.path();
  flood::Figures figures = flood::runFlood(options);
  EXPECT_EQ(figures.status, 0);
  EXPECT_EQ(figures.written, 29400);
  EXPECT_EQ(figures.received, figures.written);
  EXPECT_EQ(figures.lost, 0);
  EXPECT_EQ(figures.duplicated, 0);
  EXPECT_EQ(figures.reordered, 0);
  EXPECT_EQ(figures.leaked, 0);
  EXPECT_EQ(figures.strange, 0);
  std::printf("%lld lines in %.2f s, launcher peak %ld KiB\n", (long long)figures.received, figures.seconds,
              figures.peakKilobytes);
}

TEST(Flood, TermInTheMiddleEndsBothWithoutARestart) {
  harness::becomeSubreaper();  // a restarted launcher would be ours to see
  harness::TempFolder work;
  flood::Options options;
  options.work = work.path();
  flood::TermFigures figures = flood::runTermDuringFlood(options, 20000);
  EXPECT_GE(figures.linesBefore, 20000);  // the flood was under way
  EXPECT_EQ(figures.status, 128 + SIGTERM);
  EXPECT_TRUE(figures.childGone);
  EXPECT_FALSE(figures.restarted);
  std::printf("ended %.3f s after SIGTERM, launcher peak %ld KiB\n", figures.secondsToEnd, figures.peakKilobytes);
}

}  // namespace
