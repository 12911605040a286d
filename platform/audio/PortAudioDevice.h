// A real sound device through PortAudio: the default output, opened as one
// mono float stream when the device starts. The stream's callback renders the
// queue (silence when it runs dry) and counts the frames it rendered, which is
// the play position; a notifier thread runs the completion notices, so the
// callback itself never allocates, frees or calls out.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/audio/Device.h"

namespace audio {

class PortAudioDevice : public Device {
 public:
  explicit PortAudioDevice(int sampleRate);
  ~PortAudioDevice() override;

  // True when PortAudio initialises and has a default output device.
  static bool available();

  int sampleRate() const override { return sampleRate_; }
  std::string backendName() const override { return "portaudio"; }
  void start() override;
  void stop() override;
  bool isRunning() const override;
  void schedule(std::vector<float> samples, std::function<void()> completion) override;
  std::optional<int64_t> playPosition() const override;

  // Called by PortAudio on its audio thread.
  void render(float* out, unsigned long frames);

 private:
  struct Entry {
    std::vector<float> samples;
    std::function<void()> completion;
  };
  void notifier();

  const int sampleRate_;
  void* stream_ = nullptr;  // PaStream
  bool initialized_ = false;
  std::atomic<bool> running_{false};
  std::atomic<int64_t> rendered_{0};

  std::mutex mutex_;  // guards queue_, consumed_, offset_, quitting_
  std::condition_variable changed_;
  std::deque<Entry> queue_;
  size_t consumed_ = 0;  // entries at the front of queue_ already rendered
  size_t offset_ = 0;    // frames rendered of queue_[consumed_]
  bool quitting_ = false;
  std::thread thread_;
};

}  // namespace audio
