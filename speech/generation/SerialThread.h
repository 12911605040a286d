// One long-lived thread that runs the jobs given to it one after another.
//
// The frame loop decodes each frame's audio on one of these: the same thread
// for every frame of a run, so that the runtime's per-thread scratch memory
// (prediction blocks, widened weight panels) is kept from frame to frame
// instead of being allocated, faulted in and freed again by a new thread
// every frame.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>

namespace speech {

class SerialThread {
 public:
  SerialThread();
  // Runs the jobs already given, then ends the thread.
  ~SerialThread();
  SerialThread(const SerialThread&) = delete;
  SerialThread& operator=(const SerialThread&) = delete;

  // Runs job() after the jobs given before it; the future gives its result,
  // or the exception it threw.
  template <class Job>
  std::future<std::invoke_result_t<Job&>> submit(Job job) {
    auto task = std::make_shared<std::packaged_task<std::invoke_result_t<Job&>()>>(std::move(job));
    auto result = task->get_future();
    post([task] { (*task)(); });
    return result;
  }

 private:
  void post(std::function<void()> job);
  void run();

  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;  // last: starts once the rest exists
};

}  // namespace speech
