// The generation driver with stand-in tasks: chunking, sequential and
// concurrent runs, progress reports, the prompt cache, joining, playback.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "DriverSupport.h"
#include "speech/components/TTSError.h"
#include "speech/engine/AudioOutput.h"
#include "speech/engine/Playback.h"
#include "speech/generation/GenerationDriver.h"
#include "speech/generation/TTSPromptCache.h"
#include "tests/speech/hub/LogCapture.h"

using namespace speech;
using namespace std::chrono_literals;

namespace {

// Checks the generation driver by giving it fake tasks whose audio can be computed in advance.
// Fixture builds a driver on an engine's hooks but swaps in FakeTask and a recording prompt-cache
// builder. Each FakeTask logs its run in the shared Script, makes one frame per word, and can
// wait, fail or linger as the Script says. Tests set the Script before calling generate, then
// compare the runs, the progress reports and the joined audio with what the words predict. Script
// fields that runs change are guarded by its lock, because chunks may run on several threads.
struct RunRecord {
  int task;
  std::string text, voice, language;
  // Kept for comparing addresses only. The record does not own the cache, so a test must hold the
  // cache elsewhere while it compares.
  const TTSPromptCache* prefix;
};

// What the stand-in tasks do, shared by all of them.
struct Script {
  std::mutex lock;
  // Notified when a run starts and when one ends. Runs held back by waitForRunning wait on it, and
  // so does the thread that stops the call in the cancellation test.
  std::condition_variable changed;
  std::vector<RunRecord> runs;
  // Also the number the next task gets, so tasks are numbered from 0 in the order they are made.
  int tasksMade = 0;
  int running = 0;
  // A high-water mark that never falls, unlike running, which goes down as runs leave.
  int mostRunning = 0;
  int waitForRunning = 0;      // >0: each run waits until this many run at once
  std::string failingText;     // a run of this text fails after its first frame
  std::string stubbornText;    // a run of this text goes on until stopped
  int stubbornStopped = 0;     // how many of those saw the stop
};

// One frame per word; frame f of task n holds the value n + f / 100.
class FakeTask : public SpeechGenerating {
 public:
  FakeTask(Script& script, int number) : script_(script), number_(number) {}
  std::string defaultVoice() const override { return "ryan"; }
  std::string defaultLanguage() const override { return "english"; }
  int sampleRate() const override { return 24000; }
  // 1920 samples at 24000 per second make a frame of 0.08 s, the same length as the minimum buffer
  // below.
  int samplesPerFrame() const override { return 1920; }
  double minimumBufferDuration() const override { return 0.08; }

