// The engine adapter against a local model hub, with the loaded engine played
// by the test: download on first use, one load per process, repair, retries,
// voices, WAV paths and progress.
#include <sndfile.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "speech/components/TTSError.h"
#include "speech/runtime/RuntimeError.h"
#include "speech/server/Engine.h"
#include "tests/speech/hub/LocalHub.h"
#include "tests/speech/server/ServerTestSupport.h"

namespace {

using namespace speech;
using server_test::TempFolder;
using testing_support::LocalHub;
namespace fs = std::filesystem;

const std::string kRepo = "ferrulelabs/sonorant-coreml";
const std::string kDownloading = "model indiriliyor ferrulelabs/sonorant-coreml 12hz-0.6b-customvoice";

// Speaks `samples` samples, reporting `reports` on the way.
class FakeLoaded : public LoadedEngine {
 public:
  size_t samples = 48000;
  std::vector<SpeechProgress> reports;
  std::vector<std::pair<std::string, std::string>> spoken;  // (text, voice)

  SpeechResult generate(const std::string& text, const std::string& voice,
                        const std::function<bool(const SpeechProgress&)>& callback) override {
    spoken.emplace_back(text, voice);
    for (const SpeechProgress& report : reports) EXPECT_TRUE(callback(report));
    SpeechResult result;
    for (size_t i = 0; i < samples; ++i) result.audio.push_back(float(i % 100) / 100.0f);
    return result;
  }
};

SpeechProgress report(std::optional<int64_t> chunkIndex, std::optional<int64_t> totalChunks,
                      std::optional<int64_t> stepsCompleted, std::optional<int64_t> totalSteps) {
  return SpeechProgress({}, {}, std::nullopt, chunkIndex, totalChunks, stepsCompleted, totalSteps);
}

class EngineTest : public ::testing::Test {
 protected:
  EngineTest() : folders(root / "home") {
    SonorantConfig defaults;
    for (const std::string& pattern : defaults.downloadPatterns()) {
      std::string folder = pattern.substr(0, pattern.size() - 3);  // drop "/**"
      base::replaceFile(root / ("hub/" + kRepo + "/" + folder + "/Model.mlmodelc/model.json"), "{}");
      base::replaceFile(root / ("hub/" + kRepo + "/" + folder + "/Model.mlmodelc/weight.bin"), std::string(100, 'w'));
    }
    hub = std::make_unique<LocalHub>(root / "hub");
    ::setenv("HF_ENDPOINT", hub->endpoint().c_str(), 1);
    ::unsetenv("HF_TOKEN");
  }
  ~EngineTest() override { ::unsetenv("HF_ENDPOINT"); }

  // A load failure of the engine object: its text, and whether the runtime
  // marked it as a damaged model folder.
  struct OpenFailure {
    std::string text;
    bool damaged = false;
  };

  // An adapter whose opener fails with the next of `openFailures` while any
  // are left, and otherwise hands out `loaded`.
  std::unique_ptr<Engine> engine(std::optional<std::string> localModels = std::nullopt) {
    return std::make_unique<Engine>(
        folders, [this](const std::string& message) { logs.push_back(message); },
        [this](std::shared_ptr<SonorantConfig> config) -> std::shared_ptr<LoadedEngine> {
          configs.push_back(config);
          if (!openFailures.empty()) {
            OpenFailure failure = openFailures.front();
            openFailures.erase(openFailures.begin());
            if (failure.damaged) throw runtime::RuntimeError::damagedModel(failure.text);
            throw Error(failure.text);
          }
          return loaded;
        },
        localModels);
  }

  base::Json speak(Engine& engine, const Request& request, const std::string& id = "abc") {
    return engine.speak(request, id, [this](double fraction) {
      std::lock_guard lock(progressMutex);
      progress.push_back(fraction);
    });
  }

  size_t fileDownloads() const {
    size_t count = 0;
    for (const auto& request : hub->requests()) count += request.target.find("/resolve/") != std::string::npos;
    return count;
  }
  std::string family() const { return folders.repositoryCopy() + "/qwen3_tts"; }

  TempFolder root;
  ServerFolders folders;
  std::unique_ptr<LocalHub> hub;
  std::shared_ptr<FakeLoaded> loaded = std::make_shared<FakeLoaded>();
  std::vector<OpenFailure> openFailures;
  std::vector<std::shared_ptr<SonorantConfig>> configs;
  std::vector<std::string> logs;
  std::mutex progressMutex;
  std::vector<double> progress;
};

TEST_F(EngineTest, FirstRequestDownloadsAndLoadsLaterOnesReuseTheEngine) {
  auto adapter = engine();
  EXPECT_FALSE(modelOnDisk(folders));
  base::Json answer = speak(*adapter, {.text = "Merhaba."});
  EXPECT_EQ(answer, (base::Json{{"wav", folders.audio + "/abc.wav"},
                                {"sampleRate", 24000},
                                {"durationSeconds", 2.0},
                                {"voice", "serena"}}));
  EXPECT_EQ(logs, std::vector<std::string>{kDownloading});
  EXPECT_TRUE(modelOnDisk(folders));
  EXPECT_EQ(fileDownloads(), 12u);  // two files of each of the six components
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 1.0);  // the download fraction ends complete

