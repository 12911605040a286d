// What the speech benchmarks share: the machine's read bandwidth measured on
// the runtime's threads, the weight bytes one step of a model reads, and
// median wall and CPU times.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace tools {

// CPU time of the whole process (all threads), seconds.
double processCpu();

// Bytes per second: the best of several passes summing a buffer far larger
// than the caches, on all runtime threads.
double measureReadBandwidth();

// Weight bytes one prediction of the model in `folder` reads: every tensor,
// except that a lookup table contributes `tableRows` of its rows, and the
// multi-code decoder's stacked output heads (one per codebook) `heads` of
// their 15 heads.
int64_t bytesPerStep(const std::string& folder, int64_t tableRows, double heads = 15);

struct Timing {
  double wall;  // median seconds
  double cpu;   // median CPU seconds of all threads
};

// The median over `runs` runs of step(), after three that are not counted;
// `between` (untimed) runs after every step.
Timing timeMedian(int runs, const std::function<void()>& step, const std::function<void()>& between = {});

}  // namespace tools