  SpeechResult run(const std::string& text, const std::string& voice, const std::string& language,
                   const GenerationOptions& options, const SpeechCallback& callback,
                   std::shared_ptr<const TTSPromptCache> prefix, std::stop_token stop) override {
    {
      std::unique_lock guard(script_.lock);
      // Recorded before any wait or stop check, so even a run that is cancelled at once appears in
      // runs. The order is that of starting, which for concurrent chunks need not be the text
      // order.
      script_.runs.push_back({number_, text, voice, language, prefix.get()});
      // The increment happens inside the call, so the mark already counts this run.
      script_.mostRunning = std::max(script_.mostRunning, ++script_.running);
      script_.changed.notify_all();
      // The wait tests mostRunning rather than running: once enough runs have met, the condition
      // stays true even if one of them has left before another wakes. Waiting releases the lock,
      // which lets the others enter. After 20 s the run goes on anyway, so a driver that never
      // overlaps its chunks fails an expectation instead of hanging.
      if (script_.waitForRunning > 0)
        script_.changed.wait_for(guard, 20s, [&] { return script_.mostRunning >= script_.waitForRunning; });
    }
    // Takes the run off the count on each way out, whether it returns, fails or is cancelled. The
    // block above has released the lock by then, so the destructor can take it.
    struct Leave {
      Script& s;
      ~Leave() {
        std::lock_guard guard(s.lock);
        --s.running;
        s.changed.notify_all();
      }
    } leave{script_};

    std::istringstream words(text);
    // Words are split at white space, so punctuation stays with its word: "Hello there, dear
    // friend." gives 4 frames.
    int frames = int(std::distance(std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()));
    SpeechResult result{{}, {}, 24000};
    // Marks the result with its task: task 0 reports 100, task 1 reports 101. A test can thus tell
    // a result passed through unchanged from one the driver timed itself.
    result.timings.fullPipeline = 100 + number_;
    // Stops when asked, counting the stubborn run's stop.
    auto stopIfAsked = [&] {
      // Shared by the frame loop and the lingering wait. A stubborn run is counted once at most,
      // because the throw below ends it. The inner lock is released before the throw, so Leave can
      // lock again.
      if (!stop.stop_requested()) return;
      if (text == script_.stubbornText) {
        std::lock_guard guard(script_.lock);
        ++script_.stubbornStopped;
      }
      throw CancellationError();
    };
    // The word count and maxNewTokens both limit the run, and the smaller one wins.
    for (int f = 0; f < frames && f < options.maxNewTokens; ++f) {
      stopIfAsked();
      // For example, frame 5 of task 2 holds 2.05 throughout. Below 100 frames the fraction stays
      // under 1, so a sample tells both its task and its frame.
      std::vector<float> frame(1920, float(number_) + float(f) / 100);
      // The frame is stored before the callback is asked, so a frame answered with false still
      // belongs to the result. Stopping at the second report leaves two frames.
      result.audio.insert(result.audio.end(), frame.begin(), frame.end());
      result.timings.totalDecodingLoops = f + 1;
      // A fixed cost per frame makes the totals predictable: 43 frames add up to 0.43 s, which the
      // log shows as 10.0 ms a step.
      result.timings.decodingLoop += 0.01;
      // Thrown before the callback, so the failing run has made one frame but reported none.
      if (text == script_.failingText) throw TTSError::generationFailed("chunk broke");
      // Three answers are possible: true and no value both go on, and only false ends the run.
      std::optional<bool> answer;
      // The optional fields are left empty. A single-chunk call must pass them on unset, while a
      // chunked call must fill them in.
      if (callback) answer = callback(SpeechProgress(frame, result.timings, 0.05, {}, {}, {}, {}));
      if (answer == false) break;
    }
    if (text == script_.stubbornText) {
      // Limits the lingering to 20 s. If no stop arrives, the run returns normally and
      // stubbornStopped stays 0, which the tests then notice.
      auto deadline = std::chrono::steady_clock::now() + 20s;
      while (!stop.stop_requested() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
      stopIfAsked();
    }
    // Follows the samples really made: two frames are 3840 samples, or 0.16 s.
    result.timings.inputAudioSeconds = double(result.audio.size()) / 24000;
    return result;
  }

 private:
  // A reference, so the Script must outlive the tasks made from it.
  Script& script_;
  int number_;
};

// The order of the members matters. The driver's initializer calls hooks(), which reads engine and
// hands out lambdas that write to script and cachesBuilt, so all three must exist first. Members
// are destroyed in reverse, so the driver goes before what its hooks use.
struct Fixture {
  std::unique_ptr<Sonorant> engine = generation_test::inertEngine();
  Script script;
  std::vector<std::tuple<std::string, std::string, std::optional<std::string>>> cachesBuilt;
  GenerationDriver driver{hooks()};

  // The engine's hooks, with stand-in tasks and prompt caches.
  GenerationDriver::Hooks hooks() {
    // Starts from the engine's own hooks and replaces two. The others keep working on the engine,
    // so a test can change its tokenizer or model state after the driver is built and see the
    // effect on the next call.
    GenerationDriver::Hooks hooks = engine->driverHooks();
    hooks.createTask = [this] {
      std::lock_guard guard(script.lock);
      return std::make_unique<FakeTask>(script, script.tasksMade++);
    };
    // Notes the request, then stores the new cache in the engine as well as returning it. Later
    // calls can find it there, and tests can compare its address with the prefix a run received.
    hooks.buildPromptCache = [this](const std::string& voice, const std::string& language,
                                    const std::optional<std::string>& instruction) {
      cachesBuilt.emplace_back(voice, language, instruction);
      auto cache = std::make_shared<TTSPromptCache>();
      cache->voice = voice;
      cache->language = language;
      cache->instruction = instruction;
      engine->promptCache = cache;
      return cache;
    };
    return hooks;
  }

