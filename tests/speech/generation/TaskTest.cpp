// The generate task and the engine's generation operations over a tiny
// synthetic repository: prefill, the frame loop and its stops, the overlap of
// speech decoding with the next frame, seeds, and the prompt cache.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "DriverSupport.h"
#include "speech/components/EmbedUtilities.h"
#include "speech/components/Qwen3CodeDecoder.h"
#include "speech/components/Qwen3SpeechDecoder.h"
#include "speech/components/TTSError.h"
#include "speech/engine/AudioOutput.h"
#include "speech/generation/GenerationDriver.h"
#include "speech/generation/GreedyTokenSampler.h"
#include "speech/generation/Qwen3GenerateTask.h"
#include "speech/generation/TTSPromptCache.h"
#include "speech/generation/TextChunker.h"
#include "tests/speech/hub/LogCapture.h"
#include "tests/support/TempFolder.h"

using namespace speech;
using namespace std::chrono_literals;
using generation_test::tinyEngine;

namespace {

constexpr int32_t kEOS = 2150;

// Temperature 0 takes the random choice out of sampling, so runs over the same model can be
// compared sample by sample. The default limit leaves room for another stop to come first.
GenerationOptions greedy(int maxNewTokens = 245) {
  GenerationOptions options;
  options.temperature = 0;
  options.maxNewTokens = maxNewTokens;
  return options;
}

std::string modelPath(Sonorant& engine, const std::string& component, const std::string& variant) {
  return engine.config()->modelURL(component, variant).value();
}

// Runs the real code decoder, then lets the test change its output.
class ScriptedCodeDecoder : public Qwen3CodeDecoder {
 public:
  std::function<void(int call, CodeDecoderOutput&)> edit;
  // Runs once per decoded position. In decode it runs before the model does, which lets a waiting
  // thread learn that the call has begun.
  std::function<void()> onDecode;
  std::function<void(const EmbedInput&)> seeInput;
  // Counts decoded positions, not passes; mutable because the decode methods are const.
  mutable std::atomic<int> calls{0};

