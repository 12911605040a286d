/*
 * One worker thread takes items from a mutex-guarded queue in arrival order, sleeping on a
 * condition variable until there is work or a stop.
 */
#include "base/SerialExecutor.h"

namespace base {

// `thread_` is declared last, so `loop` starts with the other members already built.
SerialExecutor::SerialExecutor() : thread_([this] { loop(); }) {}

SerialExecutor::~SerialExecutor() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  wake_.notify_all();
  thread_.join();
}

void SerialExecutor::run(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
  }
  wake_.notify_one();
}

void SerialExecutor::loop() {
  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs with the mutex released, so an item may itself call `run`.
    work();
  }
}

}  // namespace base
