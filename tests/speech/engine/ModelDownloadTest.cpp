/*
 * Exercises the path from model names to loaded models: state texts, derived paths and patterns,
 * local look-up, download from a local hub, and the state machine that runs download, prewarm,
 * load and unload. The download tests work on real files in a temporary folder and read the hub's
 * request list to tell a cache hit from a network fetch. The manager tests replace the loader with
 * a counting fake, so no file or hub is involved there. The last two tests hold a load open on one
 * thread while a second caller arrives, to check that both share one outcome.
 */
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/Files.h"
#include "speech/components/TTSError.h"
#include "speech/engine/ModelManager.h"
#include "speech/engine/Sonorant.h"
#include "speech/hub/ModelDownloader.h"
#include "speech/hub/ModelInfo.h"
#include "speech/hub/ModelState.h"
#include "tests/speech/hub/LocalHub.h"
#include "tests/speech/hub/LogCapture.h"
#include "tests/support/TempFolder.h"

namespace {

using ferrule::ModelDownloadConfig;
using ferrule::ModelDownloader;
using ferrule::ModelInfo;
using ferrule::ModelState;
using speech::SonorantConfig;
using testing_support::LocalHub;
using testing_support::LogCapture;
using test_support::TempFolder;

// Serves three roles: folder path below hub/, folder path below base/models/, and part of the
// request targets the tests expect. The slash therefore has to stay a plain path separator.
const std::string kRepo = "ferrulelabs/sonorant-coreml";

// In the table a busy state has an even raw value and the resting state that ends it has the next
// odd one, such as loading 2 and loaded 3. The description texts also turn up inside the manager's
// error messages, for example "Cannot load in state: Specializing".
TEST(ModelState, Texts) {
  struct Case {
    ModelState state;
    int raw;
    const char* description;
    bool busy;
  };
  const Case cases[] = {
      {ModelState::unloading, 0, "Unloading", true},     {ModelState::unloaded, 1, "Unloaded", false},
      {ModelState::loading, 2, "Loading", true},         {ModelState::loaded, 3, "Loaded", false},
      {ModelState::prewarming, 4, "Specializing", true}, {ModelState::prewarmed, 5, "Specialized", false},
      {ModelState::downloading, 6, "Downloading", true}, {ModelState::downloaded, 7, "Downloaded", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.state.rawValue(), c.raw);
    EXPECT_EQ(c.state.description(), c.description);
    EXPECT_EQ(c.state.isBusy(), c.busy) << c.description;
  }
}

TEST(ModelInfo, DerivedValues) {
  // The three values differ in which optional parts are set, because paths and patterns treat a
  // missing part differently: a path drops it, a pattern puts "*" in its place.
  ModelInfo full{"v1", "W8", "code_decoder", speech::ComputeUnits::cpuOnly};
  ModelInfo bare{std::nullopt, std::nullopt, "code_decoder", speech::ComputeUnits::cpuAndNeuralEngine};
  ModelInfo variantOnly{std::nullopt, "W8", "code_decoder", speech::ComputeUnits::all};
  EXPECT_EQ(full.modelURL("/base"), "/base/code_decoder/v1/W8");
  EXPECT_EQ(bare.modelURL("/base"), "/base/code_decoder");
  EXPECT_EQ(variantOnly.modelURL("/base"), "/base/code_decoder/W8");
  EXPECT_EQ(full.downloadPattern(), "code_decoder/v1/W8/*");
  // Version and variant each become "*", which keeps the pattern as deep as a full one: name,
  // version, variant, then the files. modelURL for the same value is just "/base/code_decoder".
  EXPECT_EQ(bare.downloadPattern(), "code_decoder/*/*/*");
  EXPECT_EQ(full.description(), "code_decoder/v1/W8");
  EXPECT_EQ(variantOnly.description(), "code_decoder/W8");
  EXPECT_EQ(full.debugDescription(), "ModelInfo(name: code_decoder, version: v1, variant: W8, computeUnit: cpuOnly)");
  EXPECT_EQ(bare.debugDescription(),
            "ModelInfo(name: code_decoder, version: nil, variant: nil, computeUnit: cpuAndNeuralEngine)");

  struct Case {
    const char* url;
    std::optional<std::string> base;
  };
  // The base is whatever stands before the model name. Version and variant need not follow it:
  // "/m/code_decoder" has neither, yet gives "/m" for a model that has both.
  const Case cases[] = {
      {"/m/qwen3_tts/code_decoder/v1/W8/X.mlmodelc", "/m/qwen3_tts"},
      {"/m/code_decoder", "/m"},
      {"/code_decoder", std::nullopt},  // fewer than two components
      {"/m/other/x", std::nullopt},
      {"rel/code_decoder/v1", "rel"},
  };
  for (const Case& c : cases) EXPECT_EQ(full.findBaseFolder(c.url), c.base) << c.url;
}

// A repository of six tiny component bundles on a local hub.
class ModelDownloadTest : public ::testing::Test {
 protected:
  // Builds the hub's content from the engine's own default patterns, so the repository holds just
  // what a default download asks for, plus a README that no default pattern covers.
  void SetUp() override {
    SonorantConfig defaults;
    for (const std::string& pattern : defaults.downloadPatterns()) {
      std::string folder = pattern.substr(0, pattern.size() - 3);  // drop "/**"
      root.write("hub/" + kRepo + "/" + folder + "/Model.mlmodelc/model.json", "{}");
      root.write("hub/" + kRepo + "/" + folder + "/Model.mlmodelc/weight.bin", std::string(100, 'w'));
    }
    root.write("hub/" + kRepo + "/README.md", "readme");
    hub = std::make_unique<LocalHub>(root / "hub");
  }

