/*
 * Runs parallelFor on the shared pool from one thread, from two at once, from inside its own work
 * items and while predictions start and end, counting the items with atomics. The first and last
 * tests read their counts right after parallelFor returns, so they also require that it returns
 * only when its items are done. Threads are joined before the totals are compared.
 */
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "speech/runtime/ThreadPool.h"

using speech::runtime::ThreadPool;

namespace {

TEST(ThreadPool, RunsEveryItemOnce) {
  for (int64_t count : {0, 1, 2, 7, 1000}) {
    std::vector<std::atomic<int>> hits(static_cast<size_t>(count));
    ThreadPool::shared().parallelFor(count, [&](int64_t i) { hits[size_t(i)].fetch_add(1); });
    for (int64_t i = 0; i < count; ++i) EXPECT_EQ(hits[size_t(i)].load(), 1) << "item " << i << " of " << count;
  }
}

TEST(ThreadPool, ConcurrentAndNestedCallersAllFinish) {
  std::atomic<int64_t> total{0};
  auto caller = [&] {
    for (int round = 0; round < 200; ++round) {
      ThreadPool::shared().parallelFor(8, [&](int64_t) {
        ThreadPool::shared().parallelFor(3, [&](int64_t) { total.fetch_add(1); });
      });
    }
  };
  std::thread a(caller), b(caller);
  a.join();
  b.join();
  EXPECT_EQ(total.load(), 2 * 200 * 8 * 3);
}

// While other predictions run, the pool lends fewer workers or none; every
// item still runs once, also when a prediction starts or ends in the middle
// of a parallel section.
TEST(ThreadPool, PredictionsComingAndGoingLoseNoItem) {
  std::atomic<int64_t> total{0};
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    while (!stop.load()) ThreadPool::Prediction running;
  });
  auto caller = [&] {
    for (int round = 0; round < 300; ++round) {
      ThreadPool::Prediction running;
      std::vector<std::atomic<int>> hits(64);
      ThreadPool::shared().parallelFor(64, [&](int64_t i) { hits[size_t(i)].fetch_add(1); });
      // A right item adds 1 and a wrong one 1000000, more than the 38400 expected in all, so
      // errors cannot cancel out.
      for (auto& hit : hits) total.fetch_add(hit.load() == 1 ? 1 : 1000000);
    }
  };
  std::thread a(caller), b(caller);
  a.join();
  b.join();
  stop.store(true);
  churn.join();
  EXPECT_EQ(total.load(), 2 * 300 * 64);
}

}  // namespace
