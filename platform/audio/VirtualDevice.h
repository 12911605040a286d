// A device without hardware: its play position is the monotonic clock since
// `start` times the sample rate, and each buffer's completion runs when the
// clock passes its end, so playback takes real time as on a sound card.
// Everything it rendered is kept for inspection.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/audio/Device.h"

namespace audio {

class VirtualDevice : public Device {
 public:
  // One scheduled buffer and the play position at which it started.
  struct Rendered {
    int64_t start = 0;
    std::vector<float> samples;
  };

  explicit VirtualDevice(int sampleRate);
  ~VirtualDevice() override;

  int sampleRate() const override { return sampleRate_; }
  std::string backendName() const override { return "virtual"; }
  void start() override;
  void stop() override;
  bool isRunning() const override;
  void schedule(std::vector<float> samples, std::function<void()> completion) override;
  std::optional<int64_t> playPosition() const override;

  // Every buffer placed on the timeline since the device was made, in order
  // (kept across stop and start; positions restart at 0 with each start).
  std::vector<Rendered> history() const;
  // The play position at which the queued audio ends (0 before anything
  // was placed).
  int64_t scheduledEnd() const;
  // Makes `start` fail with `message` (a device that cannot open).
  void failNextStart(std::string message);

 private:
  struct Pending {
    int64_t end = 0;  // play position at which it finishes
    std::function<void()> completion;
  };
  int64_t positionLocked() const;
  void placeLocked(std::vector<float> samples, std::function<void()> completion);
  void notifier();

  const int sampleRate_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool running_ = false;
  bool quitting_ = false;
  double startedAt_ = 0;
  int64_t end_ = 0;
  std::string failure_;
  std::deque<Pending> pending_;                                          // placed, not yet done
  std::deque<std::pair<std::vector<float>, std::function<void()>>> waiting_;  // queued while stopped
  std::vector<Rendered> history_;
  std::thread thread_;
};

}  // namespace audio