  // Each call makes a new downloader, so what one call leaves for the next is the folder on disk,
  // not state in the object.
  ModelDownloader downloader(const std::string& revision = "main") {
    return ModelDownloader(ModelDownloadConfig{root / "base", kRepo, std::nullopt, std::nullopt, false,
                                               hub->endpoint(), revision});
  }
  // Where a download lands: models/ and the repository name below the download base. It must
  // follow the base folder used in downloader() and config().
  std::string local() { return root / ("base/models/" + kRepo); }

  // Uses the same base folder and endpoint as downloader(), so that files fetched through the
  // engine are found by a downloader made here.
  SonorantConfig config() {
    return SonorantConfig({.downloadBase = root / "base", .modelEndpoint = hub->endpoint()});
  }

  // Declared before the hub and thus destroyed after it: the folder being served outlives the
  // server.
  TempFolder root;
  std::unique_ptr<LocalHub> hub;
};

TEST_F(ModelDownloadTest, CompleteLocalCopyNeedsNoHub) {
  // Fill the local copy through a first download, then drop every request.
  speech::Sonorant::download(config());
  // The first download made requests of its own; without this the check for an empty list would
  // fail.
  hub->clearRequests();
  LogCapture logs(ferrule::LogLevel::debug);
  int progressCalls = 0;
  // Downloading is allowed here (true), so the empty request list shows that the local copy was
  // enough, not that the network was forbidden.
  std::string folder = downloader().resolveRepo(config().downloadPatterns(), std::nullopt, true,
                                                [&](const ferrule::HubProgress&) { ++progressCalls; });
  EXPECT_EQ(folder, local());
  EXPECT_TRUE(hub->requests().empty());
  EXPECT_EQ(progressCalls, 0);
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"[ModelDownloader] All models found in local cache at " + local()});

  // No patterns at all: present as well.
  EXPECT_EQ(downloader().resolveRepo({}, std::nullopt, false), local());
  EXPECT_TRUE(hub->requests().empty());
}

TEST_F(ModelDownloadTest, IncompleteLocalCopyWithDownloadDisabled) {
  speech::Sonorant::download(config());
  // Removes one bundle of six but leaves its W8A16 folder standing. One unmatched pattern must
  // make the whole copy count as incomplete, and a folder without the bundle is no match.
  std::filesystem::remove_all(local() + "/qwen3_tts/speech_decoder/12hz-0.6b-customvoice/W8A16/Model.mlmodelc");
  hub->clearRequests();
  const std::string expected = "No local models found for repo '" + kRepo + "' and download is disabled.";
  try {
    downloader().resolveRepo(config().downloadPatterns(), std::nullopt, false);
    // Reached only when nothing was thrown. FAIL records the failure and returns from the test, so
    // the catch block never sees it.
    FAIL();
  } catch (const ferrule::ModelDownloaderError& error) {
    EXPECT_EQ(std::string(error.what()), expected);
    EXPECT_EQ(error.printedForm(), "modelUnavailable(\"" + expected + "\")");
  }
  // A pattern that starts with "*" is never present locally.
  EXPECT_THROW(downloader().resolveRepo({"*/README.md"}, std::nullopt, false), ferrule::ModelDownloaderError);
  EXPECT_THROW(downloader().resolveRepo({"**"}, std::nullopt, false), ferrule::ModelDownloaderError);
  EXPECT_TRUE(hub->requests().empty());

  // With downloading allowed the hole is filled.
  downloader().resolveRepo(config().downloadPatterns(), std::nullopt, true);
  EXPECT_TRUE(base::fileExists(local() + "/qwen3_tts/speech_decoder/12hz-0.6b-customvoice/W8A16/Model.mlmodelc/weight.bin"));
}