  Fixture() {
    // This runs after the driver has been constructed, so the driver has to see the tokenizer and
    // the loaded state through its hooks at call time.
    engine->tokenizer = generation_test::qwenTokenizer();
    engine->setModelState(ferrule::ModelState::loaded);
  }
};

// Three sentences of 24, 22 and 21 tokens (23, 21 and 20 words): no two fit
// in one chunk of 42 tokens.
const std::string kThreeSentences =
    "The quick brown fox jumps over the lazy dog near the quiet river bank today while the old farmer watches "
    "from his porch. A second sentence follows here with enough words to stand on its own as a chunk of this "
    "rather long text. Finally the third sentence closes this little story about the fox and the dog and the "
    "farmer on his porch.";

// FakeTask compares the whole chunk text with this, so it must equal the second sentence of
// kThreeSentences to the letter, without spaces around it. The same holds for the third.
const std::string kSecondSentence =
    "A second sentence follows here with enough words to stand on its own as a chunk of this rather long text.";
const std::string kThirdSentence =
    "Finally the third sentence closes this little story about the fox and the dog and the farmer on his porch.";

// Computes the audio each recorded run should have made, in the order the runs started. It assumes
// that each run got through all its words, so a chunk that was stopped early must be shortened by
// the caller. It reads runs without the lock and is meant for use after generate has returned.
std::vector<std::vector<float>> audioOfRuns(const Script& script) {
  std::vector<std::vector<float>> pieces;
  for (const RunRecord& run : script.runs) {
    std::istringstream words(run.text);
    int frames = int(std::distance(std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()));
    std::vector<float> audio;
    // Must stay the same expression as in FakeTask::run, because the results are compared as exact
    // floats.
    for (int f = 0; f < frames; ++f) audio.insert(audio.end(), 1920, float(run.task) + float(f) / 100);
    pieces.push_back(audio);
  }
  return pieces;
}

TEST(Driver, OneChunkIsOneRunOfTheFirstTask) {
  Fixture fx;
  std::vector<SpeechProgress> reports;
  SpeechResult result = fx.driver.generate("Hello there, dear friend.", std::nullopt, std::nullopt, {},
                                           [&](const SpeechProgress& p) {
                                             reports.push_back(p);
                                             return std::optional<bool>();
                                           });
  ASSERT_EQ(fx.script.runs.size(), 1u);
  // With a single chunk, the task that was asked for its defaults also does the run, so no second
  // task is made.
  EXPECT_EQ(fx.script.runs[0].task, 0);
  EXPECT_EQ(fx.script.runs[0].voice, "ryan");
  EXPECT_EQ(fx.script.runs[0].language, "english");
  // Four words give four frames.
  EXPECT_EQ(result.audio.size(), 4u * 1920);
  EXPECT_EQ(result.timings.fullPipeline, 100);  // the run's own result, unchanged
  ASSERT_EQ(reports.size(), 4u);
  for (const auto& p : reports) {
    EXPECT_FALSE(p.chunkIndex || p.totalChunks || p.stepsCompleted || p.totalSteps);
    EXPECT_EQ(p.stepTime, 0.05);
  }
  // The prompt cache was built for the task's defaults and handed to the run.
  ASSERT_EQ(fx.cachesBuilt.size(), 1u);
  EXPECT_EQ(fx.cachesBuilt[0], std::make_tuple(std::string("ryan"), std::string("english"),
                                               std::optional<std::string>()));
  EXPECT_EQ(fx.script.runs[0].prefix, fx.engine->promptCache.get());
}

TEST(Driver, AMatchingPromptCacheIsUsedAndAnotherIsReplaced) {
  Fixture fx;
  // This pointer keeps the first cache alive to the end of the test. Its address cannot be reused
  // by the replacement, so the comparison of pointers below means something.
  auto cache = std::make_shared<TTSPromptCache>();
  cache->voice = "serena";
  cache->language = "chinese";
  cache->instruction = "Softly.";
  fx.engine->promptCache = cache;
  GenerationOptions options;
  options.instruction = "Softly.";
  fx.driver.generate("Ni hao.", "serena", "chinese", options);
  EXPECT_TRUE(fx.cachesBuilt.empty());
  EXPECT_EQ(fx.script.runs.back().prefix, cache.get());

  // Voice and language still match. Dropping the instruction alone is enough to have a new cache
  // built.
  options.instruction = std::nullopt;
  fx.driver.generate("Ni hao.", "serena", "chinese", options);
  ASSERT_EQ(fx.cachesBuilt.size(), 1u);
  EXPECT_EQ(std::get<0>(fx.cachesBuilt[0]), "serena");
  EXPECT_NE(fx.engine->promptCache, cache);
  EXPECT_EQ(fx.script.runs.back().prefix, fx.engine->promptCache.get());
}

TEST(Driver, SequentialChunksReportChunkProgressAndJoinWithACrossfade) {
  Fixture fx;
  testing_support::LogCapture log;
  std::vector<SpeechProgress> reports;
  GenerationOptions options;
  // The step total is chunks times this limit: 3 * 100 = 300, whatever number of frames the chunks
  // really make.
  options.maxNewTokens = 100;
  SpeechResult result = fx.driver.generate(kThreeSentences, "aiden", "german", options, [&](const SpeechProgress& p) {
    reports.push_back(p);
    // Stopping the first chunk after two frames stops only that chunk.
    return std::optional<bool>(!(p.chunkIndex == 0 && p.stepsCompleted == 2));
  });

  ASSERT_EQ(fx.script.runs.size(), 3u);
  // Task 0 is made first and only read; each chunk gets a new task.
  EXPECT_EQ(fx.script.runs[0].task, 1);
  EXPECT_EQ(fx.script.runs[2].task, 3);
  for (const RunRecord& run : fx.script.runs) {
    EXPECT_EQ(run.voice, "aiden");
    EXPECT_EQ(run.language, "german");
    EXPECT_EQ(run.prefix, fx.engine->promptCache.get());
  }

  // The first sentence has 23 words, but the callback stops it after two.
  std::vector<int> words = {2, 21, 20};  // frames each chunk made
  ASSERT_EQ(reports.size(), size_t(words[0] + words[1] + words[2]));
  int64_t expectedSteps = 0;
  size_t r = 0;
  for (int chunk = 0; chunk < 3; ++chunk) {
    for (int f = 1; f <= words[chunk]; ++f, ++r) {
      EXPECT_EQ(reports[r].chunkIndex, chunk);
      EXPECT_EQ(reports[r].totalChunks, 3);
      // The count runs on across chunks by frames really made: the second chunk starts at 3, after
      // the two of the stopped chunk, and the third at 24.
      EXPECT_EQ(reports[r].stepsCompleted, expectedSteps + f);
      EXPECT_EQ(reports[r].totalSteps, 300);
      EXPECT_EQ(reports[r].audio.size(), 1920u);
    }
    expectedSteps += words[chunk];
  }

  // Each of the two joins overlaps 2400 samples: 82560 - 4800 = 77760 samples, the 3.24 s in the
  // log below.
  EXPECT_EQ(result.audio.size(), size_t(43 * 1920 - 2 * 2400));
  std::vector<std::vector<float>> expectedPieces = audioOfRuns(fx.script);
  // audioOfRuns assumes a full run, so the stopped chunk is cut to its two frames before joining.
  expectedPieces[0].resize(2 * 1920);
  EXPECT_EQ(result.audio, AudioOutput::crossfade(expectedPieces, 2400));
  EXPECT_EQ(result.timings.totalDecodingLoops, 43);
  EXPECT_NEAR(result.timings.decodingLoop, 0.43, 1e-9);
  EXPECT_NEAR(result.timings.inputAudioSeconds, double(result.audio.size()) / 24000, 1e-12);
  // The chunks' own values are 101 to 103, so a result below 100 cannot have been copied from one
  // of them or summed.
  EXPECT_LT(result.timings.fullPipeline, 100);  // measured by the driver, not a chunk's

  EXPECT_TRUE(log.contains("Chunked TTS: 3 chunks, concurrency=1"));
  // The log numbers chunks from 1 while the reports count from 0, and it shows the first 60
  // characters of the text.
  EXPECT_TRUE(log.contains("  Chunk 1: \"The quick brown fox jumps over the lazy dog near the quiet r...\" (120 chars)"));
  EXPECT_TRUE(log.contains("  Generating chunk 2/3..."));
  EXPECT_TRUE(log.contains("  Chunk 1 done: 0.16s audio (2 steps)"));
  EXPECT_TRUE(log.contains("Chunked TTS: 3 chunks, 43 steps, 10.0ms avg/step, 3.24s audio"));
}

TEST(Driver, ConcurrentChunksRunAtOnceAndDeliverInOrder) {
  Fixture fx;
  fx.script.waitForRunning = 3;  // all three must be running together to get on
  std::vector<SpeechProgress> reports;
  GenerationOptions options;
  // Zero sets no limit: all chunks start together. With a smaller group, the runs would wait out
  // their 20 s and mostRunning would stay below 3.
  options.concurrentWorkerCount = 0;
  SpeechResult result = fx.driver.generate(kThreeSentences, std::nullopt, std::nullopt, options,
                                           [&](const SpeechProgress& p) {
                                             reports.push_back(p);
                                             // Per-frame reports carry no audio and so get true.
                                             // The first false goes to the first chunk's delivery.
                                             return std::optional<bool>(!(p.audio.size() > 0 && p.chunkIndex == 0));
                                           });
  EXPECT_EQ(fx.script.mostRunning, 3);
  // 64 per-frame reports (counter 1...64, no chunk fields), then the first
  // chunk's audio, whose answer false ends the deliveries.
  ASSERT_EQ(reports.size(), 64u + 1);
  // One counter serves all three chunks, which make 23 + 21 + 20 = 64 frames. Which chunk a report
  // came from is not said.
  for (int i = 0; i < 64; ++i) {
    EXPECT_TRUE(reports[i].audio.empty());
    EXPECT_EQ(reports[i].stepsCompleted, i + 1);
    EXPECT_EQ(reports[i].totalChunks, 3);
    EXPECT_EQ(reports[i].totalSteps, 3 * 245);
    EXPECT_FALSE(reports[i].chunkIndex || reports[i].stepTime);
  }
  const SpeechProgress& first = reports.back();
  EXPECT_EQ(first.chunkIndex, 0);
  EXPECT_EQ(first.stepTime, 0.0);
  EXPECT_EQ(first.audio.size(), 23u * 1920);
  // The first delivery already carries the steps of all chunks, so deliveries begin after the
  // whole group has finished.
  EXPECT_EQ(first.timings.totalDecodingLoops, 64);

  // The result holds every chunk, in text order whatever the finishing order.
  std::vector<std::vector<float>> pieces(3);
  for (const RunRecord& run : fx.script.runs) {
    // Runs were recorded in starting order, which may vary, so each is placed by how its text
    // begins; rfind from position 0 tests for a prefix.
    size_t index = run.text.rfind("The quick", 0) == 0 ? 0 : run.text.rfind("A second", 0) == 0 ? 1 : 2;
    Script one;
    one.runs.push_back(run);
    pieces[index] = audioOfRuns(one)[0];
  }
  EXPECT_EQ(result.audio, AudioOutput::crossfade(pieces, 2400));
}

TEST(Driver, BatchesRunAtMostTheirSizeAtOnce) {
  Fixture fx;
  GenerationOptions options;
  options.concurrentWorkerCount = 2;
  fx.driver.generate(kThreeSentences, std::nullopt, std::nullopt, options);
  EXPECT_EQ(fx.script.runs.size(), 3u);
  // An upper limit only, since nothing here makes the two runs of the first batch overlap.
  EXPECT_LE(fx.script.mostRunning, 2);
  // Task 0 is the one generate reads; the batches' tasks follow in chunk order.
  std::set<int> numbers;
  // A set, because runs of one batch may start in either order.
  for (const RunRecord& run : fx.script.runs) numbers.insert(run.task);
  EXPECT_EQ(numbers, (std::set<int>{1, 2, 3}));
}

TEST(Driver, AFailingConcurrentChunkStopsItsGroupAndFailsTheCall) {
  Fixture fx;
  // The second chunk ends early only if it is stopped, so its count proves that the third chunk's
  // failure reached it.
  fx.script.stubbornText = kSecondSentence;
  fx.script.failingText = kThirdSentence;
  GenerationOptions options;
  options.concurrentWorkerCount = 0;
  try {
    fx.driver.generate(kThreeSentences, std::nullopt, std::nullopt, options);
    FAIL() << "no error";
  } catch (const TTSError& error) {
    // The first failure must come out, not the CancellationError that the stopped chunk throws
    // because of it.
    EXPECT_STREQ(error.what(), "Generation failed: chunk broke");
  }
  EXPECT_EQ(fx.script.stubbornStopped, 1);
  EXPECT_EQ(fx.script.running, 0);  // every child was awaited
}

TEST(Driver, CancellationAndMissingPieces) {
  {
    Fixture fx;
    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(fx.driver.generate("Hello.", std::nullopt, std::nullopt, {}, {}, stop.get_token()),
                 CancellationError);
    // The stop is checked before the first task is made, even the one read for defaults.
    EXPECT_EQ(fx.script.tasksMade, 0);
  }
  {
    // The caller's stop reaches concurrent chunks.
    Fixture fx;
    // Keeps the call busy until the stop comes; otherwise the short runs could finish first.
    fx.script.stubbornText = kSecondSentence;
    std::stop_source stop;
    GenerationOptions options;
    options.concurrentWorkerCount = 0;
    // Waits until all three runs have started, so the stop really meets running chunks. The thread
    // is declared after the fixture and the stop source, so it is joined before they are
    // destroyed.
    std::jthread stopper([&] {
      std::unique_lock guard(fx.script.lock);
      fx.script.changed.wait_for(guard, 20s, [&] { return fx.script.runs.size() == 3; });
      // Released first, because a stubborn run needs this lock to count its stop.
      guard.unlock();
      stop.request_stop();
    });
    EXPECT_THROW(fx.driver.generate(kThreeSentences, std::nullopt, std::nullopt, options, {}, stop.get_token()),
                 CancellationError);
    EXPECT_EQ(fx.script.stubbornStopped, 1);
  }
  {
    Fixture fx;
    fx.engine->tokenizer.reset();
    try {
      fx.driver.generate(kThreeSentences, std::nullopt, std::nullopt, {});
      FAIL() << "no error";
    } catch (const TTSError& error) {
      EXPECT_STREQ(error.what(),
                   "Tokenizer unavailable: Tokenizer is not loaded. Call loadModels() before generating speech.");
    }
    // The missing tokenizer is noticed while the text is being split, before any chunk runs.
    EXPECT_TRUE(fx.script.runs.empty());
  }
  {
    // Not loaded: the models are loaded first, and that failure is the call's.
    Fixture fx;
    fx.engine->setModelState(ferrule::ModelState::unloaded);
    try {
      fx.driver.generate("Hello.", std::nullopt, std::nullopt, {});
      FAIL() << "no error";
    } catch (const TTSError& error) {
      EXPECT_STREQ(error.what(), "Model directory not found: <nil>");
    }
  }
}

TEST(Driver, WithoutChunkingTheWholeTextIsOneRun) {
  Fixture fx;
  GenerationOptions options;
  options.chunkingStrategy = TextChunkingStrategy::none;
  fx.driver.generate(kThreeSentences, std::nullopt, std::nullopt, options);
  ASSERT_EQ(fx.script.runs.size(), 1u);
  // The text arrives whole and unchanged, although it is longer than one chunk may be.
  EXPECT_EQ(fx.script.runs[0].text, kThreeSentences);
}

TEST(Driver, PlayPlaysWhatItGeneratesAndSetsTheAutomaticBuffer) {
  ::setenv("TARNWELL_AUDIO_DEVICE", "virtual", 1);
  struct Case {
    PlaybackStrategy strategy;
    bool logsBuffer;
  } cases[] = {{PlaybackStrategy::automatic(), true},
               {PlaybackStrategy::stream(), false},
               {PlaybackStrategy::buffered(0.1), false},
               {PlaybackStrategy::generateFirst(), false}};
  for (const auto& c : cases) {
    // A new fixture for each strategy, so the task count, the log and the scheduled duration start
    // from nothing.
    Fixture fx;
    testing_support::LogCapture log;
    int reports = 0;
    SpeechResult result = playWhileGenerating(fx.driver, fx.engine->audioOutput(), "One two three.", std::nullopt,
                                              std::nullopt, {}, c.strategy, [&](const SpeechProgress&) {
                                                ++reports;
                                                return std::optional<bool>();
                                              });
    EXPECT_EQ(result.audio.size(), 3u * 1920);
    EXPECT_EQ(reports, 3);
    // Three frames of 0.08 s: what is scheduled for playback matches what was generated, whichever
    // strategy is used.
    EXPECT_NEAR(fx.engine->audioOutput().scheduledAudioDuration(), 0.24, 1e-9);
    // The probe task and the generating task.
    EXPECT_EQ(fx.script.tasksMade, 2);
    // A step of 50 ms makes 80 ms of audio: faster than real time, so the
    // minimum buffer.
    EXPECT_EQ(log.contains("Playback: step 50.0ms (1.60x real-time) -> buffer 0.08s"), c.logsBuffer);
  }
}

}  // namespace
