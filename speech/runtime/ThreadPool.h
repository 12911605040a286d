// The runtime's worker threads. One pool per process, with as many threads as
// the machine has cores (TARNWELL_THREADS overrides); the calling thread
// always takes part.
//
// Predictions run concurrently from several threads (the engine decodes
// audio while it prepares the next frame). Each prediction holds a
// Prediction for its duration, and the pool lends its workers only while
// fewer predictions run than it has threads: with two predictions on two
// cores each runs on its own thread, instead of three threads sharing two
// cores and waiting on each other. The pool serves one caller at a time; a
// caller that finds it busy, or no worker to lend, runs its work inline.
#pragma once

#include <cstdint>
#include <functional>

namespace speech::runtime {

class ThreadPool {
 public:
  static ThreadPool& shared();

  // Threads that take part in one parallelFor, the caller included, when
  // one prediction runs.
  int threadCount() const { return threads_; }

  // Runs work(i) for every i in [0, count), returning when all are done.
  // Work items must not depend on each other's order. Calls from inside a
  // work item run inline.
  void parallelFor(int64_t count, const std::function<void(int64_t)>& work);

  // Counts a running prediction for as long as it lives.
  class Prediction {
   public:
    Prediction();
    ~Prediction();
    Prediction(const Prediction&) = delete;
    Prediction& operator=(const Prediction&) = delete;
  };

  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

 private:
  explicit ThreadPool(int threads);
  // Workers that may help now: threads beyond one per running prediction.
  int helpers() const;
  struct State;
  State* state_;
  int threads_;
};

}  // namespace speech::runtime