TEST_F(ModelDownloadTest, EngineDownloadAsksForMainAndLogs) {
  LogCapture logs(ferrule::LogLevel::info);
  std::vector<double> fractions;
  SonorantConfig withExtra = config();
  // A seventh pattern beside the six component ones. The log line below says "7 model(s)" because
  // it counts patterns, and the README is one of them.
  withExtra.downloadAdditionalPatterns = {"README.md"};
  std::string folder = speech::Sonorant::download(
      withExtra, [&](const ferrule::HubProgress& progress) { fractions.push_back(progress.fractionCompleted()); });
  EXPECT_EQ(folder, local());
  EXPECT_EQ(base::readFile(local() + "/README.md"), "readme");
  for (const std::string& directory : config().componentDirectories(local())) EXPECT_TRUE(base::isFolder(directory));
  // The file listing comes first, and it names revision main although config() sets no revision.
  EXPECT_EQ(hub->requests().front().target, "/api/models/" + kRepo + "/tree/main?recursive=true");
  // Has to stop the test here, since back() on an empty vector is undefined.
  ASSERT_FALSE(fractions.empty());
  EXPECT_EQ(fractions.back(), 1.0);
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{"[ModelDownloader] Downloading 7 model(s) from " + kRepo + "...",
                                                    "[ModelDownloader] Download complete: " + local()}));
}

TEST_F(ModelDownloadTest, EngineDownloadWrapsFailures) {
  SonorantConfig other = config();
  // The hub answers 404 for this revision, so the failure occurs at the listing, before a file is
  // asked for. The engine must keep the hub's own text at the end of its message.
  other.downloadRevision = "v2";
  try {
    speech::Sonorant::download(other);
    FAIL();
  } catch (const speech::TTSError& error) {
    EXPECT_EQ(error.kind(), speech::TTSError::Kind::generationFailed);
    EXPECT_EQ(std::string(error.what()),
              "Generation failed: Failed to download models from " + kRepo +
                  ". Check that the repo exists and you have access. Error: HTTP 404 from " + hub->endpoint() +
                  "/api/models/" + kRepo + "/tree/v2?recursive=true: Revision not found");
  }
  EXPECT_EQ(hub->requests().front().target, "/api/models/" + kRepo + "/tree/v2?recursive=true");

  // Now the listing succeeds and a file body breaks off, which covers a failure in the transfer
  // step.
  hub->fail("weight.bin", LocalHub::Failure::cutBody);
  try {
    speech::Sonorant::download(config());
    FAIL();
  } catch (const speech::TTSError& error) {
    // Compares only up to "/resolve/main/": each of the six bundles has a weight.bin, so the test
    // leaves open which one fails first.
    EXPECT_NE(std::string(error.what()).find("Error: Transfer from " + hub->endpoint() + "/" + kRepo + "/resolve/main/"),
              std::string::npos)
        << error.what();
  }
}

TEST_F(ModelDownloadTest, FetchAvailableModels) {
  auto fetch = [&](std::vector<std::string> matching) {
    auto names = speech::Sonorant::fetchAvailableModels(kRepo, matching, root / "base", std::nullopt, hub->endpoint());
    // Sorted so that the checks do not depend on the order in which names are returned.
    std::sort(names.begin(), names.end());
    return names;
  };
  EXPECT_EQ(fetch({"*0.6B"}), std::vector<std::string>{"Qwen3 TTS 0.6B"});
  EXPECT_EQ(fetch({"*"}), std::vector<std::string>{"Qwen3 TTS 0.6B"});  // only 0.6b is in the repository
  EXPECT_EQ(fetch({"*1.7B"}), std::vector<std::string>{});
  // No patterns means no names here, whereas resolveRepo with an empty list counts as satisfied.
  EXPECT_EQ(fetch({}), std::vector<std::string>{});
  // Without any variant's code decoder every variant is offered.
  std::filesystem::remove_all(root / ("hub/" + kRepo + "/qwen3_tts/code_decoder"));
  // Patterns are alternatives: "nothing" matches no name and does not spoil the result of
  // "Qwen3*". The folder was removed after earlier fetches, so an answer remembered from those
  // would fail this check.
  EXPECT_EQ(fetch({"Qwen3*", "nothing"}), (std::vector<std::string>{"Qwen3 TTS 0.6B", "Qwen3 TTS 1.7B"}));
  EXPECT_EQ(hub->requests().front().target, "/api/models/" + kRepo + "/tree/main?recursive=true");
}