  CodeDecoderOutput decode(const EmbedInput& input, const KVCache& cache, runtime::State* state) const override {
    if (onDecode) onDecode();
    if (seeInput) seeInput(input);
    CodeDecoderOutput output = Qwen3CodeDecoder::decode(input, cache, state);
    int call = calls++;
    if (edit) edit(call, output);
    return output;
  }
  // A prompt in one pass counts as a call per position; only the last
  // position's output can be edited.
  CodeDecoderOutput decodeAll(const std::vector<Embedding>& embeds, KVCache& cache,
                              runtime::State* state) const override {
    // The base decodeAll may itself call decode for each position. That path has already counted
    // and run the hooks, so a changed counter means there is nothing left to do here.
    const int before = calls;
    CodeDecoderOutput output = Qwen3CodeDecoder::decodeAll(embeds, cache, state);
    if (calls != before) return output;  // went one by one, through decode
    // In the one-pass path the hooks are replayed per position once the model has run, with each
    // embedding turned into the array form that seeInput gets from decode.
    for (const Embedding& embed : embeds) {
      if (onDecode) onDecode();
      if (seeInput) seeInput(EmbedUtilities::createEmbedMLArray(embed));
    }
    // fetch_add returns the count before the addition, so this is the number of the prompt's last
    // position: a first prompt of 10 embeddings gives 0 + 10 - 1 = 9, as decoding one by one
    // would.
    int call = calls.fetch_add(int(embeds.size())) + int(embeds.size()) - 1;
    if (edit) edit(call, output);
    return output;
  }
};

// Makes end of speech the clear favourite of a logits array.
void favourEndOfSpeech(CodeDecoderOutput& output) {
  std::get<runtime::MultiArray>(output.logits).setValue(kEOS, 1000.0);
}

// Swaps the engine's code decoder for a scripted one that has loaded the same model. Test and
// engine share it, so hooks can be set after the swap, as long as that happens before the task
// runs.
std::shared_ptr<ScriptedCodeDecoder> scriptedCodeDecoder(Sonorant& engine) {
  auto decoder = std::make_shared<ScriptedCodeDecoder>();
  decoder->loadModel(modelPath(engine, "code_decoder", engine.config()->codeDecoderVariant), ComputeUnits::cpuOnly);
  engine.codeDecoder = decoder;
  return decoder;
}

// Positions of a prompt without instruction. The text's length does not enter, because the prompt
// carries only the first text token and later ones are fed along with the frames. With three role
// ids it is 3 + 7 = 10.
int64_t promptLength() {
  return int64_t(generation_test::qwenTokenizer()->encode("<|im_start|>assistant\n").size()) + 7;
}

// Runs a task directly, without chunks or cache, and checks that result, reports and log agree on
// five frames.
TEST(GenerateTask, SpeaksFramesAndReportsEachOne) {
  auto engine = tinyEngine(42);
  testing_support::LogCapture log;
  std::vector<SpeechProgress> reports;
  auto task = engine->createTask();
  SpeechResult result = task->run("Hello there.", "vivian", "english", greedy(5),
                                  [&](const SpeechProgress& p) {
                                    reports.push_back(p);
                                    return std::optional<bool>();
                                  },
                                  nullptr, {});
  ASSERT_EQ(result.audio.size(), 5u * 1920);
  for (float s : result.audio) ASSERT_TRUE(s >= -1 && s <= 1);
  EXPECT_EQ(result.sampleRate, 24000);
  EXPECT_EQ(result.timings.totalDecodingLoops, 5);
  EXPECT_EQ(result.timings.prefillTokens, double(promptLength()));
  EXPECT_EQ(result.timings.modelLoading, engine->currentTimings.modelLoading);
  // Each frame counts 16 predictions of the multi-code decoder, so five frames give 80.
  EXPECT_EQ(result.timings.totalMultiCodeDecoderPredictions, 5 * 16);
  EXPECT_GT(result.timings.speechDecoderPredictions, 0);
  EXPECT_GT(result.timings.timeToFirstBuffer, 0);
  EXPECT_LE(result.timings.timeToFirstBuffer, result.timings.fullPipeline);
  // 5 * 1920 samples at 24000 per second last 9600 / 24000 = 0.4 seconds.
  EXPECT_NEAR(result.timings.inputAudioSeconds, 0.4, 1e-12);

  ASSERT_EQ(reports.size(), 5u);
  for (size_t i = 0; i < reports.size(); ++i) {
    EXPECT_EQ(std::vector<float>(result.audio.begin() + i * 1920, result.audio.begin() + (i + 1) * 1920),
              reports[i].audio);
    EXPECT_EQ(reports[i].timings.totalDecodingLoops, double(i + 1));
    EXPECT_TRUE(reports[i].stepTime.has_value());
    EXPECT_FALSE(reports[i].chunkIndex || reports[i].totalChunks || reports[i].stepsCompleted);
  }
  EXPECT_TRUE(log.contains("Loop stopped: maxNewTokens limit (5) after 5 steps"));
  int prefillLines = 0, generationLines = 0, stepLines = 0;
  for (const auto& line : log.lines()) {
    if (line.rfind("Prefill: ", 0) == 0) {
      ++prefillLines;
      EXPECT_NE(line.find(" (" + std::to_string(promptLength()) + " tokens, "), std::string::npos) << line;
    }
    if (line.rfind("Generation: 5 frames in ", 0) == 0) ++generationLines;
    if (line.rfind("  Step ", 0) == 0) ++stepLines;
  }
  EXPECT_EQ(prefillLines, 1);
  EXPECT_EQ(generationLines, 1);
  EXPECT_EQ(stepLines, 1);  // step 1 only: steps 10, 20... never came
}

// Each case makes a different limit the smallest one, so the logged reason shows which check ended
// the loop.
TEST(GenerateTask, StopsAtEachLimitWithItsReason) {
  // The prompt for a one-token text holds roleIds + 7 positions, one more per
  // instruction id; each frame adds one. A long instruction leaves only a few
  // frames before the cache's end.
  std::string instruction;
  for (int i = 0; i < 22; ++i) instruction += "Speak clearly and calmly, like a patient teacher. ";
  const int64_t instructionIds =
      int64_t(generation_test::qwenTokenizer()->encode("<|im_start|>user\n" + instruction + "<|im_end|>\n").size());
  const int64_t roleIds = promptLength() - 7;
  // Eight frames are allowed per token, counting the one text token and the role ids: with three
  // role ids, 8 * (1 + 3) = 32 frames.
  const int64_t ratioFrames = 8 * (1 + roleIds);
  // The cache holds 256 positions and the prompt takes its share first. An instruction of 230 ids
  // and a prompt of 10 would leave 16 frames.
  const int64_t cacheFrames = 256 - (instructionIds + promptLength());
  // The last case tests the cache limit only if that limit leaves at least one frame and comes
  // before the ratio limit. Should tokenization change, these assertions stop the test here.
  ASSERT_GT(cacheFrames, 0);
  ASSERT_LT(cacheFrames, ratioFrames);
  struct Case {
    std::optional<std::string> instruction;
    int maxNewTokens;
    int64_t frames;
    std::string line;
  } cases[] = {
      {std::nullopt, 0, 0, "Loop stopped: maxNewTokens limit (0) after 0 steps"},
      {std::nullopt, 245, ratioFrames,
       "Loop stopped: Audio token ratio limit (" + std::to_string(ratioFrames) + "/" + std::to_string(ratioFrames) +
           " steps) after " + std::to_string(ratioFrames) + " steps"},
      {instruction, 245, cacheFrames,
       "Loop stopped: KV cache full (255/256) after " + std::to_string(cacheFrames) + " steps"},
  };
  auto engine = tinyEngine(1);
  for (const auto& c : cases) {
    testing_support::LogCapture log;
    GenerationOptions options = greedy(c.maxNewTokens);
    options.instruction = c.instruction;
    SpeechResult result = engine->createTask()->run("Hello", "ryan", "english", options, {}, nullptr, {});
    EXPECT_EQ(result.audio.size(), size_t(c.frames) * 1920) << c.line;
    EXPECT_TRUE(log.contains(c.line)) << c.line;
  }
}

// End of speech is never decoded, and never chosen for the first two frames
// (the prefill's logits and those after the first frame), however likely.
TEST(GenerateTask, EndOfSpeechIsNeverDecodedNorChosenBeforeTwoFrames) {
  struct Case {
    int favouredFrom, favouredTo;  // samples (0: the prefill's) where end of speech is the favourite
    int frames;
    std::string line;
  } cases[] = {
      {0, 99, 2, "Loop stopped: EOS token after 2 steps"},
      {0, 1, 6, "Loop stopped: maxNewTokens limit (6) after 6 steps"},
      {3, 3, 3, "Loop stopped: EOS token after 3 steps"},
  };
  for (const Case& c : cases) {
    // A new engine and decoder for each case restart the call count at zero, which the arithmetic
    // on call numbers needs.
    auto engine = tinyEngine(3);
    auto decoder = scriptedCodeDecoder(*engine);
    // Sample 0 is drawn from the logits of the prompt's last position: with a prompt of 10 that is
    // call 9, and sample 1 comes from call 10.
    const int lastPrefill = int(promptLength()) - 1;
    decoder->edit = [&](int call, CodeDecoderOutput& output) {
      if (call >= lastPrefill + c.favouredFrom && call <= lastPrefill + c.favouredTo) favourEndOfSpeech(output);
    };
    testing_support::LogCapture log;
    SpeechResult result = engine->createTask()->run("Hello there.", "ryan", "english", greedy(6), {}, nullptr, {});
    EXPECT_EQ(result.audio.size(), size_t(c.frames) * 1920) << c.line;
    EXPECT_TRUE(log.contains(c.line)) << c.line;
  }
}

// The engine's own projector, except that the text's end projects to a
// marker far larger than any other input's values.
class MarkingTextProjector : public TextProjecting {
 public:
  // Fits a half-precision float, whose largest finite value is 65504. The test looks for more than
  // half of it, so the marker need not come through the input unchanged.
  static constexpr float kMarker = 20000;
  explicit MarkingTextProjector(std::shared_ptr<TextProjecting> inner) : inner_(std::move(inner)) {}
  void loadModel(const std::string& location, ComputeUnits units, bool prewarm) override {
    inner_->loadModel(location, units, prewarm);
  }
  void unloadModel() override { inner_->unloadModel(); }
  Embedding project(int32_t tokenId) const override {
    Embedding embedding = inner_->project(tokenId);
    if (tokenId == 151673) std::fill(embedding.begin(), embedding.end(), runtime::toHalf(kMarker));
    return embedding;
  }

