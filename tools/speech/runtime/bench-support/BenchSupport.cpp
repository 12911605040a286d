/*
 * Takes the measurements that the speech benchmarks report: process CPU time, read bandwidth, a
 * model's weight bytes per step, and median step times. The timing helpers pair a steady wall
 * clock with the process CPU clock, and the bandwidth test runs on the shared runtime pool, so its
 * figure is comparable with model steps run on the same threads.
 */
#include "tools/speech/runtime/bench-support/BenchSupport.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "base/Files.h"
#include "base/Json.h"
#include "speech/runtime/ThreadPool.h"

namespace tools {

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Needs at least one value. An even count gives the upper of the two middle values: 1, 2, 3, 4
// gives 3.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

double processCpu() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

double measureReadBandwidth() {
  const size_t bytes = size_t(1) << 30;
  std::vector<float> buffer(bytes / sizeof(float));
  for (size_t i = 0; i < buffer.size(); i += 1024) buffer[i] = float(i & 7);
  const int64_t chunks = 256;
  // 2^28 floats over 256 chunks is exactly 2^20 each, so no tail is left out of the byte count.
  const size_t chunk = buffer.size() / chunks;
  std::vector<float> sums(chunks);
  double best = 0;
  for (int pass = 0; pass < 6; ++pass) {
    auto start = Clock::now();
    speech::runtime::ThreadPool::shared().parallelFor(chunks, [&](int64_t c) {
      const float* p = buffer.data() + size_t(c) * chunk;
      float a = 0, b = 0, d = 0, e = 0;
      for (size_t i = 0; i < chunk; i += 64) {  // one load per cache line... of each of four lines
        a += p[i];
        b += p[i + 16];
        d += p[i + 32];
        e += p[i + 48];
      }
      // Each chunk has its own slot, so the threads need no lock.
      sums[size_t(c)] = a + b + d + e;
    });
    double elapsed = seconds(start);
    if (pass > 0) best = std::max(best, double(bytes) / elapsed);
  }
  return best;
}

int64_t bytesPerStep(const std::string& folder, int64_t tableRows, double heads) {
  base::Json root = *base::parseJson(*base::readFile(folder + "/model.json"));
  int64_t total = 0;
  for (const auto& tensor : root["tensors"]) {
    std::string name = tensor["name"].get<std::string>();
    int64_t bytes = tensor["bytes"].get<int64_t>();
    bool table = name.rfind("text_embedding.", 0) == 0 || name.rfind("embedding.", 0) == 0 ||
                 name.rfind("codebooks.", 0) == 0;
    if (table) bytes = bytes / tensor["shape"][0].get<int64_t>() * tableRows;
    // With `heads` at 15/16, a step counts a sixteenth of the stacked tensor, so sixteen steps add
    // up to one full read.
    if (name.rfind("heads.", 0) == 0) bytes = int64_t(double(bytes) * heads / 15.0);
    total += bytes;
  }
  return total;
}

Timing timeMedian(int runs, const std::function<void()>& step, const std::function<void()>& between) {
  for (int i = 0; i < 3; ++i) {
    step();
    if (between) between();
  }
  std::vector<double> walls, cpus;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    double cpuStart = processCpu();
    step();
    walls.push_back(seconds(start));
    cpus.push_back(processCpu() - cpuStart);
    if (between) between();
  }
  return {median(walls), median(cpus)};
}

}  // namespace tools