TEST_F(ModelDownloadTest, ResolveModel) {
  // The model is named by its folder path inside the repository.
  ModelInfo info{"12hz-0.6b-customvoice", "W8A16", "qwen3_tts/speech_decoder", speech::ComputeUnits::cpuOnly};
  std::vector<ModelState> reported;
  // Shared by the refused call and the downloading call below, so the vector gathers the reports
  // of both.
  auto callback = [&](std::optional<ModelState>, ModelState state) { reported.push_back(state); };
  LogCapture logs(ferrule::LogLevel::debug);

  // Nothing local, downloading disabled.
  try {
    downloader().resolveModel("Model", info, std::nullopt, std::nullopt, false, callback);
    FAIL();
  } catch (const ferrule::ModelDownloaderError& error) {
    EXPECT_STREQ(error.what(), "No model found for Model (download disabled)");
  }
  EXPECT_TRUE(hub->requests().empty());  // the cache look-up is offline

  // Downloaded: only the variant folder of this model.
  std::string url = downloader().resolveModel("Model", info, std::nullopt, std::nullopt, true, callback);
  EXPECT_EQ(url, local() + "/qwen3_tts/speech_decoder/12hz-0.6b-customvoice/W8A16/Model.mlmodelc");
  // The code decoder is in the repository as well; its absence shows that the download was limited
  // to this model's pattern.
  EXPECT_FALSE(base::isFolder(local() + "/qwen3_tts/code_decoder"));
  // One entry for two calls: the refused call reports no state, and the successful one reports
  // downloading but leaves the later states to its caller.
  EXPECT_EQ(reported, std::vector<ModelState>{ModelState::downloading});
  EXPECT_TRUE(logs.contains("[ModelDownloader] Downloaded Model"));

  // Found in the local cache the next time, without the hub.
  hub->clearRequests();
  // Downloading is disabled again, as in the first call, but now the cache holds the bundle and
  // the same path comes back.
  EXPECT_EQ(downloader().resolveModelPath("Model", info, std::nullopt, std::nullopt, false), url);
  EXPECT_TRUE(logs.contains("[ModelDownloader] Found existing Model in cache"));
  EXPECT_TRUE(hub->requests().empty());

  // A model folder that holds the bundle wins.
  root.write("own/Model.mlmodelc/model.json", "{}");
  // The cache still holds a copy from the download above, so this checks precedence and not merely
  // that the folder is searched.
  EXPECT_EQ(downloader().resolveModel("Model", info, root / "own", std::nullopt, false), root / "own/Model.mlmodelc");
  EXPECT_TRUE(logs.contains("[ModelDownloader] Found Model in model folder"));
}

TEST_F(ModelDownloadTest, DownloadModelOffline) {
  ModelInfo info{"12hz-0.6b-customvoice", "W8A16", "speech_decoder", speech::ComputeUnits::cpuOnly};
  try {
    downloader().downloadModel(info, std::nullopt, true);
    FAIL();
  } catch (const speech::Error& error) {
    EXPECT_EQ(std::string(error.what()),
              "No models found matching \"speech_decoder/12hz-0.6b-customvoice/W8A16/*\" in " + kRepo);
  }
  EXPECT_TRUE(hub->requests().empty());
}

// A loader that counts its calls and can be held inside download.
class FakeLoader : public ferrule::ModelLoader {
 public:
  // Empty by default, which makes the manager call download; a set value makes it skip that step.
  std::optional<std::string> folder;
  std::string downloadResult = "/downloaded";
  // Atomic because the concurrency test calls the loader from other threads.
  std::atomic<int> downloads{0}, loads{0}, prewarms{0}, unloads{0};
  // Makes load throw before it counts, so a failed attempt leaves loads and prewarms unchanged.
  bool failLoad = false;
  std::shared_future<void> gate;  // download waits for it when valid
  // A promise can be set only once, so a gated loader allows a single download. A second one would
  // throw std::future_error.
  std::promise<void> entered;

