// A flood through the launcher: a node child writes numbered lines as fast as
// the pipe takes them, with a menu message (which the launcher consumes)
// every so often. What must hold: every pass-through line reaches the
// launcher's standard output once and in order, no consumed message does;
// the launcher's memory stays bounded whatever the volume; and SIGTERM in the
// middle of a flood ends the child and the launcher promptly, with no
// restart.
#pragma once

#include <cstdint>
#include <string>

namespace flood {

struct Options {
  int64_t lines = 200000;  // lines the child writes, messages included
  int messageEvery = 50;   // one line in this many is a menu message
  std::string work;        // an empty scratch folder
};

struct Figures {
  int64_t written = 0;     // pass-through lines the child wrote
  int64_t received = 0;    // pass-through lines on the launcher's standard output
  int64_t lost = 0;        // pass-through lines that never came
  int64_t duplicated = 0;  // lines that came more than once
  int64_t reordered = 0;   // lines that came after a later one
  int64_t leaked = 0;      // consumed messages that reached standard output
  int64_t strange = 0;     // output lines the child never wrote
  long peakKilobytes = 0;  // the launcher's own peak resident memory (VmHWM)
  double seconds = 0;      // start to end of the launcher
  int status = -1;         // the launcher's exit status
};

// The child writes its lines and ends; the launcher ends with it.
Figures runFlood(const Options& options);

struct TermFigures {
  int64_t linesBefore = 0;   // lines through when SIGTERM was sent
  double secondsToEnd = -1;  // from SIGTERM to the launcher's end
  int status = -1;           // the launcher's exit status (143 expected)
  bool childGone = false;    // the child has ended too
  bool restarted = false;    // a new launcher of the bundle is running
  long peakKilobytes = 0;
};

// The child writes without end; SIGTERM goes to the launcher once at least
// `linesBefore` lines came through (or after two minutes without them).
TermFigures runTermDuringFlood(const Options& options, int64_t linesBefore);

}  // namespace flood
