// speechd-kill-campaign: the long kill campaign of KillCampaign.h.
//
//   speechd-kill-campaign [--kills N] [--requests N] [--seed S] [--pace BYTES_PER_SECOND]
//                         [--delay SECONDS] [--work FOLDER]
//
// Prints one line per kill, then the figures. Exit status 0 when every
// promise held, 1 otherwise, 2 for a usage error.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/speech/server/KillCampaign.h"
#include "tests/support/TempFolder.h"

int main(int argc, char** argv) {
  kill_campaign::Options options;
  options.kills = 40;
  options.requests = 12;
  options.seed = 1;
  options.hubBytesPerSecond = 4 << 20;
  options.longestDelay = 2.0;
  std::string work;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i], value = argv[i + 1];
    if (name == "--kills") options.kills = std::atoi(value.c_str());
    else if (name == "--requests") options.requests = std::atoi(value.c_str());
    else if (name == "--seed") options.seed = unsigned(std::strtoul(value.c_str(), nullptr, 10));
    else if (name == "--pace") options.hubBytesPerSecond = std::atoll(value.c_str());
    else if (name == "--delay") options.longestDelay = std::atof(value.c_str());
    else if (name == "--work") work = value;
    else {
      std::fprintf(stderr, "usage: speechd-kill-campaign [--kills N] [--requests N] [--seed S] [--pace B/s] "
                           "[--delay S] [--work FOLDER]\n");
      return 2;
    }
  }
  test_support::TempFolder scratch;
  options.work = work.empty() ? scratch.path() : work;
  options.say = [](const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  };
  kill_campaign::Figures figures = kill_campaign::run(options);
  std::printf("%s\n", kill_campaign::describe(figures).c_str());
  return figures.problems.empty() ? 0 : 1;
}