  std::optional<std::string> modelFolder() const override { return folder; }
  std::string download(const ModelDownloader&, const ferrule::DownloadProgressCallback&) override {
    ++downloads;
    // The count is raised before the signal, so a test that has seen entered can rely on the
    // download being counted.
    if (gate.valid()) {
      entered.set_value();
      gate.wait();
    }
    return downloadResult;
  }
  void load(const std::string& path, bool prewarm) override {
    if (failLoad) throw std::runtime_error("broken " + path);
    // The conditional picks one of the two counters itself, not a copy, so the increment lands in
    // the chosen member.
    ++(prewarm ? prewarms : loads);
  }
  void unload() override { ++unloads; }
};

struct ManagerFixture {
  std::shared_ptr<FakeLoader> loader = std::make_shared<FakeLoader>();
  // Needs loader, which is why that member comes first. The hub address is never contacted, as the
  // fake loader ignores the downloader it is given.
  ferrule::ModelManager manager{ModelDownloader("http://hub", kRepo, std::nullopt, "main", false), loader};
  std::vector<std::pair<ModelState, ModelState>> changes;
  ManagerFixture() {
    // Captures this, so a fixture must stay where it was built. Reading *old relies on the manager
    // passing a previous state with each report.
    manager.modelStateCallback = [this](std::optional<ModelState> old, ModelState now) {
      changes.emplace_back(*old, now);
    };
  }
};

TEST(ModelManager, PrewarmLoadUnloadSequence) {
  ManagerFixture f;
  LogCapture logs(ferrule::LogLevel::debug);
  f.manager.prewarmModels();
  f.manager.loadModels();
  f.manager.loadModels();
  f.manager.unloadModels();
  using S = ModelState;
  const std::vector<std::pair<S, S>> expected = {
      {S::unloaded, S::downloading}, {S::downloading, S::downloaded}, {S::downloaded, S::prewarming},
      {S::prewarming, S::prewarmed}, {S::prewarmed, S::loading},      {S::loading, S::loaded},
      {S::loaded, S::unloading},     {S::unloading, S::unloaded},
  };
  // Eight changes from four calls: prewarm gives four because it must download first, the first
  // load gives two, the repeated load none, and unload two.
  EXPECT_EQ(f.changes, expected);
  // The path survives unloading.
  EXPECT_EQ(f.manager.modelPath(), "/downloaded");
  EXPECT_EQ(f.loader->prewarms, 1);
  EXPECT_EQ(f.loader->loads, 1);
  EXPECT_EQ(f.loader->unloads, 1);
  const std::vector<std::string> lines = {
      "[Ferrule.ModelManager] Starting download process...",
      "[Ferrule.ModelManager] Models downloaded to /downloaded",
      "[Ferrule.ModelManager] Models prewarmed successfully",
      "[Ferrule.ModelManager] Models loaded successfully",
      "[Ferrule.ModelManager] Models already loaded, skipping",
  };
  EXPECT_EQ(logs.lines(), lines);
}

