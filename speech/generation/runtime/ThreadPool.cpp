#include "speech/generation/runtime/ThreadPool.h"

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

// One parallelFor: workers that wake late may still hold it, but they only run
// items they claim below `count`, and the caller returns only after every
// item has finished.
struct Job {
  const std::function<void(int64_t)>* work = nullptr;
  int64_t count = 0;
  std::atomic<int64_t> next{0};
  std::atomic<int64_t> done{0};
};

thread_local bool insideWork = false;

// How long an idle worker keeps polling before it sleeps: long enough to
// bridge the gaps between the many short parallel sections of one prediction.
constexpr auto SPIN_TIME = std::chrono::microseconds(300);

void runItems(Job& job) {
  insideWork = true;
  int64_t finished = 0;
  while (true) {
    int64_t i = job.next.fetch_add(1, std::memory_order_relaxed);
    if (i >= job.count) break;
    (*job.work)(i);
    ++finished;
  }
  insideWork = false;
  if (finished) job.done.fetch_add(finished, std::memory_order_acq_rel);
}

}  // namespace

struct ThreadPool::State {
  std::mutex inUse;  // held by the one caller the pool serves
  std::mutex jobLock;
  std::shared_ptr<Job> job;
  std::atomic<uint32_t> generation{0};
  std::atomic<bool> stopping{false};
  std::vector<std::thread> workers;

  void workerLoop() {
    uint32_t seen = generation.load(std::memory_order_acquire);
    while (true) {
      auto spinUntil = std::chrono::steady_clock::now() + SPIN_TIME;
      uint32_t now = generation.load(std::memory_order_acquire);
      while (now == seen && !stopping.load(std::memory_order_relaxed)) {
        if (std::chrono::steady_clock::now() > spinUntil) {
          generation.wait(seen, std::memory_order_acquire);
        } else {
          _mm_pause();
        }
        now = generation.load(std::memory_order_acquire);
      }
      if (stopping.load()) return;
      seen = now;
      std::shared_ptr<Job> current;
      {
        std::lock_guard lock(jobLock);
        current = job;
      }
      if (current) runItems(*current);
    }
  }
};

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
  for (int i = 1; i < threads; ++i) state_->workers.emplace_back([this] { state_->workerLoop(); });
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
  if (count == 1 || threads_ == 1 || insideWork || !serving.try_lock()) {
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
  runItems(*job);
  for (int spins = 0; job->done.load(std::memory_order_acquire) < count; ++spins) {
    if (spins < 20000) {
      _mm_pause();
    } else {
      std::this_thread::yield();  // a worker holding an item was preempted
    }
  }
  std::lock_guard lock(state_->jobLock);
  state_->job.reset();
}

}  // namespace speech::runtime
