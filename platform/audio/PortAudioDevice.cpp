/*
 * Feeds queued sample buffers to PortAudio and hands their completion notices back out.
 * PortAudio's audio thread copies samples from the front of the queue and only advances a count
 * and an offset; the notifier thread then removes the finished entries and runs their notices. One
 * mutex covers that shared queue state, while the running flag and the frame count are atomics
 * read without it. Stopping closes the stream first, so nothing renders while the queue is
 * emptied.
 */
#include "platform/audio/PortAudioDevice.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include <portaudio.h>

namespace audio {

static int callback(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
                    PaStreamCallbackFlags, void* device) {
  static_cast<PortAudioDevice*>(device)->render(static_cast<float*>(output), frames);
  return paContinue;
}

static std::string paError(const char* what, PaError error) {
  return std::string(what) + ": " + Pa_GetErrorText(error);
}

bool PortAudioDevice::available() {
  if (Pa_Initialize() != paNoError) return false;
  bool found = Pa_GetDefaultOutputDevice() != paNoDevice;
  Pa_Terminate();
  return found;
}

PortAudioDevice::PortAudioDevice(int sampleRate) : sampleRate_(sampleRate) {
  // Checked before the thread starts: a constructor that throws while thread_ is joinable would
  // end the process.
  if (sampleRate <= 0) throw DeviceError("Invalid sample rate " + std::to_string(sampleRate));
  thread_ = std::thread([this] { notifier(); });
}

PortAudioDevice::~PortAudioDevice() {
  // Closing the stream first keeps the callback out of render while the members go away.
  stop();
  {
    std::lock_guard lock(mutex_);
    quitting_ = true;
  }
  changed_.notify_all();
  thread_.join();
  if (initialized_) Pa_Terminate();
}

void PortAudioDevice::start() {
  if (stream_) return;
  if (!initialized_) {
    PaError error = Pa_Initialize();
    if (error != paNoError) throw DeviceError(paError("PortAudio could not initialise", error));
    initialized_ = true;
  }
  PaDeviceIndex device = Pa_GetDefaultOutputDevice();
  if (device == paNoDevice) throw DeviceError("PortAudio: no default output device");
  PaStreamParameters parameters{};
  parameters.device = device;
  parameters.channelCount = 1;
  parameters.sampleFormat = paFloat32;
  parameters.suggestedLatency = Pa_GetDeviceInfo(device)->defaultHighOutputLatency;
  PaStream* stream = nullptr;
  PaError error = Pa_OpenStream(&stream, nullptr, &parameters, sampleRate_, paFramesPerBufferUnspecified,
                                paNoFlag, callback, this);
  if (error != paNoError) throw DeviceError(paError("PortAudio could not open the output", error));
  // Position and offset are reset before Pa_StartStream because the callback may run before that
  // call returns.
  rendered_ = 0;
  {
    std::lock_guard lock(mutex_);
    offset_ = 0;
  }
  error = Pa_StartStream(stream);
  if (error != paNoError) {
    Pa_CloseStream(stream);
    throw DeviceError(paError("PortAudio could not start the output", error));
  }
  // Set only once the stream runs, so a failed start leaves stream_ null and can be tried again.
  stream_ = stream;
  running_ = true;
}

void PortAudioDevice::stop() {
  if (stream_) {
    // Abort, unlike Pa_StopStream, does not wait for audio already handed over to play out.
    Pa_AbortStream(stream_);
    Pa_CloseStream(stream_);
    stream_ = nullptr;
  }
  running_ = false;
  std::deque<Entry> dropped;
  {
    std::lock_guard lock(mutex_);
    // This also takes entries already rendered but not yet collected by the notifier, so their
    // notices run below, once the lock is released.
    dropped.swap(queue_);
    consumed_ = 0;
    offset_ = 0;
  }
  for (auto& entry : dropped)
    if (entry.completion) entry.completion();
}

bool PortAudioDevice::isRunning() const { return running_; }

void PortAudioDevice::schedule(std::vector<float> samples, std::function<void()> completion) {
  std::lock_guard lock(mutex_);
  queue_.push_back({std::move(samples), std::move(completion)});
}

std::optional<int64_t> PortAudioDevice::playPosition() const {
  if (!running_) return std::nullopt;
  return rendered_.load();
}

void PortAudioDevice::render(float* out, unsigned long frames) {
  bool finished = false;
  {
    std::lock_guard lock(mutex_);
    unsigned long written = 0;
    while (written < frames && consumed_ < queue_.size()) {
      const auto& samples = queue_[consumed_].samples;
      // Asked for 256 frames with buffers of 100 and 300 queued, the loop takes 100, then 156, and
      // leaves offset_ at 156. An empty buffer takes 0 and is simply counted as consumed.
      size_t take = std::min<size_t>(frames - written, samples.size() - offset_);
      if (take) std::memcpy(out + written, samples.data() + offset_, take * sizeof(float));
      written += take;
      offset_ += take;
      if (offset_ >= samples.size()) {
        consumed_++;
        offset_ = 0;
        finished = true;
      }
    }
    if (written < frames) std::memset(out + written, 0, (frames - written) * sizeof(float));
  }
  rendered_ += int64_t(frames);
  if (finished) changed_.notify_one();
}

// Hands rendered buffers back off the audio thread and runs their notices.
void PortAudioDevice::notifier() {
  std::unique_lock lock(mutex_);
  while (!quitting_) {
    if (consumed_ == 0) {
      // The callback notifies without the lock, so a wake-up can slip by:
      // look again shortly in any case.
      changed_.wait_for(lock, std::chrono::milliseconds(20));
      continue;
    }
    std::vector<Entry> done;
    // The count falls with each removal, so queue_[consumed_] stays the entry being rendered and
    // offset_ stays valid: with 3 entries and 2 consumed, the third ends up at index 0.
    for (; consumed_ > 0; consumed_--) {
      done.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    lock.unlock();
    for (auto& entry : done)
      if (entry.completion) entry.completion();
    done.clear();  // frees the samples off the audio thread and outside the lock
    lock.lock();
  }
}

}  // namespace audio
