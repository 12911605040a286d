/*
 * Simulates playback by arithmetic on the steady clock instead of rendering. Each buffer gets a
 * start and an end on a timeline counted in frames; the notifier thread sleeps until the earliest
 * end is due, then runs that buffer's completion. Buffers scheduled while stopped wait in a
 * separate list until a start places them. One mutex guards the changing state, and completions
 * run with it released.
 */
#include "platform/audio/VirtualDevice.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace audio {

using Clock = std::chrono::steady_clock;

static double nowSeconds() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

VirtualDevice::VirtualDevice(int sampleRate) : sampleRate_(sampleRate) {
  if (sampleRate <= 0) throw DeviceError("Invalid sample rate " + std::to_string(sampleRate));
  thread_ = std::thread([this] { notifier(); });
}

VirtualDevice::~VirtualDevice() {
  stop();
  {
    std::lock_guard lock(mutex_);
    quitting_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

// The caller holds mutex_. Only whole frames count: 0.25 seconds at 48000 gives 12000, and a part
// of a frame is rounded down.
int64_t VirtualDevice::positionLocked() const {
  double elapsed = std::max(0.0, nowSeconds() - startedAt_);
  return int64_t(std::floor(elapsed * sampleRate_));
}

void VirtualDevice::start() {
  {
    std::lock_guard lock(mutex_);
    if (running_) return;
    // A prepared failure is used up by one start, so the next attempt goes ahead. An empty message
    // prepares nothing.
    if (!failure_.empty()) {
      std::string message = std::move(failure_);
      failure_.clear();
      throw DeviceError(message);
    }
    running_ = true;
    startedAt_ = nowSeconds();
    // Must come before placeLocked, which would otherwise queue behind the end of the previous
    // run.
    end_ = 0;
    // Buffers queued while stopped go on the new timeline first, in order.
    for (auto& [samples, completion] : waiting_) placeLocked(std::move(samples), std::move(completion));
    waiting_.clear();
  }
  changed_.notify_all();
}

void VirtualDevice::stop() {
  // Collected under the lock but run after it, so a completion can call back into the device.
  std::vector<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    running_ = false;
    for (auto& p : pending_)
      if (p.completion) dropped.push_back(std::move(p.completion));
    for (auto& w : waiting_)
      if (w.second) dropped.push_back(std::move(w.second));
    pending_.clear();
    waiting_.clear();
  }
  changed_.notify_all();
  for (auto& completion : dropped) completion();
}

bool VirtualDevice::isRunning() const {
  std::lock_guard lock(mutex_);
  return running_;
}

void VirtualDevice::schedule(std::vector<float> samples, std::function<void()> completion) {
  {
    std::lock_guard lock(mutex_);
    if (!running_) {
      waiting_.emplace_back(std::move(samples), std::move(completion));
      return;
    }
    placeLocked(std::move(samples), std::move(completion));
  }
  changed_.notify_all();
}

void VirtualDevice::placeLocked(std::vector<float> samples, std::function<void()> completion) {
  // The caller holds mutex_. With the clock at 1000 and end_ at 1500, a 200-frame buffer spans
  // 1500 to 1700; had the queue ended at 800, it would start at 1000. Ends therefore never
  // decrease, and the front of pending_ is the earliest.
  int64_t start = std::max(positionLocked(), end_);
  end_ = start + int64_t(samples.size());
  pending_.push_back({end_, std::move(completion)});
  history_.push_back({start, std::move(samples)});
}

std::optional<int64_t> VirtualDevice::playPosition() const {
  std::lock_guard lock(mutex_);
  if (!running_) return std::nullopt;
  return positionLocked();
}

std::vector<VirtualDevice::Rendered> VirtualDevice::history() const {
  std::lock_guard lock(mutex_);
  return history_;
}

int64_t VirtualDevice::scheduledEnd() const {
  std::lock_guard lock(mutex_);
  return end_;
}

void VirtualDevice::failNextStart(std::string message) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(message);
}

// Runs completions when the clock passes each buffer's end.
void VirtualDevice::notifier() {
  std::unique_lock lock(mutex_);
  while (!quitting_) {
    if (!running_ || pending_.empty()) {
      changed_.wait(lock);
      continue;
    }
    int64_t position = positionLocked();
    if (pending_.front().end > position) {
      double due = startedAt_ + double(pending_.front().end) / sampleRate_;
      auto deadline = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(due)));
      // The small margin lets the clock pass the end despite rounding; waking early would only
      // mean another turn of the loop. A notify from stop or schedule ends the wait sooner, and
      // the state is read afresh.
      changed_.wait_until(lock, deadline + std::chrono::microseconds(50));
      continue;
    }
    std::vector<std::function<void()>> done;
    while (!pending_.empty() && pending_.front().end <= position) {
      if (pending_.front().completion) done.push_back(std::move(pending_.front().completion));
      pending_.pop_front();
    }
    lock.unlock();
    for (auto& completion : done) completion();
    lock.lock();
  }
}

}  // namespace audio