  // The configuration the engine object is made from.
  ASSERT_EQ(configs.size(), 1u);
  const SonorantConfig& config = *configs[0];
  EXPECT_EQ(config.modelFolder, folders.repositoryCopy());
  EXPECT_EQ(config.downloadBase, folders.models);
  EXPECT_EQ(config.modelRepo, kRepo);
  EXPECT_EQ(config.model, TTSModelVariant::qwen3TTS_0_6b);
  EXPECT_EQ(config.versionDir, "12hz-0.6b-customvoice");
  EXPECT_EQ(config.modelEndpoint, hub->endpoint());
  EXPECT_EQ(config.computeOptions.embedderComputeUnits, ComputeUnits::cpuOnly);
  EXPECT_EQ(config.computeOptions.codeDecoderComputeUnits, ComputeUnits::cpuAndNeuralEngine);
  EXPECT_EQ(config.computeOptions.speechDecoderComputeUnits, ComputeUnits::cpuAndNeuralEngine);
  EXPECT_FALSE(config.verbose);
  EXPECT_EQ(config.logLevel, ferrule::LogLevel::none);
  EXPECT_FALSE(config.download);
  EXPECT_EQ(config.load, false);
  EXPECT_FALSE(config.seed.has_value());

  // Later requests: no hub request, no second engine, no log line.
  hub->clearRequests();
  progress.clear();
  answer = speak(*adapter, {.text = "İkinci.", .voice = "ryan"}, "second");
  EXPECT_EQ(answer["voice"], "ryan");
  EXPECT_TRUE(hub->requests().empty());
  EXPECT_EQ(configs.size(), 1u);
  EXPECT_EQ(logs.size(), 1u);
  EXPECT_TRUE(progress.empty());  // one chunk: no synthesis progress either
  EXPECT_EQ(loaded->spoken, (std::vector<std::pair<std::string, std::string>>{{"Merhaba.", "serena"},
                                                                                {"İkinci.", "ryan"}}));

  // A model copy found complete by a new process is opened without download.
  auto later = engine();
  speak(*later, {.text = "x"});
  EXPECT_TRUE(hub->requests().empty());
  EXPECT_EQ(logs.size(), 1u);
}

TEST_F(EngineTest, AMissingComponentFolderMeansDownloading) {
  speak(*engine(), {.text = "x"});
  for (std::string_view part : PARTS) {
    const std::string version = family() + "/" + std::string(part) + "/12hz-0.6b-customvoice";
    fs::rename(version, version + ".away");
    EXPECT_FALSE(modelOnDisk(folders)) << part;
    fs::rename(version + ".away", version);
    EXPECT_TRUE(modelOnDisk(folders));
  }
  fs::remove_all(family() + "/speech_decoder/12hz-0.6b-customvoice");
  logs.clear();
  hub->clearRequests();
  speak(*engine(), {.text = "x"});
  EXPECT_EQ(logs, std::vector<std::string>{kDownloading});
  EXPECT_EQ(fileDownloads(), 2u);  // only what was missing
  EXPECT_TRUE(modelOnDisk(folders));
}

TEST_F(EngineTest, ADamagedCopyIsDownloadedAgainOnce) {
  speak(*engine(), {.text = "x"});
  base::replaceFile(family() + "/stray.bin", "left from the damaged copy");
  hub->clearRequests();
  logs.clear();
  const std::string damage = "Could not load " + family() + "/code_decoder/x/weight.bin: the file is truncated";
  openFailures = {{damage, true}};
  auto adapter = engine();
  base::Json answer = speak(*adapter, {.text = "x"});
  EXPECT_EQ(answer["durationSeconds"], 2.0);
  EXPECT_EQ(logs, (std::vector<std::string>{"model önbelleği bozuk, yeniden indiriliyor: " + damage, kDownloading}));
  EXPECT_EQ(fileDownloads(), 12u);
  EXPECT_FALSE(base::fileExists(family() + "/stray.bin"));
  EXPECT_EQ(configs.size(), 3u);  // the first process's open, the failed one, the repaired one
}