TEST(ModelManager, StateRulesAndFailures) {
  {
    ManagerFixture f;  // unload outside loaded/prewarmed does nothing
    f.manager.setModelState(ModelState::downloaded);
    // Setting the state above was itself reported, so that entry has to go before checking that
    // unload reports nothing.
    f.changes.clear();
    f.manager.unloadModels();
    EXPECT_TRUE(f.changes.empty());
    EXPECT_EQ(f.loader->unloads, 0);
    f.manager.setModelState(ModelState::downloaded);  // same state: no report
    EXPECT_TRUE(f.changes.empty());
  }
  {
    ManagerFixture f;  // a model folder skips the download
    f.loader->folder = "/given";
    LogCapture logs(ferrule::LogLevel::debug);
    f.manager.downloadModels();
    // The first call took the given folder and moved to downloaded; this one is stopped by that
    // state, hence two different log lines.
    f.manager.downloadModels();
    EXPECT_EQ(f.loader->downloads, 0);
    EXPECT_EQ(f.manager.modelPath(), "/given");
    EXPECT_TRUE(f.manager.isAvailable());
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                                "[Ferrule.ModelManager] modelFolder is set, skipping download",
                                "[Ferrule.ModelManager] Models already downloaded (state: Downloaded), skipping download"}));
  }
  {
    ManagerFixture f;
    // The forced state makes prewarm skip the download, and the loader offers no folder, so no
    // step has supplied a path.
    f.manager.setModelState(ModelState::downloaded);  // no path anywhere
    try {
      f.manager.prewarmModels();
      FAIL();
    } catch (const ferrule::FerruleError& error) {
      EXPECT_STREQ(error.what(), "No model path available. Call downloadModels() first, or provide modelFolder.");
    }
  }
  {
    ManagerFixture f;
    // Starts from unloaded, so this downloads and loads. Prewarming afterwards is an error, while
    // a repeated load is merely skipped.
    f.manager.loadModels();
    try {
      f.manager.prewarmModels();
      FAIL();
    } catch (const ferrule::FerruleError& error) {
      EXPECT_STREQ(error.what(), "Cannot prewarm in state: Loaded");
    }
    // Forces a busy state without any work running; a load must be refused from there, not queued.
    f.manager.setModelState(ModelState::prewarming);
    try {
      f.manager.loadModels();
      FAIL();
    } catch (const ferrule::FerruleError& error) {
      EXPECT_STREQ(error.what(), "Cannot load in state: Specializing");
    }
  }
  {
    ManagerFixture f;
    f.loader->failLoad = true;
    LogCapture logs(ferrule::LogLevel::error);
    // The loader's exception comes through with its own type. The state falls back to unloaded,
    // not to downloaded, even though the download step had succeeded.
    EXPECT_THROW(f.manager.loadModels(), std::runtime_error);
    EXPECT_EQ(f.manager.modelState(), ModelState::unloaded);
    EXPECT_EQ(logs.lines(), std::vector<std::string>{"[Ferrule.ModelManager] Failed to load models: broken /downloaded"});
  }
}

TEST(ModelManager, ConcurrentEnsureModelsLoadedShareOneSequence) {
  ManagerFixture f;
  std::promise<void> release;
  // Set before any thread starts, because the loader reads the gate without a lock.
  f.loader->gate = release.get_future().share();
  auto entered = f.loader->entered.get_future();
  auto first = std::async(std::launch::async, [&] { f.manager.ensureModelsLoaded(); });
  // Only once the first caller is inside download is it certain that the second one arrives during
  // a running sequence.
  ASSERT_EQ(entered.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto second = std::async(std::launch::async, [&] { f.manager.ensureModelsLoaded(); });
  // Give the second caller the chance to join the running load; either way
  // it must not start another sequence.
  second.wait_for(std::chrono::milliseconds(50));
  release.set_value();
  first.get();
  second.get();
  EXPECT_EQ(f.loader->downloads, 1);
  EXPECT_EQ(f.loader->loads, 1);
  EXPECT_TRUE(f.manager.isLoaded());
  // With the models already loaded, a further call returns without touching the loader.
  f.manager.ensureModelsLoaded();
  EXPECT_EQ(f.loader->loads, 1);
}

TEST(LoadModelsCoordinator, SharesTheOutcomeAndClearsTheRecord) {
  ferrule::LoadModelsCoordinator coordinator;
  std::promise<void> release, entered;
  auto gate = release.get_future().share();
  std::atomic<int> runs{0};
  auto failing = [&] {
    ++runs;
    entered.set_value();
    gate.wait();
    throw std::runtime_error("load failed");
  };
  auto first = std::async(std::launch::async, [&] { coordinator.run(failing); });
  // Waits until the failing job is running, so the in-flight check below does not race with the
  // start of the thread.
  entered.get_future().wait();
  EXPECT_TRUE(coordinator.hasInflightLoad());
  // This job only counts, so runs tells whether the second caller executed its own work or joined
  // the first.
  auto second = std::async(std::launch::async, [&] { coordinator.run([&] { ++runs; }); });
  second.wait_for(std::chrono::milliseconds(50));
  release.set_value();
  // The future carries the exception across threads: the caller that started the load receives it
  // too.
  EXPECT_THROW(first.get(), std::runtime_error);
  try {
    second.get();  // joined the failing load, or ran its own after it
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "load failed");
  }
  // The record must be cleared after a failure as well, or later callers would keep joining a load
  // that has ended.
  EXPECT_FALSE(coordinator.hasInflightLoad());
  coordinator.run([&] { ++runs; });  // a new load after a failure runs again
  // If the second caller joined, runs was 1 and is now 2; if it ran its own job, runs was 2 and is
  // now 3. Both are valid, hence the lower bound.
  EXPECT_GE(runs, 2);
}

}  // namespace