 private:
  std::shared_ptr<TextProjecting> inner_;
};

// After the text's last token the frames are fed the text's end once, then
// the pad: of the frames' inputs, only the one after the last text token
// carries the end's projection.
TEST(GenerateTask, FramesAfterTheTextAreFedItsEndOnceThenThePad) {
  const std::string text = "Hello there.";
  const std::vector<int32_t> ids = generation_test::qwenTokenizer()->encode(text);
  ASSERT_GE(ids.size(), 2u);
  auto engine = tinyEngine(4);
  engine->textProjector = std::make_shared<MarkingTextProjector>(engine->textProjector);
  auto decoder = scriptedCodeDecoder(*engine);
  std::vector<bool> marked;  // per code decoder call
  decoder->seeInput = [&](const EmbedInput& input) {
    const auto& array = std::get<runtime::MultiArray>(input);
    marked.push_back(array.value(0) > MarkingTextProjector::kMarker / 2);
  };
  // Three frames beyond the token count leave inputs after the end, so an end fed twice would be
  // seen.
  const int frames = int(ids.size()) + 3;
  SpeechResult result = engine->createTask()->run(text, "ryan", "english", greedy(frames), {}, nullptr, {});
  ASSERT_EQ(result.audio.size(), size_t(frames) * 1920);
  // The input after frame s (call prompt + s) carries text token s + 1 while
  // there is one; the end comes after frame ids.size() - 1.
  const size_t prompt = size_t(promptLength());
  ASSERT_EQ(marked.size(), prompt + size_t(frames));
  // With a prompt of 10 and 3 text tokens only call 10 + 3 - 1 = 12 may be marked: calls 10 and 11
  // carry tokens 1 and 2, calls 13 to 15 the pad.
  for (size_t call = 0; call < marked.size(); ++call)
    EXPECT_EQ(marked[call], call == prompt + ids.size() - 1) << call;
}

// The answer is read after the frame has been delivered, so that frame's samples stay in the
// result and the run returns normally instead of throwing.
TEST(GenerateTask, ACallbackAnsweringFalseStopsAfterThatFrame) {
  auto engine = tinyEngine(5);
  testing_support::LogCapture log;
  int reports = 0;
  SpeechResult result = engine->createTask()->run(
      "Hello there, how are you today?", "ryan", "english", greedy(),
      [&](const SpeechProgress&) {
        ++reports;
        return std::optional<bool>(false);
      },
      nullptr, {});
  EXPECT_EQ(reports, 1);
  EXPECT_EQ(result.audio.size(), 1920u);
  EXPECT_TRUE(log.contains("Loop stopped: maxNewTokens limit (245) after 0 steps"));
}

// The stop is requested from inside the second report, which fixes the moment without timing. The
// callback answers with no objection, so the token alone ends the run, by an exception and without
// a partial result.
TEST(GenerateTask, CancellationIsCheckedEveryFrame) {
  auto engine = tinyEngine(5);
  std::stop_source stop;
  int reports = 0;
  EXPECT_THROW(engine->createTask()->run(
                   "Hello there, how are you today?", "ryan", "english", greedy(),
                   [&](const SpeechProgress&) {
                     if (++reports == 2) stop.request_stop();
                     return std::optional<bool>();
                   },
                   nullptr, stop.get_token()),
               CancellationError);
  EXPECT_EQ(reports, 2);
}

// The speech decoder of frame k >= 1 waits, with a deadline, until the code
// decoder has started on the input of frame k + 1 (its call number
// prompt + k): it only returns early when the two overlap.
class WaitingSpeechDecoder : public Qwen3SpeechDecoder {
 public:
  int64_t prompt = 0;
  // Guards the counters and the flag during a run, as the two decoders may work on different
  // threads.
  mutable std::mutex lock;
  mutable std::condition_variable changed;
  mutable int64_t calls = 0;
  mutable int64_t codeDecoderCalls = 0;
  mutable bool inFlight = false;
  mutable int overlapped = 0;
  mutable int concurrent = 0;

