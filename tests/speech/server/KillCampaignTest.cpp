// A short kill campaign (see KillCampaign.h): a few SIGKILLs of speechd while
// it downloads, loads, speaks and answers; then every promise is checked.
// `speechd-kill-campaign` runs the long one.
#include <gtest/gtest.h>

#include "tests/speech/server/KillCampaign.h"
#include "tests/support/TempFolder.h"

namespace {

TEST(KillCampaign, EveryRequestIsAnsweredOnceWithNothingLeftBehind) {
  test_support::TempFolder work;
  kill_campaign::Options options;
  options.kills = 5;
  options.requests = 4;
  options.seed = 5;
  options.work = work.path();
  options.hubBytesPerSecond = 6 << 20;  // the download takes a few seconds: kills land in it
  options.longestDelay = 1.5;
  options.say = [](const std::string& line) { std::printf("%s\n", line.c_str()); };
  kill_campaign::Figures figures = kill_campaign::run(options);
  std::printf("%s\n", kill_campaign::describe(figures).c_str());
  EXPECT_TRUE(figures.problems.empty());
  EXPECT_EQ(figures.kills, 5);
  EXPECT_EQ(figures.requests, 4);
  EXPECT_EQ(figures.answered, 4);
  EXPECT_EQ(figures.faults, 0);
  EXPECT_EQ(figures.answeredTwice, 0);
  EXPECT_EQ(figures.lost, 0);
  EXPECT_EQ(figures.left, 0);
  EXPECT_EQ(figures.corrupt, 0);
  EXPECT_EQ(figures.temporaries, 0);
  EXPECT_TRUE(figures.modelIntact);
}

}  // namespace
