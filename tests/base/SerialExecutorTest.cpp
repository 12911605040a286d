// A thread of its own for serial work: one thread, jobs in order, a job's
// failure reaches its own future only.
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "base/SerialExecutor.h"

using base::SerialExecutor;

TEST(SerialExecutor, RunsJobsInOrderOnOneThreadOfItsOwn) {
  SerialExecutor executor;
  std::vector<std::future<std::thread::id>> ids;
  std::vector<int> order;  // written by the executor only, read after the last future
  for (int i = 0; i < 5; ++i)
    ids.push_back(executor.submit([&order, i] {
      order.push_back(i);
      return std::this_thread::get_id();
    }));
  std::thread::id first = ids[0].get();
  EXPECT_NE(first, std::this_thread::get_id());
  for (size_t i = 1; i < ids.size(); ++i) EXPECT_EQ(ids[i].get(), first) << i;
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(SerialExecutor, AFailingJobFailsItsFutureOnly) {
  SerialExecutor executor;
  auto failing = executor.submit([]() -> int { throw std::runtime_error("decoder broke"); });
  auto next = executor.submit([] { return 7; });
  try {
    failing.get();
    ADD_FAILURE() << "the failure did not reach the future";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "decoder broke");
  }
  EXPECT_EQ(next.get(), 7);
}
