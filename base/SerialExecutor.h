// A thread of its own that runs the work handed to it one item at a time, in
// order. The speech server runs its engine on one; the frame loop decodes
// each frame's audio on one, the same thread every frame of a run, so that
// the model runtime's per-thread scratch memory is kept from frame to frame
// instead of being allocated, faulted in and freed by a new thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>

namespace base {

class SerialExecutor {
 public:
  SerialExecutor();
  // Finishes the item running, drops the rest, joins the thread.
  ~SerialExecutor();
  SerialExecutor(const SerialExecutor&) = delete;
  SerialExecutor& operator=(const SerialExecutor&) = delete;

  // Queues `work`; safe from any thread.
  void run(std::function<void()> work);

  // Queues job(); the future gives its result or the exception it threw (a
  // broken promise when the executor ends before running it).
  template <class Job>
  std::future<std::invoke_result_t<Job&>> submit(Job job) {
    auto task = std::make_shared<std::packaged_task<std::invoke_result_t<Job&>()>>(std::move(job));
    auto result = task->get_future();
    run([task] { (*task)(); });
    return result;
  }

 private:
  void loop();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace base
