// launcher-flood: the long flood of Flood.h, then SIGTERM during a flood.
//
//   launcher-flood [LINES] [TERM_AFTER_LINES] [MESSAGE_EVERY]     defaults: 200000, 100000 and 50
//
// Prints the figures; exit status 0 when every promise held, 1 otherwise.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "tests/launcher/Flood.h"
#include "tests/launcher/Harness.h"

// Runs the two floods one after the other with the same options, prints each set of figures and
// folds them into one exit status. It becomes a subreaper before anything is launched, so that
// processes orphaned by a launcher are handed to this one.
int main(int argc, char** argv) {
  harness::becomeSubreaper();
  flood::Options options;
  if (argc > 1) options.lines = std::atoll(argv[1]);
  const int64_t termAfter = argc > 2 ? std::atoll(argv[2]) : 100000;
  // At least 2, because with 1 every line would be a menu message and no numbered line would be
  // left to check.
  if (argc > 3) options.messageEvery = std::max(2, std::atoi(argv[3]));
  flood::Figures f = flood::runFlood(options);
  std::printf("flood: %lld lines written (%lld messages), %lld received, lost %lld, duplicated %lld, reordered %lld, "
              "leaked %lld, strange %lld; status %d; %.2f s (%.0f lines/s); launcher peak %ld KiB\n",
              (long long)f.written, (long long)(options.lines - f.written), (long long)f.received, (long long)f.lost,
              (long long)f.duplicated, (long long)f.reordered, (long long)f.leaked, (long long)f.strange, f.status,
              f.seconds, double(f.received) / f.seconds, f.peakKilobytes);
  flood::TermFigures t = flood::runTermDuringFlood(options, termAfter);
  std::printf("SIGTERM after %lld lines: status %d, %.3f s to the end, child gone %s, restarted %s, launcher peak %ld KiB\n",
              (long long)t.linesBefore, t.status, t.secondsToEnd, t.childGone ? "yes" : "no",
              t.restarted ? "yes" : "no", t.peakKilobytes);
  // The test on `linesBefore` fails a run in which the wait timed out before enough lines came
  // through. The expected status is 128 + 15 = 143.
  const bool held = f.status == 0 && f.lost == 0 && f.duplicated == 0 && f.reordered == 0 && f.leaked == 0 &&
                    f.strange == 0 && t.linesBefore >= termAfter && t.status == 128 + SIGTERM && t.childGone &&
                    !t.restarted;
  return held ? 0 : 1;
}
