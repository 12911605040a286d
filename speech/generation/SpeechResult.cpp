/*
 * Turns the outcome of a generation into a readable timing report and into JSON, and reads that
 * JSON back. The report is built from the timings, sample count and rate alone, so it can be made
 * without a SpeechResult; logTimings is the path that feeds it from one. The JSON pair keeps the
 * same three members in both directions, but reading tolerates what writing would not produce.
 */
#include "speech/generation/SpeechResult.h"

#include <algorithm>
#include <cstdint>

#include "speech/hub/Logging.h"

namespace speech {

using ferrule::formatted;
using ferrule::Logging;

std::string timingReport(const SpeechTimings& t, size_t sampleCount, int sampleRate) {
  // Percentages are taken of the longer of the two spans, so a pipeline time still at zero does
  // not leave them without a base.
  const double total = std::max(t.fullPipeline, t.decodingLoop) * 1000.0;
  const double steps = t.totalDecodingLoops;
  auto F = [&](double time, double count) { return Logging::formatTimeWithPercentage(time, count, total); };
  // The three prediction times are summed although they can run at the same time, so the sum may
  // exceed the loop's own time. With 2, 1.5 and 1 seconds in a 4 second loop it is 4.5.
  const double allPredictions = t.decodingPredictions + t.multiCodeDecoderPredictions + t.speechDecoderPredictions;

  std::string report;
  report += "---- Speech Timings ----\nTokenize:                " + F(t.tokenize, 1);
  report += "\nPrefill:                 " + F(t.prefill, t.prefillTokens);
  report += "\nAll Predictions:         " + F(allPredictions, steps);
  // The speech decoder's time is left out of this subtraction: in the example above, 4 - 2 - 1.5
  // leaves 0.5 seconds.
  report += "\nNon-inference (main):    " +
            F(t.decodingLoop - t.decodingPredictions - t.multiCodeDecoderPredictions, steps);
  // Prediction time beyond the loop's length must have overlapped: 4.5 - 4 gives 0.5. A loop
  // longer than the sum shows 0 instead of a negative time.
  report += "\nConcurrent Step Overlap:  " + F(std::max(allPredictions - t.decodingLoop, 0.0), steps);
  report += "\nCodeDecoder:             " + F(t.decodingPredictions, steps);
  report += "\nMultiCodeDecoder:        " + F(t.multiCodeDecoder, steps);
  report += "\n- Predictions:           " + F(t.multiCodeDecoderPredictions, t.totalMultiCodeDecoderPredictions);
  report += "\n- Sampling:              " + F(t.multiCodeDecoderSampling, steps);
  report += "\n- Embedding:             " + F(t.multiCodeDecoderEmbedding, steps);
  report += "\n- KV Caching:            " + F(t.decodingKvCaching, steps);
  report += "\nSpeechDecoder:           " + F(t.speechDecoder, steps);
  report += "\n- Predictions:           " + F(t.speechDecoderPredictions, steps);
  report += "\nKV Cache (outer):        " + F(t.kvCacheUpdate, steps);
  report += "\nCode Embed (outer):      " + F(t.codeEmbed, steps);
  report += "\nCodec Hidden:            " + F(t.codecHidden, steps);
  report += "\nText Projection:         " + F(t.textProjection, steps);
  report += "\nSampling (outer):        " + F(t.decodingSampling, steps);
  report += "\nDecoding Loop:           " + F(t.decodingLoop, steps);
  report += "\n-------------------------------\nModel Load Time:               " + formatted("%.2f", t.modelLoading);
  report += " seconds\n- Tokenizer:                   " + formatted("%.2f", t.tokenizerLoadTime);
  report += " seconds\nInference Duration (Global):   " + formatted("%.2f", t.fullPipeline);
  report += " seconds\nTime to first buffer:          " + formatted("%.2f", t.timeToFirstBuffer);
  report += " seconds\nTotal Steps:                   " + std::to_string(static_cast<int64_t>(steps));
  report += "\nSteps per Second:              " + formatted("%.2f", t.fullPipeline > 0 ? steps / t.fullPipeline : 0.0);
  // The two factors are reciprocals: 2 seconds of work for 8 seconds of audio gives 0.250 here and
  // 4.000 below.
  report += " steps/s\nReal Time Factor:              " +
            formatted("%.3f", t.inputAudioSeconds > 0 ? t.fullPipeline / t.inputAudioSeconds : 0.0);
  report += "\nSpeed Factor:                  " +
            formatted("%.3f", t.inputAudioSeconds > 0 ? t.inputAudioSeconds / t.fullPipeline : 0.0);
  report += "\nAudio Duration:                " +
            formatted("%.2f", static_cast<double>(sampleCount) / static_cast<double>(sampleRate)) + " seconds";
  return report;
}

void SpeechResult::logTimings() const {
  // Checked first so that the report is not built when it would not be logged.
  if (!Logging::enabled(ferrule::LogLevel::info)) return;
  Logging::info(timingReport(timings, audio.size(), sampleRate));
}

base::Json SpeechResult::toJson() const {
  base::Json object = base::Json::object();
  object["audio"] = audio;
  object["timings"] = timings.toJson();
  object["sampleRate"] = sampleRate;
  return object;
}

SpeechResult SpeechResult::fromJson(const base::Json& object) {
  SpeechResult result;
  if (const base::Json* samples = base::arrayMember(object, "audio")) {
    result.audio.reserve(samples->size());
    for (const auto& sample : *samples) {
      // An element that is not a number is skipped, not read as zero, so the samples after it move
      // forward: [0.5, "x", 0.25] gives two samples.
      if (sample.is_number()) result.audio.push_back(sample.get<float>());
    }
  }
  if (const base::Json* timings = base::objectMember(object, "timings")) {
    result.timings = SpeechTimings::fromJson(*timings);
  }
  if (auto rate = base::integerMember(object, "sampleRate")) result.sampleRate = static_cast<int>(*rate);
  return result;
}

}  // namespace speech
