/*
 * Collects generated chunks until enough audio is stored, then feeds them to the device one chunk
 * late. While the threshold is unmet, chunks pile up in a pending list; a flush schedules all but
 * the last, which becomes the held tail, and from then on each new chunk pushes out the tail and
 * takes its place. Asking for a larger buffer than is stored goes back to collecting. Generated
 * audio reaches the device through one method, which applies the fades and keeps the estimate of
 * when the queue runs out. Nothing here locks, so calls must come in sequence.
 */
#include "speech/engine/AudioOutput.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <numbers>
#include <thread>

#include "base/Clock.h"
#include "speech/engine/PlaybackStrategy.h"
#include "speech/hub/Logging.h"

namespace speech {

double PlaybackStrategy::requiredBuffer(double stepTime, int maxNewTokens, int samplesPerFrame, int sampleRate,
                                        double minimum) {
  const double a = audioPerStep(samplesPerFrame, sampleRate);
  // Playback may start once the remaining steps finish before the stored audio does. With 0.08 s
  // of audio per step, 0.1 s per step and 100 steps, 0.08 * 100 * (1 - 0.8) gives 1.6 s.
  // Generation at or above real time makes the factor 0, which leaves the minimum.
  return std::max(minimum, a * maxNewTokens * std::max(0.0, 1.0 - a / stepTime));
}

AudioOutput::AudioOutput(int sampleRate, audio::DeviceFactory deviceFactory)
    : deviceFactory_(deviceFactory ? std::move(deviceFactory) : audio::DeviceFactory(audio::openDevice)),
      sampleRate_(sampleRate) {}

AudioOutput::~AudioOutput() {
  if (device_) device_->stop();
}

void AudioOutput::configure(int sampleRate) {
  if (sampleRate != sampleRate_) sampleRate_ = sampleRate;
}

// Leaves scheduledAudioDuration_ alone, so the total can still be read after stopPlayback;
// startPlayback zeroes it separately.
void AudioOutput::reset() {
  pendingFrames_.clear();
  pendingDuration_ = 0;
  bufferThresholdMet_ = false;
  bufferDuration_.reset();
  tailFrame_.reset();
  needsFadeIn_ = true;
  expectedPlaybackEnd_ = 0;
  playbackTimeOffset_ = 0;
}

void AudioOutput::startPlayback(bool deferEngineStart) {
  reset();
  scheduledAudioDuration_ = 0;
  engineStartDeferred_ = false;
  // The new device stays in a local until it is ready, so a throw from the factory or from start
  // leaves device_ unchanged.
  std::unique_ptr<audio::Device> device = deviceFactory_(sampleRate_);
  if (deferEngineStart)
    engineStartDeferred_ = true;
  else
    device->start();
  if (device_) device_->stop();
  device_ = std::move(device);
}

std::optional<double> AudioOutput::playerSeconds() const {
  if (!device_) return std::nullopt;
  auto position = device_->playPosition();
  if (!position) return std::nullopt;
  // Divides by the device's own rate, because configure may have changed sampleRate_ since the
  // device was made.
  return double(*position) / double(device_->sampleRate());
}

void AudioOutput::enqueueAudioChunk(std::vector<float> samples) {
  if (!device_) return;
  if (engineStartDeferred_) {
    engineStartDeferred_ = false;
    try {
      device_->start();
    } catch (const std::exception& error) {
      ferrule::Logging::error(std::string("AudioOutput: deferred engine start failed: ") + error.what());
      return;
    }
  }
  if (bufferThresholdMet_) {
    const double now = base::monotonicSeconds();
    // Before anything was scheduled the device cannot have run dry; the held
    // chunk then starts the sound (faded in) and is not cut off.
    const bool ranDry = expectedPlaybackEnd_ > 0 && expectedPlaybackEnd_ < now;
    if (tailFrame_) {
      // ranDry is taken before this call, which moves expectedPlaybackEnd_. After a dry spell the
      // held chunk fades at both ends and its successor fades in.
      scheduleWithFades(std::move(*tailFrame_), ranDry || needsFadeIn_, ranDry);
      needsFadeIn_ = ranDry;
    } else if (now > expectedPlaybackEnd_) {
      needsFadeIn_ = true;
    }
    tailFrame_ = std::move(samples);
    return;
  }
  pendingDuration_ += double(samples.size()) / double(sampleRate_);
  pendingFrames_.push_back(std::move(samples));
  // Until setBufferDuration has been called there is no threshold, and chunks only collect.
  if (bufferDuration_ && pendingDuration_ >= *bufferDuration_) flushPendingFrames();
}

void AudioOutput::flushPendingFrames() {
  bufferThresholdMet_ = true;
  if (pendingFrames_.empty()) return;
  if (scheduledAudioDuration_ > 0) {
    if (auto played = playerSeconds()) {
      // The device ran dry for `gap` seconds: playback time excludes it.
      double gap = *played - (playbackTimeOffset_ + scheduledAudioDuration_);
      // With offset 0, 2.0 s scheduled and 2.5 s played, the gap of 0.5 becomes the offset and
      // currentPlaybackTime still reads 2.0. Gaps up to 10 ms are ignored.
      if (gap > 0.01) playbackTimeOffset_ += gap;
    }
  }
  std::vector<std::vector<float>> frames = std::move(pendingFrames_);
  // A moved-from vector has an unspecified content, so it is emptied explicitly.
  pendingFrames_.clear();
  pendingDuration_ = 0;
  // Of three frames the first two are scheduled and the third is held. A single frame is only
  // held, and needsFadeIn_ stays set for it.
  if (frames.size() > 1) {
    scheduleWithFades(std::move(frames.front()), needsFadeIn_, false);
    needsFadeIn_ = false;
    for (size_t i = 1; i + 1 < frames.size(); i++) scheduleWithFades(std::move(frames[i]), false, false);
  }
  tailFrame_ = std::move(frames.back());
}

void AudioOutput::setBufferDuration(double seconds) {
  seconds = std::max(seconds, 0.0);
  bufferDuration_ = seconds;
  if (bufferThresholdMet_) {
    // While playing, the buffer is asked for again with every step. When the
    // audio already stored (scheduled and not yet played, plus the chunk
    // held back) covers it, keep playing: going back to buffering would
    // fade every chunk out and the next one in.
    double stored = std::max(0.0, expectedPlaybackEnd_ - base::monotonicSeconds());
    if (tailFrame_) stored += double(tailFrame_->size()) / double(sampleRate_);
    // With 0.3 s queued and 0.08 s held, a request for 0.3 s returns here, while one for 0.5 s
    // goes back to collecting.
    if (stored >= seconds) return;
  }
  if (tailFrame_) {
    // The held chunk is the last sound before a silence, so it fades out and the next one must
    // fade in.
    scheduleWithFades(std::move(*tailFrame_), needsFadeIn_, true);
    needsFadeIn_ = true;
    tailFrame_.reset();
  }
  if (seconds > 0) {
    bufferThresholdMet_ = false;
    // A smaller request can already be covered by what is pending, and then playing starts without
    // another chunk.
    if (pendingDuration_ >= seconds) flushPendingFrames();
  } else {
    bufferThresholdMet_ = true;
    if (!pendingFrames_.empty()) flushPendingFrames();
  }
}

void AudioOutput::scheduleWithFades(std::vector<float> samples, bool fadeIn, bool fadeOut) {
  if (!device_) return;
  const size_t count = samples.size();
  if (count > std::numeric_limits<uint32_t>::max()) {
    ferrule::Logging::error("AudioOutput: chunk of " + std::to_string(count) + " samples is too long to play");
    return;
  }
  if (count >= 2) {
    // Halving short chunks keeps the two ramps from overlapping: 1000 samples get 256 at each end,
    // 300 samples get 150.
    const size_t n = count >= 2 * size_t(fadeLengthSamples) ? size_t(fadeLengthSamples) : count / 2;
    if (fadeIn)
      for (size_t i = 0; i < n; i++) samples[i] *= float(i) / float(n);
    if (fadeOut)
      for (size_t i = 0; i < n; i++) samples[count - n + i] *= float(n - i) / float(n);
  }
  // Zero means nothing was scheduled since the reset, so the device's present position becomes the
  // origin of playback time.
  if (expectedPlaybackEnd_ == 0) {
    if (auto played = playerSeconds()) playbackTimeOffset_ = std::max(0.0, *played);
  }
  const double d = double(count) / double(sampleRate_);
  // A queue that ended at 10.0 and gets 0.5 s at 10.2 now ends at 10.7, not 10.5.
  expectedPlaybackEnd_ = std::max(base::monotonicSeconds(), expectedPlaybackEnd_) + d;
  scheduledAudioDuration_ += d;
  device_->schedule(std::move(samples));
}

void AudioOutput::stopPlayback(bool waitForCompletion) {
  // Flushing comes first because it leaves the last pending chunk in tailFrame_, which is then
  // scheduled with a fade-out.
  if (!bufferThresholdMet_ && !pendingFrames_.empty()) flushPendingFrames();
  if (tailFrame_) {
    scheduleWithFades(std::move(*tailFrame_), needsFadeIn_, true);
    tailFrame_.reset();
    needsFadeIn_ = false;
  }
  // A stopped device never plays its queue, so there is nothing to wait for;
  // a running one gets a generous deadline past the audio still to play.
  if (waitForCompletion && device_ && device_->isRunning()) {
    // Shared with the callback, since the wait below can time out and the callback may then
    // outlive this call.
    auto played = std::make_shared<std::promise<void>>();
    auto done = played->get_future();
    device_->schedule(std::vector<float>(1, 0.0f), [played] { played->set_value(); });
    double ahead = std::max(0.0, expectedPlaybackEnd_ - base::monotonicSeconds());
    done.wait_for(std::chrono::duration<double>(ahead + 2.0));
    std::this_thread::sleep_for(std::chrono::milliseconds(80));  // the device's own latency
  }
  if (device_) device_->stop();
  device_.reset();
  engineStartDeferred_ = false;
  reset();
}

double AudioOutput::currentPlaybackTime() const {
  if (scheduledAudioDuration_ <= 0 || !device_ || !device_->isRunning()) return 0;
  auto played = playerSeconds();
  if (!played) return 0;
  // The early return for nothing scheduled also keeps the upper bound above 0, as clamp requires.
  return std::clamp(*played - playbackTimeOffset_, 0.0, scheduledAudioDuration_);
}

double AudioOutput::silentBufferRemaining() const {
  if (bufferThresholdMet_ || !bufferDuration_ || *bufferDuration_ <= 0) return 0;
  return std::max(*bufferDuration_ - pendingDuration_, 0.0);
}

}  // namespace speech
