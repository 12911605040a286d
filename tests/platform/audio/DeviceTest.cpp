/*
 * The tests schedule buffers on an audio device, wait with a deadline for the completion notices
 * and then compare the device's own record with sample counts worked out by hand. Positions are
 * counted in samples from the start of the device's clock. The virtual device is also checked
 * against the steady clock. The PortAudio device is checked only for rendering its queue and
 * running its notices.
 */
#include "platform/audio/Device.h"
#include "platform/audio/PortAudioDevice.h"
#include "platform/audio/VirtualDevice.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/TempFolder.h"

namespace {

using namespace std::chrono;
// That is 24 samples a millisecond, so 240 samples last 10 ms; read the sample counts below with
// this in mind.
constexpr int rate = 24000;

// Counts completion notices and lets a test wait for them with a deadline.
struct Notices {
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;
  // The callback holds a pointer to this object, so all callbacks from one Notices add to the same
  // count. It takes the lock because a device may call it from another thread.
  std::function<void()> one() {
    return [this] {
      std::lock_guard lock(mutex);
      count++;
      changed.notify_all();
    };
  }
  // The count runs from construction, not from the last wait: waitFor(2) after waitFor(1) needs
  // one more notice, and a count already reached returns at once. False means the deadline passed
  // first.
  bool waitFor(int n, milliseconds deadline = milliseconds(5000)) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, deadline, [&] { return count >= n; });
  }
  int seen() {
    std::lock_guard lock(mutex);
    return count;
  }
};

TEST(VirtualDevice, PlaysBuffersBackToBackAtRealTime) {
  audio::VirtualDevice device(rate);
  Notices notices;
  device.start();
  auto started = steady_clock::now();
  device.schedule(std::vector<float>(2400, 0.5f), notices.one());  // 100 ms
  device.schedule(std::vector<float>(1200, 0.25f), notices.one()); // 50 ms
  ASSERT_TRUE(notices.waitFor(1));
  // 2400 samples last 100 ms and both buffers together 150 ms; each bound gives away one
  // millisecond.
  EXPECT_GE(steady_clock::now() - started, milliseconds(99));
  ASSERT_TRUE(notices.waitFor(2));
  EXPECT_GE(steady_clock::now() - started, milliseconds(149));

  auto history = device.history();
  ASSERT_EQ(history.size(), 2u);
  // No gap is allowed: the second buffer starts on the very sample where the first one ends.
  EXPECT_EQ(history[1].start, history[0].start + 2400);
  EXPECT_EQ(history[1].samples, std::vector<float>(1200, 0.25f));
  EXPECT_GE(*device.playPosition(), history[1].start + 1200);
}

TEST(VirtualDevice, TheClockRunsOnThroughSilenceAndLateBuffersStartWhereTheyArrive) {
  audio::VirtualDevice device(rate);
  Notices notices;
  device.start();
  device.schedule(std::vector<float>(240, 1.0f), notices.one());
  ASSERT_TRUE(notices.waitFor(1));
  // Wait until the position is well past the first buffer's end.
  auto deadline = steady_clock::now() + seconds(5);
  // 1440 samples are 60 ms, well after the first buffer's 10 ms. The loop has a deadline so that a
  // clock that stands still fails the assertion below instead of hanging the test.
  while (*device.playPosition() < 240 + 1200 && steady_clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(5));
  // Read before scheduling, so a buffer that starts where it arrives cannot start earlier than
  // this.
  int64_t before = *device.playPosition();
  ASSERT_GE(before, 240 + 1200);
  device.schedule(std::vector<float>(240, 1.0f), notices.one());
  auto history = device.history();
  EXPECT_GE(history[1].start, before);
  EXPECT_EQ(device.scheduledEnd(), history[1].start + 240);
}

