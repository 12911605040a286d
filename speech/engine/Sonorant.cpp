/*
 * Builds the engine from a config and takes its six models from a folder on disk to loaded.
 * Construction can run the whole path: choose the components, accept a folder or download one,
 * prewarm, load. Each load first resolves a bundle for every component, then either prewarms them
 * one after another or loads them side by side. Components, bundle paths, variants and compute
 * units are matched by index, so their orders must agree. The model state follows these steps and
 * falls back to unloaded when loading fails.
 */
#include "speech/engine/Sonorant.h"

#include <sys/stat.h>

#include <array>
#include <exception>
#include <future>

#include "base/Clock.h"
#include "base/Files.h"
#include "speech/components/Qwen3CodeDecoder.h"
#include "speech/components/Qwen3Embedders.h"
#include "speech/components/Qwen3MultiCodeDecoder.h"
#include "speech/components/Qwen3SpeechDecoder.h"
#include "speech/components/TTSError.h"
#include "speech/generation/Qwen3TTSConstants.h"
#include "speech/hub/Errors.h"
#include "speech/hub/HubClient.h"
#include "speech/tokenizer/Tokenizer.h"

namespace speech {

using ferrule::formatted;
using ferrule::Logging;
using ferrule::ModelState;

namespace {

// stat follows symbolic links, so a link to a folder counts; a missing path gives false.
bool isFolderOnDisk(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::shared_ptr<SonorantConfig> configFrom(const SonorantOptions& o) {
  auto config = SonorantConfig::make({.model = o.model,
                                      .modelFolder = o.modelFolder,
                                      .downloadBase = o.downloadBase,
                                      .modelRepo = o.modelRepo,
                                      .tokenizerFolder = o.tokenizerFolder,
                                      .modelToken = o.modelToken,
                                      .modelEndpoint = Qwen3TTSConstants::defaultEndpoint(),
                                      .computeOptions = o.computeOptions.value_or(ComputeOptions{}),
                                      .verbose = o.verbose,
                                      .logLevel = o.logLevel,
                                      .useBackgroundDownloadSession = o.useBackgroundDownloadSession,
                                      .download = o.download,
                                      .prewarm = o.prewarm,
                                      .load = o.load,
                                      .seed = o.seed});
  // A component left null here is replaced by the default one in setupPipeline.
  config->textProjector = o.components.textProjector;
  config->codeEmbedder = o.components.codeEmbedder;
  config->multiCodeEmbedder = o.components.multiCodeEmbedder;
  config->codeDecoder = o.components.codeDecoder;
  config->multiCodeDecoder = o.components.multiCodeDecoder;
  config->speechDecoder = o.components.speechDecoder;
  return config;
}

}  // namespace

Sonorant::Sonorant(const SonorantOptions& options) : Sonorant(configFrom(options)) {}

// seed is read through the pointer that config_ then takes over, so seed must be declared before
// config_ in the class. The rate of 24000 holds until a load passes on the speech decoder's own.
Sonorant::Sonorant(std::shared_ptr<SonorantConfig> config)
    : seed(config->seed), config_(std::move(config)), audioOutput_(std::make_unique<AudioOutput>(24000)) {
  // The logger is shared, so this level also applies to other engines in the process. It is set
  // first so that the setup steps below already follow it.
  Logging::shared().setLogLevel(config_->verbose ? config_->logLevel : ferrule::LogLevel::none);
  setupPipeline(config_->model, *config_);
  setupModels(config_->model, config_->downloadBase, config_->modelRepo, config_->modelToken, config_->modelFolder,
              config_->download, config_->modelEndpoint);
  if (config_->prewarm.value_or(false)) {
    Logging::info("Prewarming models...");
    prewarmModels();
  }
  // Evaluated after setupModels, which stores the downloaded folder in the config. With load
  // unset, a successful download therefore leads to loading, just as a given folder does; without
  // a folder nothing is loaded.
  if (config_->load.value_or(config_->modelFolder.has_value())) {
    Logging::info("Loading models...");
    loadModels(false);
  }
}

Sonorant::~Sonorant() {
  // Queued audio is not waited for.
  if (audioOutput_) audioOutput_->stopPlayback(false);
}

// Calls the callback on each call, even when the old and new states are equal, and on the thread
// that made the change.
void Sonorant::setModelState(ModelState state) {
  ModelState old = modelState_;
  modelState_ = state;
  if (modelStateCallback) modelStateCallback(old, state);
}

void Sonorant::setupPipeline(TTSModelVariant variant, const SonorantConfig& config) {
  namespace C = Qwen3TTSConstants;
  // A component supplied in the config is used as it is; the defaults are made only for those left
  // out.
  textProjector = config.textProjector ? config.textProjector : std::make_shared<Qwen3TextProjector>();
  codeEmbedder = config.codeEmbedder ? config.codeEmbedder : std::make_shared<Qwen3CodeEmbedder>();
  multiCodeEmbedder =
      config.multiCodeEmbedder ? config.multiCodeEmbedder : std::make_shared<Qwen3MultiCodeEmbedder>();
  codeDecoder = config.codeDecoder ? config.codeDecoder
                                   : std::make_shared<Qwen3CodeDecoder>(C::cdCacheDim, C::cdMaxSeq, C::embedDim);
  multiCodeDecoder = config.multiCodeDecoder ? config.multiCodeDecoder
                                             : std::make_shared<Qwen3MultiCodeDecoder>(
                                                   C::mcdCacheDim, C::mcdMaxSeq, C::codecVocabSize, C::embedDim);
  speechDecoder = config.speechDecoder ? config.speechDecoder
                                       : std::make_shared<Qwen3SpeechDecoder>(C::sdHiddenContextLen, C::sdCacheDim,
                                                                              C::sdMaxSeq, C::sdHiddenDim);
}

// This order is the index shared with componentNames and the arrays of ModelSet; a change here
// must be made there too. The pointers are borrowed from the shared_ptr members.
std::vector<MLModelLoading*> Sonorant::components() const {
  return {textProjector.get(), codeEmbedder.get(),     multiCodeEmbedder.get(),
          codeDecoder.get(),   multiCodeDecoder.get(), speechDecoder.get()};
}

void Sonorant::setupModels(std::optional<TTSModelVariant> model, const std::optional<std::string>& downloadBase,
                           const std::optional<std::string>& modelRepo, const std::optional<std::string>& modelToken,
                           const std::optional<std::string>& modelFolder, bool download, const std::string& endpoint) {
  // A given folder wins over downloading and is not checked here; resolveModelSet tests it at load
  // time.
  if (modelFolder) {
    config_->modelFolder = modelFolder;
    return;
  }
  if (!download) return;

  // Arguments that are absent fall back to the stored config. The separate object leaves config_
  // untouched until the download has succeeded, when only its modelFolder changes.
  SonorantConfig fresh({.model = model.value_or(config_->model),
                        .downloadBase = downloadBase ? downloadBase : config_->downloadBase,
                        .modelRepo = modelRepo.value_or(config_->modelRepo),
                        .modelToken = modelToken ? modelToken : config_->modelToken,
                        .modelEndpoint = endpoint,
                        .verbose = true,
                        .logLevel = ferrule::LogLevel::info,
                        .downloadRevision = config_->downloadRevision,
                        .downloadAdditionalPatterns = config_->downloadAdditionalPatterns,
                        .useBackgroundDownloadSession = config_->useBackgroundDownloadSession,
                        .download = true});
  setModelState(ModelState::downloading);
  Logging::info("Downloading models from " + fresh.modelRepo + "...");
  try {
    std::string folder = Sonorant::download(fresh, [](const ferrule::HubProgress& progress) {
      // The cast truncates, so a fraction of 0.429 is logged as 42%.
      Logging::debug("  Download: " + std::to_string(static_cast<int>(progress.fractionCompleted() * 100)) + "%");
    });
    config_->modelFolder = folder;
    setModelState(ModelState::downloaded);
    Logging::info("Models cached at " + folder);
  } catch (const std::exception& error) {
    setModelState(ModelState::unloaded);
    // Whatever std::exception the download raised, callers see modelNotFound with the original
    // error's text appended.
    throw TTSError::modelNotFound("Model download failed. Check the repo name and try again. Error: " +
                                  printedForm(error));
  }
}

void Sonorant::prewarmModels() { loadModels(true); }

// Where each of the six bundles lies and what it runs on, in component order.
struct Sonorant::ModelSet {
  // Filled in component order by resolveModelSet, so entry i belongs with variants[i] and
  // units[i].
  std::vector<std::string> bundles;
  std::array<std::string, 6> variants;
  std::array<ComputeUnits, 6> units;
};

void Sonorant::loadModels(bool prewarmMode) {
  setModelState(prewarmMode ? ModelState::prewarming : ModelState::loading);
  // Stands outside the try because it sets the state to unloaded itself before throwing for a
  // missing folder or bundle.
  const ModelSet set = resolveModelSet();
  try {
    if (prewarmMode) {
      prewarmEach(set);
    } else {
      // Comes before the models, so a tokenizer that cannot be loaded fails the call before the
      // six loads begin. Prewarming needs no tokenizer and skips it.
      loadTokenizerIfNeeded();
      loadConcurrently(set);
    }
  } catch (...) {
    setModelState(ModelState::unloaded);
    throw;
  }
}

Sonorant::ModelSet Sonorant::resolveModelSet() {
  const ComputeOptions options = config_->computeOptions;
  const std::optional<std::string> folder = config_->modelFolder;
  // Covers both an unset folder and a path that is not a directory; the error carries the path, or
  // a placeholder when there is none.
  if (!folder || !isFolderOnDisk(*folder)) {
    setModelState(ModelState::unloaded);
    throw TTSError::modelNotFound(folder ? *folder : "<nil>");
  }
  // The three embedders share one compute setting, which is why it is repeated for the first three
  // entries.
  ModelSet set{{},
               config_->componentVariants(),
               {options.embedderComputeUnits, options.embedderComputeUnits, options.embedderComputeUnits,
                options.codeDecoderComputeUnits, options.multiCodeDecoderComputeUnits,
                options.speechDecoderComputeUnits}};
  const auto& names = SonorantConfig::componentNames();
  for (size_t i = 0; i < names.size(); ++i) {
    auto url = config_->modelURL(names[i], set.variants[i]);
    // One missing bundle fails the whole set before any model is touched.
    if (!url) {
      setModelState(ModelState::unloaded);
      throw TTSError::invalidConfiguration("No .mlmodelc found at " + names[i] + "/" + config_->versionDir + "/" +
                                           set.variants[i] + " inside " + *folder + ".");
    }
    set.bundles.push_back(*url);
  }
  return set;
}

void Sonorant::prewarmEach(const ModelSet& set) {
  // One model at a time, so that the runtime compiles one at a time.
  const double start = base::monotonicSeconds();
  Logging::info("Prewarming 6 CoreML models sequentially (serializing compilation)...");
  const std::vector<MLModelLoading*> parts = components();
  // A throw ends the loop, so later components are not tried, and loadModels resets the state.
  for (size_t i = 0; i < parts.size(); ++i) parts[i]->loadModel(set.bundles[i], set.units[i], true);
  Logging::info(formatted("Prewarm complete in %.2fs", base::monotonicSeconds() - start));
  setModelState(ModelState::prewarmed);
}

void Sonorant::loadConcurrently(const ModelSet& set) {
  const double start = base::monotonicSeconds();
  Logging::info("Loading 6 CoreML models concurrently...");
  auto last = [](const std::string& path) { return base::lastComponent(path); };
  const auto& b = set.bundles;
  const auto& v = set.variants;
  const auto& u = set.units;
  Logging::info("  TextProjector:     " + last(b[0]) + "  compute: " + description(u[0]));
  Logging::info("  CodeEmbedder:      " + last(b[1]) + "  compute: " + description(u[1]));
  Logging::info("  MultiCodeEmbedder: " + last(b[2]) + " compute: " + description(u[2]));
  Logging::info("  CodeDecoder:       " + last(b[3]) + "  (" + v[3] + ", compute: " + description(u[3]) + ")");
  Logging::info("  MultiCodeDecoder:  " + last(b[4]) + " (" + v[4] + ", compute: " + description(u[4]) + ")");
  Logging::info("  SpeechDecoder:     " + last(b[5]) + "  (" + v[5] + ", compute: " + description(u[5]) + ")");

  // Six independent loads, each on its own thread and touching only its own
  // component; all are waited for before anything is decided.
  const std::vector<MLModelLoading*> parts = components();
  std::vector<std::future<void>> loads;
  loads.reserve(parts.size());
  for (size_t i = 0; i < parts.size(); ++i) {
    MLModelLoading* part = parts[i];
    // The async policy forces a thread for each load; with the default policy the runtime could
    // defer them all to get() and load in turn. The path and unit are captured as copies, so a
    // task holds no reference into the set.
    loads.push_back(std::async(std::launch::async, [part, bundle = b[i], unit = u[i]] {
      part->loadModel(bundle, unit, false);
    }));
  }
  std::exception_ptr failure;
  // Results are collected in component order. If components 1 and 4 both fail, the error of 1 is
  // kept even when 4 failed earlier, and the loop still waits for the rest, so no load is running
  // when the models are unloaded below.
  for (auto& load : loads) {
    try {
      load.get();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) {
    // The models that did load are released: the set is unloaded as a whole.
    for (MLModelLoading* part : parts) part->unloadModel();
    // loadModels catches this, sets the state to unloaded and passes it on.
    std::rethrow_exception(failure);
  }

  currentTimings.modelLoading = base::monotonicSeconds() - start;
  // Entry 3 is the code decoder's bundle and entry 0 the text projector's.
  modelIds = Qwen3ModelIds::fromModelFolders(b[3], b[0]);
  // Takes effect with the next startPlayback; a device already made keeps its rate.
  audioOutput_->configure(speechDecoder->sampleRate());
  Logging::info(formatted("Total model load: %.2fs", currentTimings.modelLoading));
  // Set last, so a state callback that sees loaded finds the timings, model ids and sample rate in
  // place.
  setModelState(ModelState::loaded);
}

void Sonorant::loadTokenizerIfNeeded() {
  // Survives repeated loads; unloadModels drops it, and the next load then reads it again.
  if (tokenizer) {
    Logging::debug("Tokenizer already loaded, skipping");
    return;
  }
  tokenizer = loadTokenizer();
}

std::shared_ptr<ferrule::Tokenizer> Sonorant::loadTokenizer() {
  const double start = base::monotonicSeconds();
  const std::string source = config_->tokenizerSource();
  Logging::info("Loading tokenizer from " + source + "...");

  std::string folder = source;
  // A source that contains tokenizer.json is used as a local folder. Anything else is treated as a
  // repository id, and folder is replaced by its local copy.
  if (!base::fileExists(base::joinPath(source, "tokenizer.json"))) {
    // A hub repository id: its tokenizer files are kept under the download
    // base like any repository, and fetched only when missing there.
    ferrule::HubClientOptions options;
    options.downloadBase = config_->downloadBase;
    options.token = config_->modelToken;
    options.endpoint = config_->modelEndpoint;
    options.useBackgroundSession = config_->useBackgroundDownloadSession;
    ferrule::HubClient hub(options);
    folder = hub.localRepoLocation(source);
    // An interrupted earlier snapshot may have left tokenizer.json without the other file, so the
    // presence of that file alone is not enough to skip the fetch. Only the two tokenizer files
    // are requested.
    if (!base::fileExists(base::joinPath(folder, "tokenizer.json")) || hub.snapshotUnfinished(source))
      folder = hub.snapshot(source, "main", {"tokenizer.json", "tokenizer_config.json"});
  }
  auto loaded = std::make_shared<ferrule::Tokenizer>(ferrule::Tokenizer::fromFolder(folder));

  // Includes the time of a fetch, if one was needed.
  currentTimings.tokenizerLoadTime = base::monotonicSeconds() - start;
  Logging::info(formatted("Tokenizer loaded in %.2fs", currentTimings.tokenizerLoadTime));
  return loaded;
}

// Does not look at the current state, so it also runs when nothing is loaded. The config keeps its
// modelFolder, so loadModels can follow without another download.
void Sonorant::unloadModels() {
  setModelState(ModelState::unloading);
  for (MLModelLoading* part : components())
    if (part) part->unloadModel();
  tokenizer.reset();
  setModelState(ModelState::unloaded);
  Logging::info("Unloaded all models");
}

// Clears only the timings, load times included; the models and tokenizer stay loaded.
void Sonorant::clearState() { currentTimings = SpeechTimings{}; }

// Installs the callback on the shared logger, so it replaces the one used by other engines in the
// process as well.
void Sonorant::loggingCallback(ferrule::Logging::Callback callback) {
  Logging::shared().setLoggingCallback(std::move(callback));
}

}  // namespace speech
