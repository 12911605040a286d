// The audio output the speech engine plays through: one mono stream of
// 32-bit float samples fed by a queue of scheduled buffers, with a readable
// play position.
//
// Two backends sit behind it: PortAudio for a real sound device, and a
// virtual-clock device that "plays" at real time without any hardware (tests,
// and machines without sound). `openDevice` picks one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace audio {

// A device that cannot be opened or started; the text is the backend's own.
class DeviceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Device {
 public:
  virtual ~Device() = default;

  virtual int sampleRate() const = 0;
  // "virtual" or "portaudio".
  virtual std::string backendName() const = 0;

  // Starts rendering. From then on the play position advances at the sample
  // rate whether or not audio is queued: an empty queue renders silence, and
  // the next buffer starts at the position where it arrives. Throws
  // DeviceError. Starting a running device does nothing.
  virtual void start() = 0;
  // Stops rendering at once and drops every queued buffer; their completion
  // notices run (on the calling thread) so nobody waits for them forever.
  virtual void stop() = 0;
  virtual bool isRunning() const = 0;

  // Queues `samples` behind everything queued before. `completion`, when
  // given, runs on a device thread once the buffer has been rendered, or from
  // `stop` when it never will be. Buffers queued before `start` wait for it.
  virtual void schedule(std::vector<float> samples, std::function<void()> completion = {}) = 0;

  // Frames rendered since `start` (silence included); absent while stopped.
  virtual std::optional<int64_t> playPosition() const = 0;
};

using DeviceFactory = std::function<std::unique_ptr<Device>(int sampleRate)>;

// The device to play through. TARNWELL_AUDIO_DEVICE chooses: "virtual" or
// "portaudio". Unset (or anything else), PortAudio is used when the machine
// shows a sound device and PortAudio finds a default output; otherwise the
// virtual device, so nothing fails on a machine without sound.
std::unique_ptr<Device> openDevice(int sampleRate);

// True when PortAudio can be tried here: a sound card under /dev/snd or a
// PulseAudio/PipeWire socket in the user's runtime folder.
bool soundSystemPresent();

}  // namespace audio
