#include "speech/engine/AudioOutput.h"
#include "speech/engine/PlaybackStrategy.h"

#include <chrono>
#include <cmath>
#include <numbers>
#include <thread>

#include <gtest/gtest.h>

#include "platform/audio/VirtualDevice.h"
#include "tests/speech/hub/LogCapture.h"

namespace {

using namespace std::chrono;
using speech::AudioOutput;
constexpr int rate = 24000;
constexpr size_t frame = 1920;  // one generation step, 80 ms

// Hands AudioOutput a virtual device the test keeps looking at after the
// output has dropped it.
class SharedDevice : public audio::Device {
 public:
  explicit SharedDevice(std::shared_ptr<audio::VirtualDevice> device) : device_(std::move(device)) {}
  int sampleRate() const override { return device_->sampleRate(); }
  std::string backendName() const override { return device_->backendName(); }
  void start() override { device_->start(); }
  void stop() override { device_->stop(); }
  bool isRunning() const override { return device_->isRunning(); }
  void schedule(std::vector<float> samples, std::function<void()> completion) override {
    device_->schedule(std::move(samples), std::move(completion));
  }
  std::optional<int64_t> playPosition() const override { return device_->playPosition(); }

 private:
  std::shared_ptr<audio::VirtualDevice> device_;
};

struct Fixture {
  std::shared_ptr<audio::VirtualDevice> device = std::make_shared<audio::VirtualDevice>(rate);
  AudioOutput output{rate, [this](int) { return std::make_unique<SharedDevice>(device); }};