  SpeechDecoderTimedResult decodeFrameAsync(std::span<const int32_t> codes, SpeechDecoderCache& cache) const override {
    {
      std::unique_lock guard(lock);
      if (inFlight) ++concurrent;
      inFlight = true;
      const int64_t frame = calls++;
      // Waiting releases the lock, so codeDecoderStarts can count meanwhile. For a prompt of 10
      // and frame 1 the count must exceed 11: ten prompt positions and the inputs after frames 0
      // and 1 make 12. Without overlap the twelfth call would not come before this method
      // returned, and the wait would run out uncounted.
      if (frame >= 1 && changed.wait_for(guard, 10s, [&] { return codeDecoderCalls > prompt + frame; })) ++overlapped;
    }
    // The lock is free during the real decoding, so the code decoder's hook is not held up by it.
    SpeechDecoderTimedResult result = Qwen3SpeechDecoder::decodeFrameAsync(codes, cache);
    std::lock_guard guard(lock);
    inFlight = false;
    return result;
  }
  void codeDecoderStarts() const {
    std::lock_guard guard(lock);
    ++codeDecoderCalls;
    changed.notify_all();
  }
};

// Checks that a frame's speech decoding runs while the next frame is being computed, and that it
// has finished before another speech decoding begins.
TEST(GenerateTask, SpeechDecodingOverlapsTheNextFrameAndIsJoinedFirst) {
  auto engine = tinyEngine(9);
  auto speech = std::make_shared<WaitingSpeechDecoder>();
  speech->prompt = promptLength();
  speech->loadModel(modelPath(*engine, "speech_decoder", engine->config()->speechDecoderVariant),
                    ComputeUnits::cpuOnly);
  engine->speechDecoder = speech;
  auto decoder = scriptedCodeDecoder(*engine);
  decoder->onDecode = [&] { speech->codeDecoderStarts(); };

  // The same frames as without the waiting decoder.
  auto reference = tinyEngine(9);
  SpeechResult expected =
      reference->createTask()->run("Hello there, my friend.", "ryan", "english", greedy(4), {}, nullptr, {});
  SpeechResult result =
      engine->createTask()->run("Hello there, my friend.", "ryan", "english", greedy(4), {}, nullptr, {});
  EXPECT_EQ(speech->calls, 4);
  EXPECT_EQ(speech->overlapped, 3);  // every frame but the first
  EXPECT_EQ(speech->concurrent, 0);  // never two decodings at once
  // Both runs are greedy, so the overlap may change the timing but not a single sample.
  EXPECT_EQ(result.audio, expected.audio);
}

// Equal audio from sampled runs needs equal seeds and an equal order of draws. The third engine
// shows that the seed matters at all. Timings are left out, as they differ between runs.
TEST(GenerateTask, SeededEnginesRepeatThemselves) {
  GenerationOptions options;  // temperature 0.9, top-k 50: sampled
  options.maxNewTokens = 6;
  auto a = tinyEngine(1234);
  auto b = tinyEngine(1234);
  auto c = tinyEngine(4321);
  SpeechResult first = a->generate("Good evening, everyone.", "ryan", "english", options);
  SpeechResult again = b->generate("Good evening, everyone.", "ryan", "english", options);
  SpeechResult other = c->generate("Good evening, everyone.", "ryan", "english", options);
  EXPECT_EQ(first.audio, again.audio);
  EXPECT_NE(first.audio, other.audio);
}

// Rebuilds by hand what generate does with a long text: one prompt cache, one task per chunk with
// a sampler seeded from the task's number, then a crossfade of the pieces.
TEST(GenerateTask, ChunksUseTheNextTaskNumbersAsSeeds) {
  const std::string text =
      "The quick brown fox jumps over the lazy dog near the quiet river bank today while the old farmer watches "
      "from his porch. A second sentence follows here with enough words to stand on its own as a chunk of this "
      "rather long text. Finally the third sentence closes this little story about the fox and the dog and the "
      "farmer on his porch.";
  GenerationOptions options;
  options.maxNewTokens = 3;
  const uint64_t seed = 0xC0FFEE;
  auto engine = tinyEngine(seed);
  SpeechResult joined = engine->generate(text, std::nullopt, std::nullopt, options);
  EXPECT_EQ(engine->taskCounter, 5u);  // generate's own, the prompt cache's, three chunks

  // The same chunks spoken by hand with samplers seeded seed ^ 2, 3 and 4.
  auto manual = tinyEngine();
  auto cache = manual->buildPromptCache(std::nullopt, std::nullopt, std::nullopt);
  TextChunker chunker(42, 10, *manual->tokenizer);
  std::vector<std::string> chunks = chunker.chunk(text);
  ASSERT_EQ(chunks.size(), 3u);
  std::vector<std::vector<float>> pieces;
  // XOR changes only the low bits: 0xC0FFEE gives 0xC0FFEC, 0xC0FFED and 0xC0FFEA.
  for (uint64_t n : {2, 3, 4}) {
    auto task = manual->setupGenerateTask(manual->currentTimings, nullptr, manual->tokenizer,
                                          std::make_unique<GreedyTokenSampler>(SeededRandomNumberGenerator(seed ^ n)));
    // The argument is evaluated before push_back runs, so pieces.size() is still the index of the
    // chunk to speak: 0 when n is 2.
    pieces.push_back(task->run(chunks[pieces.size()], "ryan", "english", options, {}, cache, {}).audio);
  }
  // The overlap of 2400 samples is 0.1 seconds at 24000 samples per second.
  EXPECT_EQ(joined.audio, AudioOutput::crossfade(pieces, 2400));
}

// The run without a cache comes first and gives the audio that later runs with the same voice must
// repeat.
TEST(PromptCacheUse, ACacheHitPrefillsOnePositionAndSpeaksTheSame) {
  for (std::optional<std::string> instruction : {std::optional<std::string>(), std::optional<std::string>("Slowly.")}) {
    auto engine = tinyEngine(11);
    GenerationOptions options = greedy(4);
    options.instruction = instruction;
    SpeechResult plain =
        engine->createTask()->run("Hello there, my friend.", "sohee", "korean", options, {}, nullptr, {});

    testing_support::LogCapture log;
    auto cache = engine->buildPromptCache("sohee", "korean", instruction);
    ASSERT_EQ(engine->promptCache, cache);
    // The cache covers the prompt up to its last position, where the text comes in and prompts
    // begin to differ. With a prompt of 10 and no instruction the prefix is 9.
    const int64_t expectedPrefix =
        promptLength() - 1 +
        (instruction ? int64_t(engine->tokenizer->encode("<|im_start|>user\nSlowly.<|im_end|>\n").size()) : 0);
    EXPECT_EQ(cache->prefixLength, expectedPrefix);
    EXPECT_EQ(cache->kvSnapshot.cacheLength, expectedPrefix);
    EXPECT_TRUE(log.contains("Built prompt cache: " + std::to_string(expectedPrefix) +
                             " invariant tokens, isStateful=false for sohee/korean"));

    SpeechResult cached =
        engine->createTask()->run("Hello there, my friend.", "sohee", "korean", options, {}, cache, {});
    EXPECT_EQ(cached.audio, plain.audio);
    // The count includes the restored positions, so it is the whole prompt even on a hit; the log
    // line checked below tells of the restoring.
    EXPECT_EQ(cached.timings.prefillTokens, double(expectedPrefix + 1));
    bool hitLine = false;
    for (const auto& line : log.lines())
      hitLine |= line.find("tokens, ") != std::string::npos &&
                 line.ends_with(") (cache hit, restored " + std::to_string(expectedPrefix) + " tokens)");
    EXPECT_TRUE(hitLine);

    // Another voice does not use it.
    log.clear();
    auto other = engine->createTask()->run("Hello there, my friend.", "ryan", "korean", options, {}, cache, {});
    EXPECT_EQ(other.timings.prefillTokens, double(expectedPrefix + 1));

    // Nor does a cache of another model's dimensions, or one without arrays.
    for (auto damage : {+[](TTSPromptCache& c) { c.kvSnapshot.cacheDim += 1; },
                        +[](TTSPromptCache& c) { c.kvSnapshot.keyCacheData.clear(); }}) {
      auto foreign = std::make_shared<TTSPromptCache>(*cache);
      damage(*foreign);
      auto spoken = engine->createTask()->run("Hello there, my friend.", "sohee", "korean", options, {}, foreign, {});
      EXPECT_EQ(spoken.timings.prefillTokens, double(expectedPrefix + 1));
      EXPECT_EQ(spoken.audio, plain.audio);
    }
  }
}

// Two engines share one model folder: the first builds and saves, the second loads, so what the
// second holds can have come only from the file.
TEST(PromptCacheUse, SavedAndLoadedThroughTheModelFolder) {
  test_support::TempFolder folder;
  // The repository is copied because the test writes into it.
  std::filesystem::copy(generation_test::TinyRepo::path(), folder.path(), std::filesystem::copy_options::recursive);
  auto engine = tinyEngine(2, folder.path());
  auto fresh = tinyEngine(2, folder.path());
  testing_support::LogCapture log;
  engine->savePromptCache();  // nothing to save yet
  EXPECT_FALSE(base::isFolder(folder / "embeddings"));

  auto built = engine->buildPromptCache("aiden", "french", std::nullopt);
  engine->savePromptCache();
  const std::string path = folder / "embeddings/aiden_french.promptcache";
  EXPECT_TRUE(log.contains("Saved prompt cache to " + path));

  EXPECT_EQ(fresh->loadPromptCache("aiden", "german", std::nullopt), nullptr);  // no such file
  auto loaded = fresh->loadPromptCache("aiden", "french", std::nullopt);
  ASSERT_TRUE(loaded);
  // Contents are compared here; the next check compares pointers, as loading also sets the
  // engine's current cache.
  EXPECT_EQ(*loaded, *built);
  EXPECT_EQ(fresh->promptCache, loaded);
  EXPECT_TRUE(log.contains("Loaded prompt cache from " + path));

  // A damaged file is logged and leaves the current cache in place.
  base::replaceFile(path, "garbage");
  EXPECT_EQ(fresh->loadPromptCache("aiden", "french", std::nullopt), nullptr);
  EXPECT_EQ(fresh->promptCache, loaded);
  bool failure = false;
  for (const auto& line : log.lines()) failure |= line.rfind("Failed to load prompt cache: " + path, 0) == 0;
  EXPECT_TRUE(failure);

  // Without a model folder there is nowhere to save.
  fresh->setModelFolder(std::nullopt);
  try {
    fresh->savePromptCache();
    FAIL() << "no error";
  } catch (const TTSError& error) {
    EXPECT_STREQ(error.what(), "Generation failed: Cannot determine prompt cache path (modelFolder not set)");
  }
}

// A task that cannot work is refused when it is created, before any text is given to it.
TEST(EngineTasks, NeedATokenizerAndTheQwen3Components) {
  auto inert = generation_test::inertEngine();
  try {
    inert->createTask();
    FAIL() << "no error";
  } catch (const TTSError& error) {
    EXPECT_STREQ(error.what(),
                 "Tokenizer unavailable: Tokenizer is not loaded. Call loadModels() before generating speech.");
  }
  // The refused task took no number, so the seeds of later tasks are not shifted.
  EXPECT_EQ(inert->taskCounter, 0u);
  inert->tokenizer = generation_test::qwenTokenizer();
  inert->multiCodeDecoder = nullptr;  // a pipeline without one of its six
  try {
    inert->createTask();
    FAIL() << "no error";
  } catch (const TTSError& error) {
    EXPECT_STREQ(error.what(), "Generation failed: Qwen3 model family requires Qwen3-specific model components");
  }
}

}  // namespace
