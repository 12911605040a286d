// Per-request stage timings of the speech engine (seconds unless noted).
#pragma once

#include <string>
#include <vector>

#include "base/Json.h"

namespace speech {

struct SpeechTimings {
  double modelLoading = 0;        // the last concurrent model load
  double tokenizerLoadTime = 0;   // the last tokenizer load
  double tokenize = 0;
  double prefill = 0;
  double timeToFirstBuffer = 0;   // start of generation to the first audio frame
  double fullPipeline = 0;        // whole generation
  double decodingLoop = 0;        // the frame-by-frame loop
  double decodingPredictions = 0; // code-decoder predictions
  double multiCodeDecoder = 0;
  double multiCodeDecoderPredictions = 0;
  double multiCodeDecoderSampling = 0;
  double multiCodeDecoderEmbedding = 0;
  double decodingKvCaching = 0;
  double totalMultiCodeDecoderPredictions = 0;  // a count
  double speechDecoder = 0;
  double speechDecoderPredictions = 0;
  double kvCacheUpdate = 0;
  double codeEmbed = 0;
  double codecHidden = 0;
  double textProjection = 0;
  double decodingSampling = 0;
  double prefillTokens = 0;       // a count
  double totalDecodingLoops = 0;  // a count
  double inputAudioSeconds = 0;   // length of the produced audio

  // Adds `other` into every field except the per-request totals
  // (modelLoading, tokenizerLoadTime, timeToFirstBuffer, fullPipeline,
  // inputAudioSeconds), which keep their own values.
  void merge(const SpeechTimings& other);

  double totalPredictions() const {
    return decodingPredictions + multiCodeDecoderPredictions + speechDecoderPredictions;
  }
  double concurrentStepOverlap() const {
    double overlap = totalPredictions() - decodingLoop;
    return overlap > 0 ? overlap : 0;
  }
  double totalNonPrediction() const { return decodingLoop - (decodingPredictions + multiCodeDecoderPredictions); }
  double tokensPerSecond() const { return fullPipeline > 0 ? totalDecodingLoops / fullPipeline : 0; }
  double realTimeFactor() const { return inputAudioSeconds > 0 ? fullPipeline / inputAudioSeconds : 0; }
  double speedFactor() const { return inputAudioSeconds > 0 ? inputAudioSeconds / fullPipeline : 0; }

  // An object keyed by the field names. Decoding is lenient: a missing or
  // non-numeric member reads as 0.
  base::Json toJson() const;
  static SpeechTimings fromJson(const base::Json& object);

  // The field names in declaration order.
  static const std::vector<std::string>& fieldNames();

  friend bool operator==(const SpeechTimings&, const SpeechTimings&) = default;
};

}  // namespace speech
