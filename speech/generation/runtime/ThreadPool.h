// The runtime's worker threads. One pool per process, with as many threads as
// the machine has cores (TARNWELL_THREADS overrides); the calling thread
// always takes part.
//
// Predictions run concurrently from several threads (the engine decodes
// audio while it prepares the next frame): the pool serves one caller at a
// time, and a caller that finds it busy runs its work on its own thread, so
// concurrent predictions share the cores instead of queueing.
#pragma once

#include <cstdint>
#include <functional>

namespace speech::runtime {

class ThreadPool {
 public:
  static ThreadPool& shared();

  // Threads that take part in one parallelFor, the caller included.
  int threadCount() const { return threads_; }

  // Runs work(i) for every i in [0, count), returning when all are done.
  // Work items must not depend on each other's order. Calls from inside a
  // work item run inline.
  void parallelFor(int64_t count, const std::function<void(int64_t)>& work);

  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

 private:
  explicit ThreadPool(int threads);
  struct State;
  State* state_;
  int threads_;
};

}  // namespace speech::runtime