  std::vector<std::vector<float>> scheduled() const {
    std::vector<std::vector<float>> buffers;
    for (auto& rendered : device->history()) buffers.push_back(rendered.samples);
    return buffers;
  }
  // Waits until the device has played past `position` (a deadline, not a sleep).
  bool playedPast(int64_t position) const {
    auto deadline = steady_clock::now() + seconds(5);
    while (steady_clock::now() < deadline) {
      auto at = device->playPosition();
      if (at && *at > position) return true;
      std::this_thread::sleep_for(milliseconds(2));
    }
    return false;
  }
};

std::vector<float> ones(size_t count) { return std::vector<float>(count, 1.0f); }

bool fadedIn(const std::vector<float>& s) { return s.front() == 0.0f; }
bool fadedOut(const std::vector<float>& s) { return s.back() < 0.01f; }

TEST(AudioOutput, StreamHoldsTheNewestChunkBackUntilTheNextOrTheStop) {
  Fixture f;
  f.output.startPlayback(true);
  f.output.setBufferDuration(0);
  f.output.enqueueAudioChunk(ones(frame));
  EXPECT_TRUE(f.device->isRunning());  // the deferred start came with the first chunk
  EXPECT_TRUE(f.scheduled().empty());
  EXPECT_EQ(f.output.scheduledAudioDuration(), 0);

  f.output.enqueueAudioChunk(ones(frame));
  auto buffers = f.scheduled();
  ASSERT_EQ(buffers.size(), 1u);
  EXPECT_TRUE(fadedIn(buffers[0]));    // it starts the sound
  EXPECT_FALSE(fadedOut(buffers[0]));  // and the next chunk follows it at once

  f.output.stopPlayback(false);
  buffers = f.scheduled();
  ASSERT_EQ(buffers.size(), 2u);
  EXPECT_FALSE(fadedIn(buffers[1]));
  EXPECT_TRUE(fadedOut(buffers[1]));
  EXPECT_DOUBLE_EQ(f.output.scheduledAudioDuration(), 2 * 0.08);
}

TEST(AudioOutput, FadeRampsAreLinearOver256SamplesOrHalfAShortChunk) {
  struct Case {
    size_t count;
    size_t ramp;
  };
  for (auto c : {Case{1920, 256}, Case{512, 256}, Case{511, 255}, Case{300, 150}, Case{3, 1}, Case{1, 0}}) {
    Fixture f;
    f.output.startPlayback();
    f.output.setBufferDuration(0);
    f.output.enqueueAudioChunk(ones(c.count));
    f.output.stopPlayback(false);  // schedules the held chunk with both fades
    auto buffers = f.scheduled();
    ASSERT_EQ(buffers.size(), 1u);
    const auto& s = buffers[0];
    ASSERT_EQ(s.size(), c.count);
    for (size_t i = 0; i < c.count; i++) {
      float expected = 1.0f;
      if (i < c.ramp) expected = float(i) / float(c.ramp);
      if (i >= c.count - c.ramp) expected = float(c.ramp - (i - (c.count - c.ramp))) / float(c.ramp);
      ASSERT_FLOAT_EQ(s[i], expected) << "chunk of " << c.count << ", sample " << i;
    }
  }
}

TEST(AudioOutput, ABufferCollectsChunksUntilItIsFull) {
  Fixture f;
  f.output.startPlayback(true);
  f.output.setBufferDuration(0.2);
  EXPECT_DOUBLE_EQ(f.output.silentBufferRemaining(), 0.2);
  f.output.enqueueAudioChunk(ones(frame));
  f.output.enqueueAudioChunk(ones(frame));
  EXPECT_NEAR(f.output.silentBufferRemaining(), 0.04, 1e-9);
  EXPECT_TRUE(f.scheduled().empty());

  f.output.enqueueAudioChunk(ones(frame));  // 0.24 s: the first two go out, the third is held
  EXPECT_EQ(f.output.silentBufferRemaining(), 0);
  auto buffers = f.scheduled();
  ASSERT_EQ(buffers.size(), 2u);
  EXPECT_TRUE(fadedIn(buffers[0]));
  EXPECT_FALSE(fadedOut(buffers[0]));
  EXPECT_EQ(buffers[1], ones(frame));
  EXPECT_EQ(f.device->history()[1].start, f.device->history()[0].start + int64_t(frame));
}

TEST(AudioOutput, AChunkAfterTheDeviceRanDryIsFaded) {
  Fixture f;
  f.output.startPlayback(true);
  f.output.setBufferDuration(0);
  f.output.enqueueAudioChunk(ones(frame));
  f.output.enqueueAudioChunk(ones(frame));  // the first is playing, the second held
  ASSERT_TRUE(f.playedPast(int64_t(frame) + 480));
  f.output.enqueueAudioChunk(ones(frame));  // too late: silence came between
  f.output.stopPlayback(false);
  auto buffers = f.scheduled();
  ASSERT_EQ(buffers.size(), 3u);
  EXPECT_TRUE(fadedIn(buffers[1]));
  EXPECT_TRUE(fadedOut(buffers[1]));
  EXPECT_TRUE(fadedIn(buffers[2]));  // after the gap
}

TEST(AudioOutput, AskingAgainForABufferThatIsAlreadyStoredKeepsPlaying) {
  // Chunks of a second, so that a busy machine cannot make the device run dry.
  const size_t second = rate;
  Fixture f;
  f.output.startPlayback(true);
  f.output.setBufferDuration(0);
  f.output.enqueueAudioChunk(ones(second));
  f.output.enqueueAudioChunk(ones(second));
  f.output.setBufferDuration(1.0);  // the held chunk alone is a second
  f.output.enqueueAudioChunk(ones(second));
  auto buffers = f.scheduled();
  ASSERT_EQ(buffers.size(), 2u);
  EXPECT_FALSE(fadedOut(buffers[0]));
  EXPECT_FALSE(fadedIn(buffers[1]));
  EXPECT_FALSE(fadedOut(buffers[1]));

  // A buffer larger than what is stored: the held chunk fades out and
  // collecting starts over.
  f.output.setBufferDuration(10);
  buffers = f.scheduled();
  ASSERT_EQ(buffers.size(), 3u);
  EXPECT_TRUE(fadedOut(buffers[2]));
  EXPECT_DOUBLE_EQ(f.output.silentBufferRemaining(), 10);
  f.output.enqueueAudioChunk(ones(frame));
  EXPECT_EQ(f.scheduled().size(), 3u);
}

TEST(AudioOutput, PlaybackTimeCountsFromTheFirstScheduledAudio) {
  Fixture f;
  f.output.startPlayback(false);  // the device runs, silent, while nothing comes
  ASSERT_TRUE(f.playedPast(rate / 2));
  EXPECT_EQ(f.output.currentPlaybackTime(), 0);
  f.output.setBufferDuration(0);
  f.output.enqueueAudioChunk(ones(frame));
  f.output.enqueueAudioChunk(ones(frame));
  EXPECT_LT(f.output.currentPlaybackTime(), 0.25);  // not the half second of silence before
  auto deadline = steady_clock::now() + seconds(5);
  while (f.output.currentPlaybackTime() < f.output.scheduledAudioDuration() && steady_clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(2));
  EXPECT_DOUBLE_EQ(f.output.currentPlaybackTime(), 0.08);  // limited to what was scheduled
}

TEST(AudioOutput, StopWithoutWaitingLeavesItIdle) {
  Fixture f;
  f.output.startPlayback(false);
  f.output.setBufferDuration(0.5);
  f.output.enqueueAudioChunk(ones(rate * 2));
  f.output.enqueueAudioChunk(ones(frame));
  f.output.stopPlayback(false);
  EXPECT_FALSE(f.device->isRunning());
  EXPECT_EQ(f.scheduled().size(), 2u);  // pending audio was flushed before the stop
  EXPECT_EQ(f.output.currentPlaybackTime(), 0);
  EXPECT_EQ(f.output.silentBufferRemaining(), 0);
  f.output.enqueueAudioChunk(ones(frame));
  f.output.setBufferDuration(0);
  EXPECT_EQ(f.scheduled().size(), 2u);
}

TEST(AudioOutput, StopWaitsUntilTheAudioHasPlayed) {
  Fixture f;
  f.output.startPlayback(true);
  f.output.setBufferDuration(0);
  auto started = steady_clock::now();
  f.output.enqueueAudioChunk(ones(frame));
  f.output.enqueueAudioChunk(ones(frame));
  f.output.stopPlayback(true);
  EXPECT_GE(steady_clock::now() - started, milliseconds(160));
  EXPECT_FALSE(f.device->isRunning());
}

TEST(AudioOutput, AFailingDeferredStartDropsThatChunkOnly) {
  testing_support::LogCapture log(ferrule::LogLevel::error);
  Fixture f;
  f.device->failNextStart("no sound card");
  f.output.startPlayback(true);
  f.output.setBufferDuration(0);
  f.output.enqueueAudioChunk(ones(frame));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"AudioOutput: deferred engine start failed: no sound card"});
  f.output.enqueueAudioChunk(ones(frame));
  f.output.enqueueAudioChunk(ones(frame));
  EXPECT_DOUBLE_EQ(f.output.scheduledAudioDuration(), 0.08);  // the second went out, the first was dropped
  EXPECT_FALSE(f.device->isRunning());                        // and no second start was tried
  EXPECT_EQ(log.lines().size(), 1u);
  f.output.stopPlayback(true);  // nothing plays, so nothing to wait for
}

