// The speech decoder: the codec's decoder, one frame of sixteen codes to 1920
// samples at 24000 Hz, streaming over a SpeechDecoderCache.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "speech/components/Capabilities.h"
#include "speech/components/Qwen3ModelComponent.h"
#include "speech/components/SpeechDecoderCache.h"
#include "speech/components/SpeechTimings.h"

namespace speech {

class Qwen3SpeechDecoder : public SpeechDecoding, public Qwen3ModelComponent {
 public:
  explicit Qwen3SpeechDecoder(int64_t hiddenContextLen = 16, int64_t kvCacheEmbedDim = 8192,
                              int64_t kvCacheMaxSequenceLength = 256, int64_t hiddenDim = 1024);

  void loadModel(const std::string& location, ComputeUnits computeUnits, bool prewarmMode) override;
  using SpeechDecoding::loadModel;
  void unloadModel() override;

  int sampleRate() const override { return 24000; }
  int samplesPerFrame() const { return 1920; }
  double minimumBufferDuration() const { return 0.08; }
  int64_t hiddenContextLen() const override;          // input "hidden_context", dimension 3
  int64_t kvCacheEmbedDim() const override;           // input "key_cache", dimension 1
  int64_t kvCacheMaxSequenceLength() const override;  // input "key_cache", dimension 3
  int64_t hiddenDim() const override;                 // input "hidden_context", dimension 1

  // A cache with this decoder's four sizes, the pre-convolution window when
  // the model takes one (input "pre_conv_context": dimension 1 its width,
  // dimension 3 its frames), and the stack's history when the model takes it
  // (input "stack_context": dimension 1 its size).
  SpeechDecoderCache makeCache() const override;

  // One frame from the first sixteen `codes` (codebook 0 first; fewer is a
  // caller error, std::invalid_argument). Applies the frame's outputs to the
  // cache and returns the samples. Fails with TTSError::generationFailed:
  // "SpeechDecoder model not loaded"; "SpeechDecoder: KV cache not
  // initialized"; "SpeechDecoder: missing audio output array". Runtime errors
  // propagate unchanged; a failure before the prediction leaves the cache as
  // it was.
  virtual std::vector<float> decodeFrame(std::span<const int32_t> codes, SpeechDecoderCache& cache) const;

  // The same, timing only the prediction (this runtime has no tensor path;
  // its texts end in " (legacy path)").
  SpeechDecoderTimedResult decodeFrameAsync(std::span<const int32_t> codes, SpeechDecoderCache& cache) const override;

 private:
  std::vector<float> decodeFrameTimed(std::span<const int32_t> codes, SpeechDecoderCache& cache, const char* suffix,
                                      double* predictionSeconds) const;

  int64_t hiddenContextLen_;
  int64_t kvCacheEmbedDim_;
  int64_t kvCacheMaxSequenceLength_;
  int64_t hiddenDim_;
  int64_t preConvWidth_ = 0;
  int64_t preConvContextLen_ = 0;
  int64_t stackHistorySize_ = 0;
};

}  // namespace speech