// A local model folder is loaded as it is, with its own tokenizer: nothing
// is downloaded, even when it fails to load as damaged.
TEST_F(EngineTest, ALocalModelFolderIsNeverDownloadedNorRepaired) {
  const std::string local = root / "converted";
  ASSERT_TRUE(base::makeFolders(local, 0755, nullptr));
  ASSERT_TRUE(base::replaceFile(local + "/tokenizer.json", "{}"));
  base::Json answer = speak(*engine(local), {.text = "x"});
  EXPECT_EQ(answer["durationSeconds"], 2.0);
  ASSERT_EQ(configs.size(), 1u);
  EXPECT_EQ(configs[0]->modelFolder, local);
  EXPECT_EQ(configs[0]->tokenizerFolder, local);
  EXPECT_FALSE(configs[0]->download);

  const std::string damage = "Could not load " + local + "/qwen3_tts/code_decoder/x/weight.bin: the file is truncated";
  openFailures = {{damage, true}};
  try {
    speak(*engine(local), {.text = "x"});
    ADD_FAILURE() << "spoke with a damaged local folder";
  } catch (const std::exception& error) {
    EXPECT_EQ(std::string(error.what()), damage);
  }
  EXPECT_TRUE(logs.empty());
  EXPECT_EQ(fileDownloads(), 0u);
  EXPECT_FALSE(modelOnDisk(folders));
}

// A folder without its tokenizer is refused with a message naming the folder
// and the file, before anything is loaded (it would otherwise be taken for a
// hub repository id).
TEST_F(EngineTest, ALocalModelFolderWithoutItsTokenizerIsRefusedByName) {
  const std::string local = root / "no-tokenizer";
  ASSERT_TRUE(base::makeFolders(local, 0755, nullptr));
  try {
    speak(*engine(local), {.text = "x"});
    ADD_FAILURE() << "spoke without a tokenizer";
  } catch (const std::exception& error) {
    EXPECT_NE(std::string(error.what()).find(local + " has no tokenizer.json"), std::string::npos) << error.what();
  }
  EXPECT_TRUE(configs.empty());
  EXPECT_EQ(fileDownloads(), 0u);
}

TEST_F(EngineTest, RepairIsTriedOnlyOnceAndTheNextRequestStartsOver) {
  openFailures = {{"Error parsing MIL program", true}, {"Could not open the model folder", true}};
  auto adapter = engine();
  try {
    speak(*adapter, {.text = "x"});
    ADD_FAILURE() << "spoke with a damaged copy";
  } catch (const std::exception& error) {
    EXPECT_EQ(std::string(error.what()), "Could not open the model folder");
  }
  EXPECT_EQ(logs, (std::vector<std::string>{
                      kDownloading, "model önbelleği bozuk, yeniden indiriliyor: Error parsing MIL program",
                      kDownloading}));
  EXPECT_EQ(configs.size(), 2u);

  // Nothing broken is kept: the next request opens again (the copy is on disk).
  logs.clear();
  EXPECT_EQ(speak(*adapter, {.text = "x"})["voice"], "serena");
  EXPECT_TRUE(logs.empty());
  EXPECT_EQ(configs.size(), 3u);
}

TEST_F(EngineTest, OtherLoadFailuresPassUnrepaired) {
  // The repair follows the error's mark, not its words: a failure that only
  // mentions a weight file is not a damaged copy.
  const std::string failures[] = {"Invalid Sonorant configuration: No .mlmodelc found at " + family(),
                                  "Could not open the audio device while loading weight.bin"};
  for (const std::string& failure : failures) {
    openFailures = {{failure, false}};
    configs.clear();
    auto adapter = engine();
    EXPECT_THROW(
        {
          try {
            speak(*adapter, {.text = "x"});
          } catch (const std::exception& error) {
            EXPECT_EQ(std::string(error.what()), failure);
            throw;
          }
        },
        std::runtime_error);
    EXPECT_EQ(configs.size(), 1u);
    speak(*adapter, {.text = "x"});
    EXPECT_EQ(configs.size(), 2u);
  }
  EXPECT_EQ(logs, std::vector<std::string>{kDownloading});  // the first round's download, and no repair
}

TEST_F(EngineTest, AFailedDownloadIsAFaultAndTriedAgain) {
  hub->fail("/api/models/", LocalHub::Failure::serverError, 1);
  auto adapter = engine();
  try {
    speak(*adapter, {.text = "x"});
    ADD_FAILURE() << "spoke without models";
  } catch (const TTSError& error) {
    EXPECT_EQ(std::string(error.what()).rfind("Generation failed: Failed to download models from " + kRepo +
                                                  ". Check that the repo exists and you have access. Error: ",
                                              0),
              0u)
        << error.what();
  }
  EXPECT_TRUE(configs.empty());
  EXPECT_EQ(speak(*adapter, {.text = "x"})["sampleRate"], 24000);
  EXPECT_EQ(logs, (std::vector<std::string>{kDownloading, kDownloading}));
}

