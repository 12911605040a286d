// The frame loop's decoding thread: one thread, jobs in order, failures to
// the caller, nothing dropped at the end.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "speech/generation/SerialThread.h"

using speech::SerialThread;

TEST(SerialThread, RunsJobsInOrderOnOneThreadOfItsOwn) {
  SerialThread worker;
  std::vector<std::future<std::thread::id>> ids;
  std::vector<int> order;  // written by the worker only, read after the last future
  for (int i = 0; i < 5; ++i)
    ids.push_back(worker.submit([&order, i] {
      order.push_back(i);
      return std::this_thread::get_id();
    }));
  std::thread::id first = ids[0].get();
  EXPECT_NE(first, std::this_thread::get_id());
  for (size_t i = 1; i < ids.size(); ++i) EXPECT_EQ(ids[i].get(), first) << i;
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(SerialThread, AFailingJobFailsItsFutureOnly) {
  SerialThread worker;
  auto failing = worker.submit([]() -> int { throw std::runtime_error("decoder broke"); });
  auto next = worker.submit([] { return 7; });
  EXPECT_THROW(
      {
        try {
          failing.get();
        } catch (const std::runtime_error& error) {
          EXPECT_STREQ(error.what(), "decoder broke");
          throw;
        }
      },
      std::runtime_error);
  EXPECT_EQ(next.get(), 7);
}

TEST(SerialThread, EndingRunsTheJobsAlreadyGiven) {
  std::atomic<int> done{0};
  {
    SerialThread worker;
    for (int i = 0; i < 20; ++i)
      worker.submit([&done] {
        std::this_thread::yield();
        done.fetch_add(1);
      });
  }
  EXPECT_EQ(done.load(), 20);
}