TEST(AudioOutput, AFailingImmediateStartIsThrownAndKeepsNothing) {
  Fixture f;
  f.device->failNextStart("busy");
  EXPECT_THROW(f.output.startPlayback(false), audio::DeviceError);
  f.output.setBufferDuration(0);
  f.output.enqueueAudioChunk(ones(frame));
  f.output.enqueueAudioChunk(ones(frame));
  EXPECT_EQ(f.output.scheduledAudioDuration(), 0);
}

TEST(PlaybackStrategy, RequiredBufferCoversTheLongestUtterance) {
  EXPECT_DOUBLE_EQ(speech::PlaybackStrategy::audioPerStep(1920, 24000), 0.08);
  struct Case {
    double stepTime;
    double expected;
  };
  const Case cases[] = {
      {0.05, 0.08},               // faster than real time: the minimum
      {0.08, 0.08},               // exactly real time
      {0.10, 0.08 * 245 * 0.2},   // 3.92 s
      {0.16, 0.08 * 245 * 0.5},   // half speed: 9.8 s
  };
  for (auto c : cases)
    EXPECT_NEAR(speech::PlaybackStrategy::requiredBuffer(c.stepTime, 245, 1920, 24000, 0.08), c.expected, 1e-9)
        << c.stepTime;
}

TEST(Crossfade, OverlapsEachChunkWithTheNext) {
  EXPECT_TRUE(AudioOutput::crossfade({}, 256).empty());
  EXPECT_EQ(AudioOutput::crossfade({{1, 2, 3}}, 256), (std::vector<float>{1, 2, 3}));
  EXPECT_EQ(AudioOutput::crossfade({{1, 2}, {3, 4}, {}}, 0), (std::vector<float>{1, 2, 3, 4}));

  // 100 and 50 samples with a fade of 256: the overlap is 50.
  auto joined = AudioOutput::crossfade({std::vector<float>(100, 1.0f), std::vector<float>(50, 2.0f)}, 256);
  ASSERT_EQ(joined.size(), 100u);
  for (size_t i = 0; i < 50; i++) EXPECT_EQ(joined[i], 1.0f);
  for (size_t i = 0; i < 50; i++) {
    double x = double(i) * (std::numbers::pi / 2) / 49;
    EXPECT_NEAR(joined[50 + i], std::cos(x) + 2 * std::sin(x), 1e-5) << i;
  }

  // Three chunks with a fade of 2 lose 2 samples at each join.
  joined = AudioOutput::crossfade({{1, 1, 1, 1}, {5, 5, 5, 5}, {9, 9, 9}}, 2);
  EXPECT_EQ(joined.size(), 4u + 2 + 1);
  EXPECT_NEAR(joined[2], 1.0, 1e-6);  // cos 0 of the first, sin 0 of the second
  EXPECT_NEAR(joined[3], 5.0, 1e-6);  // cos pi/2, sin pi/2
  EXPECT_NEAR(joined[6], 9.0, 1e-6);
}

TEST(Crossfade, EqualPowerCurves) {
  auto [out0, in0] = AudioOutput::equalPowerCurves(0);
  EXPECT_TRUE(out0.empty() && in0.empty());
  auto [out1, in1] = AudioOutput::equalPowerCurves(1);
  EXPECT_EQ(out1, std::vector<float>{1.0f});
  EXPECT_EQ(in1, std::vector<float>{0.0f});
  auto [out2, in2] = AudioOutput::equalPowerCurves(2);  // angles 0 and pi/2
  ASSERT_EQ(out2.size(), 2u);
  EXPECT_FLOAT_EQ(out2[0], 1.0f);
  EXPECT_NEAR(out2[1], 0.0f, 1e-7);
  EXPECT_FLOAT_EQ(in2[1], 1.0f);
  auto [out5, in5] = AudioOutput::equalPowerCurves(5);  // steps of pi/8
  for (int i = 0; i < 5; i++) {
    EXPECT_NEAR(out5[i], std::cos(i * std::numbers::pi / 8), 1e-6);
    EXPECT_NEAR(out5[i] * out5[i] + in5[i] * in5[i], 1.0, 1e-6);  // constant power
  }
}

}  // namespace