TEST_F(EngineTest, SynthesisProgress) {
  speak(*engine(), {.text = "x"});  // download first, outside the measurement
  progress.clear();
  loaded->reports = {report(std::nullopt, std::nullopt, 3, 245),  // one chunk: no fraction
                     report(0, 0, 1, 10),                         // no chunks: none
                     report(0, 2, 0, 490),  report(0, 2, 245, 490), report(1, 2, 490, 490),
                     report(std::nullopt, 4, std::nullopt, 10),   // chunk index and steps absent: 0
                     report(2, 4, 1, 0)};                         // total steps count as at least 1
  speak(*engine(), {.text = "x"});
  EXPECT_EQ(progress, (std::vector<double>{0.0, 0.25, 1.0, 0.0, 0.75}));

  const std::pair<SpeechProgress, std::optional<double>> cases[] = {
      {report(1, 3, 100, 400), (1 + 0.25) / 3},
      {report(std::nullopt, -1, 1, 1), std::nullopt},
  };
  for (const auto& [progressReport, fraction] : cases) EXPECT_EQ(synthesisFraction(progressReport), fraction);
}

TEST_F(EngineTest, WavPaths) {
  const std::string here = fs::current_path().string();
  fs::current_path(root.path());
  struct Case {
    std::optional<std::string> out;
    std::string wav;
  };
  const Case cases[] = {
      {std::nullopt, folders.audio + "/abc.wav"},
      {"song.mp3", folders.audio + "/abc.wav"},
      {"upper.WAV", folders.audio + "/abc.wav"},  // the extension is case-sensitive
      {"", folders.audio + "/abc.wav"},
      {root / "new/deeper/out.wav", root / "new/deeper/out.wav"},  // its folder is made
      {"relative/./x.wav", root / "relative/x.wav"},                // from the working folder
      // The system would see the path end at the NUL, and overwrite "victim".
      {root / "victim" + std::string(1, '\0') + ".wav", folders.audio + "/abc.wav"},
  };
  root.write("victim", "keep");
  auto adapter = engine();
  for (const Case& c : cases) {
    base::Json answer = speak(*adapter, {.text = "x", .out = c.out});
    EXPECT_EQ(answer["wav"], c.wav) << c.out.value_or("(none)");
    EXPECT_TRUE(base::fileExists(c.wav)) << c.wav;
  }
  fs::current_path(here);
  EXPECT_EQ(base::readFile(root / "victim"), "keep");

  // The file itself: 32-bit float, one channel, every sample as spoken.
  SF_INFO info{};
  SNDFILE* file = sf_open((root / "new/deeper/out.wav").c_str(), SFM_READ, &info);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(info.samplerate, 24000);
  EXPECT_EQ(info.channels, 1);
  EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
  EXPECT_EQ(info.frames, 48000);
  std::vector<float> samples(48000);
  EXPECT_EQ(sf_readf_float(file, samples.data(), 48000), 48000);
  sf_close(file);
  EXPECT_EQ(samples[99], 0.99f);
  EXPECT_EQ(samples[47999], 0.99f);
  EXPECT_TRUE(server_test::namesIn(root / "new/deeper") == std::vector<std::string>{"out.wav"});
}

TEST_F(EngineTest, WavFailures) {
  auto adapter = engine();
  speak(*adapter, {.text = "x"});
  base::replaceFile(root / "plain.txt", "a file");
  base::makeFolders(folders.answers);
  struct Case {
    size_t samples;
    std::string out;
    std::string fault;
  };
  const Case cases[] = {
      {0, "", "qwen: boş ses"},
      {480, root / "plain.txt/x.wav", root / "plain.txt: Not a directory"},
      {480, folders.answers + "/abc.json.partial/x.wav",
       "The out path " + folders.answers + "/abc.json.partial/x.wav leads into a file the server is writing"},
      {480, folders.models + "/models/.incomplete/x.wav",
       "The out path " + folders.models + "/models/.incomplete/x.wav leads into a file the server is writing"},
  };
  for (const Case& c : cases) {
    loaded->samples = c.samples;
    try {
      speak(*adapter, {.text = "x", .out = c.out});
      ADD_FAILURE() << c.out;
    } catch (const std::exception& error) {
      EXPECT_EQ(std::string(error.what()), c.fault);
    }
  }
  EXPECT_FALSE(base::fileExists(folders.answers + "/abc.json.partial"));
}

}  // namespace
