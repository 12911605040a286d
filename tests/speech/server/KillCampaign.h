// A kill campaign for speechd: a local hub serves a tiny synthetic model
// repository (and the tokenizer files) at a slow pace, requests are dropped
// into the request folder as the campaign goes, and the server is killed
// with SIGKILL again and again at moments drawn from a seeded generator:
// after a random delay, or right after an answer was put in place. Then a
// last server runs until every request is answered. What must hold:
//   every request answered exactly once (its answer put in place once), with
//   a complete WAV file or a fault; no request file left; no partial file at
//   a final name; the downloaded copy equal to the hub's files; no temporary
//   file of the server's or the hub client's left anywhere.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace kill_campaign {

struct Options {
  int kills = 4;
  int requests = 3;
  unsigned seed = 1;
  std::string work;               // an empty scratch folder
  int64_t hubBytesPerSecond = 0;  // the hub's pace for file bodies (0: at once)
  double longestDelay = 2.0;      // a timed kill comes up to this many seconds after a start
  std::function<void(const std::string& line)> say;  // one line per event, when given
};

struct Figures {
  int kills = 0;
  std::map<std::string, int> killsDuring;  // "download", "loading", "synthesis", "answer", "idle"
  int requests = 0;
  int answered = 0;       // requests with an answer at the end
  int faults = 0;         // of those, fault answers
  int answeredTwice = 0;  // requests whose answer was put in place more than once
  int lost = 0;           // requests without an answer at the end
  int left = 0;           // request files still in the request folder
  int corrupt = 0;        // answers or WAV files that are not whole
  int temporaries = 0;    // temporary files of ours left behind
  bool modelIntact = false;
  std::vector<std::string> problems;  // one line each
  double seconds = 0;
};

Figures run(const Options& options);

// The figures as a few lines of text.
std::string describe(const Figures& figures);

}  // namespace kill_campaign
