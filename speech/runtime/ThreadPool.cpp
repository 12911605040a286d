#include "speech/runtime/ThreadPool.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <immintrin.h>

namespace speech::runtime {

namespace {

using Clock = std::chrono::steady_clock;

// One parallelFor: workers that wake late may still hold it, but they only run
// items they claim below `count`, and the caller returns only after every
// item has finished.
struct Job {
  const std::function<void(int64_t)>* work = nullptr;
  int64_t count = 0;
  std::atomic<int64_t> next{0};
  std::atomic<uint32_t> done{0};  // items finished
  std::atomic<bool> callerSleeping{false};
};

thread_local bool insideWork = false;

// Predictions running now, in any thread.
std::atomic<int> runningPredictions{0};

// How long an idle worker keeps polling before it sleeps: long enough to
// bridge the gaps between the many short parallel sections of one prediction.
constexpr auto SPIN_TIME = std::chrono::microseconds(300);
// How long a caller polls for the items workers still hold before it sleeps
// until they end: a worker that has lost its core to another prediction's
// thread should not be waited for by burning the other core.
constexpr auto WAIT_SPIN_TIME = std::chrono::microseconds(50);
// Polls between looks at the clock.
constexpr int POLLS_PER_CLOCK = 64;

}  // namespace

struct ThreadPool::State {
  std::mutex inUse;  // held by the one caller the pool serves
  std::mutex jobLock;
  std::shared_ptr<Job> job;
  std::atomic<uint32_t> generation{0};
  std::atomic<bool> stopping{false};
  std::vector<std::thread> workers;
  const ThreadPool* pool = nullptr;

  // Worker `index` (1 for the first) helps while that many helpers are free.
  bool mayHelp(int index) const { return index <= pool->helpers(); }

  // Runs items of `job` until none is left (or, for a worker, until it may
  // no longer help), then counts them done.
  void runItems(Job& current, int index) {
    insideWork = true;
    uint32_t finished = 0;
    while (index == 0 || mayHelp(index)) {
      int64_t i = current.next.fetch_add(1, std::memory_order_relaxed);
      if (i >= current.count) break;
      (*current.work)(i);
      ++finished;
    }
    insideWork = false;
    if (finished) {
      current.done.fetch_add(finished, std::memory_order_seq_cst);
      if (current.callerSleeping.load(std::memory_order_seq_cst)) current.done.notify_all();
    }
  }

  void workerLoop(int index) {
    uint32_t seen = generation.load(std::memory_order_acquire);
    while (true) {
      auto spinUntil = Clock::now() + SPIN_TIME;
      uint32_t now = generation.load(std::memory_order_acquire);
      for (int polls = 1; now == seen && !stopping.load(std::memory_order_relaxed); ++polls) {
        // A worker with nothing to lend sleeps at once.
        if (!mayHelp(index) || (polls % POLLS_PER_CLOCK == 0 && Clock::now() > spinUntil)) {
          generation.wait(seen, std::memory_order_acquire);
        } else {
          _mm_pause();
        }
        now = generation.load(std::memory_order_acquire);
      }
      if (stopping.load()) return;
      seen = now;
      if (!mayHelp(index)) continue;
      std::shared_ptr<Job> current;
      {
        std::lock_guard lock(jobLock);
        current = job;
      }
      if (current) runItems(*current, index);
    }
  }
};

ThreadPool::Prediction::Prediction() { runningPredictions.fetch_add(1, std::memory_order_relaxed); }
ThreadPool::Prediction::~Prediction() { runningPredictions.fetch_sub(1, std::memory_order_relaxed); }

int ThreadPool::helpers() const {
  int predictions = runningPredictions.load(std::memory_order_relaxed);
  return threads_ - (predictions > 1 ? predictions : 1);
}

ThreadPool& ThreadPool::shared() {
  static ThreadPool* pool = [] {
    int threads = int(std::thread::hardware_concurrency());
    if (const char* wanted = std::getenv("TARNWELL_THREADS")) {
      int value = std::atoi(wanted);
      if (value > 0) threads = value;
    }
    if (threads < 1) threads = 1;
    if (threads > 64) threads = 64;
    return new ThreadPool(threads);  // lives until the process exits
  }();
  return *pool;
}

ThreadPool::ThreadPool(int threads) : state_(new State), threads_(threads) {
  state_->pool = this;
  for (int i = 1; i < threads; ++i) state_->workers.emplace_back([this, i] { state_->workerLoop(i); });
}

ThreadPool::~ThreadPool() {
  state_->stopping.store(true);
  state_->generation.fetch_add(1);
  state_->generation.notify_all();
  for (auto& worker : state_->workers) worker.join();
  delete state_;
}

void ThreadPool::parallelFor(int64_t count, const std::function<void(int64_t)>& work) {
  if (count <= 0) return;
  std::unique_lock<std::mutex> serving(state_->inUse, std::defer_lock);
  if (count == 1 || insideWork || helpers() <= 0 || !serving.try_lock()) {
    for (int64_t i = 0; i < count; ++i) work(i);
    return;
  }
  auto job = std::make_shared<Job>();
  job->work = &work;
  job->count = count;
  {
    std::lock_guard lock(state_->jobLock);
    state_->job = job;
  }
  state_->generation.fetch_add(1, std::memory_order_acq_rel);
  state_->generation.notify_all();
  state_->runItems(*job, 0);
  // Items still held by workers: poll a little, then sleep until they end.
  const uint32_t total = uint32_t(count);
  auto spinUntil = Clock::now() + WAIT_SPIN_TIME;
  for (int polls = 1; job->done.load(std::memory_order_acquire) < total; ++polls) {
    if (polls % POLLS_PER_CLOCK == 0 && Clock::now() > spinUntil) {
      job->callerSleeping.store(true, std::memory_order_seq_cst);
      for (uint32_t done; (done = job->done.load(std::memory_order_seq_cst)) < total;)
        job->done.wait(done, std::memory_order_acquire);
      break;
    }
    _mm_pause();
  }
  std::lock_guard lock(state_->jobLock);
  state_->job.reset();
}

}  // namespace speech::runtime
