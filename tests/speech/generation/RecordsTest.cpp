/*
 * These tests pin the exact observable values of the timing, result, progress and error records.
 * Most start from one shared set of timings, so a number such as 2.0 s of pipeline time reappears
 * in the merge sums, the derived ratios, the JSON round trip and the printed report. Changing a
 * sample value therefore means recalculating the expectations in several tests. The error test
 * instead runs a table of cases through the description, the printed form and the repairable flag,
 * then compares them with errors from other modules.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "speech/components/SpeechTimings.h"
#include "speech/components/TTSError.h"
#include "speech/generation/SpeechProgress.h"
#include "speech/generation/SpeechResult.h"
#include "speech/hub/Errors.h"
#include "speech/runtime/RuntimeError.h"
#include "tests/speech/hub/LogCapture.h"

namespace {

using speech::SpeechResult;
using speech::SpeechTimings;
using speech::TTSError;

// Fills 24 fields, the same number the JSON test expects, and leaves none at zero. This matters
// for the merge test, where a zero field would pass the doubling check even if it were never
// added. A new timing field needs a nonzero value here and a new count there.
SpeechTimings sampleTimings() {
  SpeechTimings t;
  t.tokenize = 0.01;
  t.prefill = 0.05;
  t.prefillTokens = 20;
  t.fullPipeline = 2.0;
  t.decodingLoop = 1.5;
  t.decodingPredictions = 0.6;
  t.multiCodeDecoderPredictions = 0.5;
  t.speechDecoderPredictions = 0.7;
  t.multiCodeDecoder = 0.55;
  t.totalMultiCodeDecoderPredictions = 150;
  t.multiCodeDecoderSampling = 0.02;
  t.multiCodeDecoderEmbedding = 0.01;
  t.decodingKvCaching = 0.005;
  t.speechDecoder = 0.75;
  t.kvCacheUpdate = 0.03;
  t.codeEmbed = 0.004;
  t.codecHidden = 0.002;
  t.textProjection = 0.001;
  t.decodingSampling = 0.003;
  t.totalDecodingLoops = 10;
  t.modelLoading = 3.456;
  t.tokenizerLoadTime = 0.123;
  t.timeToFirstBuffer = 0.25;
  t.inputAudioSeconds = 0.8;
  return t;
}

TEST(SpeechTimings, MergeAddsAllButThePerRequestTotals) {
  SpeechTimings a = sampleTimings();
  SpeechTimings b = sampleTimings();
  // The kept fields of b differ from those of a, so copying or adding them by mistake would show:
  // modelLoading has to stay 3.456, not become 9 or 12.456. The shorter decodingLoop gives the sum
  // of unequal operands a case of its own.
  b.fullPipeline = 1.0;
  a.fullPipeline = 2.0;
  b.decodingLoop = 0.5;
  b.modelLoading = 9;
  b.tokenizerLoadTime = 9;
  b.timeToFirstBuffer = 9;
  b.inputAudioSeconds = 9;
  a.merge(b);

  // A fresh sample is needed for comparison because merge changes its receiver.
  SpeechTimings base = sampleTimings();
  // Kept from the receiver.
  EXPECT_EQ(a.fullPipeline, 2.0);
  EXPECT_EQ(a.modelLoading, base.modelLoading);
  EXPECT_EQ(a.tokenizerLoadTime, base.tokenizerLoadTime);
  EXPECT_EQ(a.timeToFirstBuffer, base.timeToFirstBuffer);
  EXPECT_EQ(a.inputAudioSeconds, base.inputAudioSeconds);
  // Added up: every other field, checked through the encoded form.
  base::Json merged = a.toJson();
  base::Json original = base.toJson();
  const std::vector<std::string> kept = {"modelLoading", "tokenizerLoadTime", "timeToFirstBuffer", "fullPipeline",
                                         "inputAudioSeconds"};
  // Walking the published name list brings a newly added field into this check automatically.
  // Unless it is listed as kept, it is expected to add up.
  for (const std::string& name : SpeechTimings::fieldNames()) {
    if (std::find(kept.begin(), kept.end(), name) != kept.end()) continue;
    // Both operands hold the same sample value except for decodingLoop, where 1.5 + 0.5 gives 2.0.
    // Elsewhere the sum is twice the original, for example 20 + 20 = 40 prefill tokens.
    double expected = name == "decodingLoop" ? 2.0 : 2 * original[name].get<double>();
    EXPECT_DOUBLE_EQ(merged[name].get<double>(), expected) << name;
  }
}

TEST(SpeechTimings, DerivedValues) {
  SpeechTimings t = sampleTimings();
  // The three prediction times add up: 0.6 + 0.5 + 0.7 = 1.8. The overlap is what exceeds the 1.5
  // s loop, 0.3.
  EXPECT_DOUBLE_EQ(t.totalPredictions(), 1.8);
  EXPECT_DOUBLE_EQ(t.concurrentStepOverlap(), 0.3);
  // Equals the loop time less the first two prediction times, 1.5 - 0.6 - 0.5. The speech
  // decoder's 0.7 is not subtracted, which would make the result negative.
  EXPECT_DOUBLE_EQ(t.totalNonPrediction(), 0.4);
  // Ten loops over 2.0 s of pipeline time give 5 per second. The next two ratios are reciprocals:
  // 2.0 / 0.8 = 2.5 and 0.8 / 2.0 = 0.4.
  EXPECT_DOUBLE_EQ(t.tokensPerSecond(), 5.0);
  EXPECT_DOUBLE_EQ(t.realTimeFactor(), 2.5);
  EXPECT_DOUBLE_EQ(t.speedFactor(), 0.4);

  SpeechTimings zero;
  // Predictions of 0.2 s within a 1 s loop would give an overlap of -0.8 without the clamp. The
  // seven loops make sure that the zero rate comes from the absent pipeline time and not from a
  // zero numerator.
  zero.decodingLoop = 1;
  zero.decodingPredictions = 0.2;
  zero.totalDecodingLoops = 7;
  EXPECT_EQ(zero.concurrentStepOverlap(), 0);  // never negative
  EXPECT_EQ(zero.tokensPerSecond(), 0);        // no pipeline time
  EXPECT_EQ(zero.realTimeFactor(), 0);         // no audio
  EXPECT_EQ(zero.speedFactor(), 0);
  // A negative audio length counts as no audio, so the guard has to cover more than equality with
  // zero.
  zero.inputAudioSeconds = -1;
  EXPECT_EQ(zero.realTimeFactor(), 0);
}

TEST(SpeechTimings, JsonRoundTripUsesFieldNames) {
  SpeechTimings t = sampleTimings();
  base::Json json = t.toJson();
  EXPECT_EQ(json.size(), 24u);
  EXPECT_EQ(json["totalDecodingLoops"], 10.0);
  EXPECT_EQ(json["inputAudioSeconds"], 0.8);
  EXPECT_EQ(SpeechTimings::fromJson(json), t);

  // Decoding tolerates bad input field by field: a value of the wrong type leaves the field at 0,
  // and the valid field beside it is still read. An integer is accepted for a floating-point
  // field.
  auto lenient = SpeechTimings::fromJson(*base::parseJson(R"({"prefill": "fast", "tokenize": 2})"));
  EXPECT_EQ(lenient.prefill, 0);
  EXPECT_EQ(lenient.tokenize, 2);
}

TEST(SpeechResult, DurationAndJson) {
  // 36000 samples at 24000 per second last 1.5 s. The sample value 0.25 is exact in binary, so the
  // audio can be compared for equality after the round trip.
  SpeechResult result{std::vector<float>(36000, 0.25f), sampleTimings(), 24000};
  EXPECT_DOUBLE_EQ(result.audioDuration(), 1.5);

  base::Json json = result.toJson();
  EXPECT_EQ(json["sampleRate"], 24000);
  EXPECT_EQ(json["audio"].size(), 36000u);
  SpeechResult back = SpeechResult::fromJson(json);
  EXPECT_EQ(back.audio, result.audio);
  EXPECT_EQ(back.timings, result.timings);
  EXPECT_EQ(back.sampleRate, 24000);
}

TEST(SpeechProgress, KeepsItsFields) {
  // Every number passed here is different, so two swapped constructor arguments would be noticed.
  speech::SpeechProgress progress({0.5f}, sampleTimings(), 0.08, 1, 3, 40, 735);
  EXPECT_EQ(progress.audio, std::vector<float>{0.5f});
  EXPECT_EQ(progress.stepTime, 0.08);
  EXPECT_EQ(progress.chunkIndex, 1);
  EXPECT_EQ(progress.totalChunks, 3);
  EXPECT_EQ(progress.stepsCompleted, 40);
  EXPECT_EQ(progress.totalSteps, 735);
}

TEST(SpeechResult, TimingReport) {
  // 19200 samples at 24000 per second give 0.8 s, in agreement with inputAudioSeconds in the
  // sample. Percentages are shares of the 2.0 s pipeline, so rows that overlap or nest add up to
  // more than 100. The divisor varies: Tokenize uses 1, Prefill the 20 prefill tokens, the first
  // Predictions row its own 150 calls (500 / 150 = 3.33 ms), and the remaining rows the 10 loops.
  SpeechResult result{std::vector<float>(19200), sampleTimings(), 24000};
  const std::string expected =
      "---- Speech Timings ----\n"
      "Tokenize:                   10.00 ms /      1 runs (   10.00 ms/run)  0.50%\n"
      "Prefill:                    50.00 ms /     20 runs (    2.50 ms/run)  2.50%\n"
      "All Predictions:          1800.00 ms /     10 runs (  180.00 ms/run) 90.00%\n"
      "Non-inference (main):      400.00 ms /     10 runs (   40.00 ms/run) 20.00%\n"
      "Concurrent Step Overlap:    300.00 ms /     10 runs (   30.00 ms/run) 15.00%\n"
      "CodeDecoder:               600.00 ms /     10 runs (   60.00 ms/run) 30.00%\n"
      "MultiCodeDecoder:          550.00 ms /     10 runs (   55.00 ms/run) 27.50%\n"
      "- Predictions:             500.00 ms /    150 runs (    3.33 ms/run) 25.00%\n"
      "- Sampling:                 20.00 ms /     10 runs (    2.00 ms/run)  1.00%\n"
      "- Embedding:                10.00 ms /     10 runs (    1.00 ms/run)  0.50%\n"
      "- KV Caching:                5.00 ms /     10 runs (    0.50 ms/run)  0.25%\n"
      "SpeechDecoder:             750.00 ms /     10 runs (   75.00 ms/run) 37.50%\n"
      "- Predictions:             700.00 ms /     10 runs (   70.00 ms/run) 35.00%\n"
      "KV Cache (outer):           30.00 ms /     10 runs (    3.00 ms/run)  1.50%\n"
      "Code Embed (outer):          4.00 ms /     10 runs (    0.40 ms/run)  0.20%\n"
      "Codec Hidden:                2.00 ms /     10 runs (    0.20 ms/run)  0.10%\n"
      "Text Projection:             1.00 ms /     10 runs (    0.10 ms/run)  0.05%\n"
      "Sampling (outer):            3.00 ms /     10 runs (    0.30 ms/run)  0.15%\n"
      "Decoding Loop:            1500.00 ms /     10 runs (  150.00 ms/run) 75.00%\n"
      "-------------------------------\n"
      "Model Load Time:               3.46 seconds\n"
      "- Tokenizer:                   0.12 seconds\n"
      "Inference Duration (Global):   2.00 seconds\n"
      "Time to first buffer:          0.25 seconds\n"
      "Total Steps:                   10\n"
      "Steps per Second:              5.00 steps/s\n"
      "Real Time Factor:              2.500\n"
      "Speed Factor:                  0.400\n"
      "Audio Duration:                0.80 seconds";
  testing_support::LogCapture capture(ferrule::LogLevel::info);
  result.logTimings();
  // The whole report has to arrive as a single log entry with embedded line breaks and none at the
  // end.
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.lines()[0], expected);

  // Zero pipeline time and no audio: the ratios read 0, not inf.
  SpeechTimings idle;
  // The step count is stored as a floating-point number and is truncated for printing: 3.9 reads
  // 3, not 4.
  idle.totalDecodingLoops = 3.9;
  std::string report = speech::timingReport(idle, 0, 24000);
  EXPECT_NE(report.find("Total Steps:                   3\n"), std::string::npos);
  EXPECT_NE(report.find("Steps per Second:              0.00 steps/s\n"), std::string::npos);
  EXPECT_NE(report.find("Real Time Factor:              0.000\nSpeed Factor:                  0.000\n"),
            std::string::npos);
}

TEST(TTSError, DescriptionsAndPrintedForms) {
  // Pairs each error with its two texts. The description is for reading and keeps the message raw,
  // while the printed form is the case name with a quoted, escaped argument. A case without an
  // argument, such as emptyText, prints without parentheses.
  struct Case {
    TTSError error;
    const char* description;
    const char* printed;
  };
  const Case cases[] = {
      {TTSError::modelNotFound("/m"), "Model directory not found: /m", "modelNotFound(\"/m\")"},
      {TTSError::generationFailed("boom"), "Generation failed: boom", "generationFailed(\"boom\")"},
      {TTSError::tokenizerUnavailable("t"), "Tokenizer unavailable: t", "tokenizerUnavailable(\"t\")"},
      {TTSError::audioOutputFailed("a"), "Audio output failed: a", "audioOutputFailed(\"a\")"},
      {TTSError::invalidConfiguration("c"), "Invalid Sonorant configuration: c", "invalidConfiguration(\"c\")"},
      {TTSError::emptyText(), "Input text is empty", "emptyText"},
      {TTSError::generationFailed("say \"hi\"\n\\"), "Generation failed: say \"hi\"\n\\",
       "generationFailed(\"say \\\"hi\\\"\\n\\\\\")"},
  };
  for (const Case& c : cases) {
    // The member and the free function have to agree, because the free one also accepts other
    // exception types.
    EXPECT_STREQ(c.error.what(), c.description);
    EXPECT_EQ(c.error.printedForm(), c.printed);
    EXPECT_EQ(speech::printedForm(c.error), c.printed);
  }
  // Equality needs both the same kind and the same message, so each of the two is varied alone
  // below.
  EXPECT_EQ(TTSError::generationFailed("x"), TTSError::generationFailed("x"));
  EXPECT_FALSE(TTSError::generationFailed("x") == TTSError::modelNotFound("x"));
  EXPECT_FALSE(TTSError::generationFailed("x") == TTSError::generationFailed("y"));

  // Errors from elsewhere, and errors without a case name, print as their
  // description; none of these is repairable.
  EXPECT_EQ(speech::printedForm(std::runtime_error("plain")), "plain");
  EXPECT_EQ(speech::printedForm(speech::runtime::RuntimeError("Missing input 'x'")), "Missing input 'x'");
  for (const Case& c : cases) EXPECT_FALSE(c.error.repairable()) << c.description;
  // This error type has case names as well, so the free function prints its name and argument
  // instead of the bare description.
  EXPECT_EQ(speech::printedForm(ferrule::ModelDownloaderError::modelUnavailable("gone")),
            "modelUnavailable(\"gone\")");
  // Here the description is the bare message, without the prefix that the TTSError case of the
  // same name adds.
  EXPECT_STREQ(ferrule::FerruleError::invalidConfiguration("bad").what(), "bad");
}

}  // namespace