TEST(VirtualDevice, StopDropsTheQueueAndRunsItsNotices) {
  audio::VirtualDevice device(rate);
  Notices notices;
  device.start();
  // Far too long to finish during the test, so its notice can only come from stop().
  device.schedule(std::vector<float>(rate * 60, 0.0f), notices.one());  // a minute
  EXPECT_TRUE(device.playPosition().has_value());
  device.stop();
  // There is no wait here: the notice must have run by the time stop() returns.
  EXPECT_EQ(notices.seen(), 1);
  EXPECT_FALSE(device.isRunning());
  EXPECT_FALSE(device.playPosition().has_value());
}

TEST(VirtualDevice, BuffersQueuedBeforeStartWaitForIt) {
  audio::VirtualDevice device(rate);
  Notices notices;
  device.schedule(std::vector<float>(480, 0.1f), notices.one());
  // 480 samples last 20 ms, so 40 ms without a notice show that nothing plays before start().
  EXPECT_FALSE(notices.waitFor(1, milliseconds(40)));
  device.start();
  ASSERT_TRUE(notices.waitFor(1));
  auto history = device.history();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].start, 0);
}

TEST(VirtualDevice, AFailingStartLeavesItStopped) {
  audio::VirtualDevice device(rate);
  device.failNextStart("no output");
  try {
    device.start();
    FAIL() << "start succeeded";
  } catch (const audio::DeviceError& error) {
    EXPECT_STREQ(error.what(), "no output");
  }
  EXPECT_FALSE(device.isRunning());
  device.start();  // the failure was for one start only
  EXPECT_TRUE(device.isRunning());
}

TEST(OpenDevice, TheEnvironmentChoosesAndAMachineWithoutSoundGetsTheVirtualDevice) {
  setenv("TARNWELL_AUDIO_DEVICE", "virtual", 1);
  EXPECT_EQ(audio::openDevice(rate)->backendName(), "virtual");
  setenv("TARNWELL_AUDIO_DEVICE", "portaudio", 1);
  EXPECT_EQ(audio::openDevice(rate)->backendName(), "portaudio");
  // With no choice made, the result is predictable only on a machine without sound, hence the
  // condition.
  unsetenv("TARNWELL_AUDIO_DEVICE");
  if (!audio::soundSystemPresent()) {
    EXPECT_EQ(audio::openDevice(rate)->backendName(), "virtual");
  }
}

// Without a sound card the sound library's null output stands in: it takes
// samples as fast as they come, which exercises the stream, the callback and
// the notices, though not the timing.
TEST(PortAudioDevice, RendersTheQueueAndRunsTheNotices) {
  // Stays empty when a real sound system is used, which tells the end of the test that there is
  // nothing to clean up.
  std::string config;
  if (!audio::soundSystemPresent()) {
    // Kept to the end of the program: the sound library reads it when it starts.
    static const test_support::TempFolder folder;
    config = folder / "asound.conf";
    FILE* file = fopen(config.c_str(), "w");
    fputs("pcm.!default { type null }\n", file);
    fclose(file);
    setenv("ALSA_CONFIG_PATH", config.c_str(), 1);
    setenv("JACK_NO_START_SERVER", "1", 1);
  }
  if (!audio::PortAudioDevice::available()) GTEST_SKIP() << "PortAudio finds no output here";
  audio::PortAudioDevice device(rate);
  Notices notices;
  device.schedule(std::vector<float>(2400, 0.0f), notices.one());
  device.start();
  device.schedule(std::vector<float>(2400, 0.0f), notices.one());
  ASSERT_TRUE(notices.waitFor(2));
  // Both buffers of 2400 samples have been taken.
  EXPECT_GE(*device.playPosition(), 4800);
  // An hour of samples: played or dropped, its notice must have run when stop() returns.
  device.schedule(std::vector<float>(rate * 3600, 0.0f), notices.one());
  device.stop();
  EXPECT_EQ(notices.seen(), 3);
  EXPECT_FALSE(device.playPosition().has_value());
  if (!config.empty()) {
    unsetenv("ALSA_CONFIG_PATH");
    std::remove(config.c_str());
    // rmdir removes only an empty folder, so the file has to go first.
    rmdir(config.substr(0, config.rfind('/')).c_str());
  }
}

}  // namespace
