/*
 * Turns a speech request into a WAV file and a JSON answer. speak() gets the engine from kit(),
 * which loads it on first use and keeps it in loaded_; load() downloads the model when it is not
 * on disk and retries once if opening shows a repairable fault. A model folder given at
 * construction bypasses downloading altogether. The output path is settled and checked after
 * synthesis, just before writeWav saves the audio.
 */
#include "speech/server/Engine.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <unistd.h>

#include "base/Files.h"
#include "speech/engine/AudioOutput.h"
#include "speech/engine/Sonorant.h"
#include "speech/hub/HubClient.h"
#include "speech/runtime/Error.h"

namespace speech {

namespace fs = std::filesystem;

std::shared_ptr<SonorantConfig> config(const ServerFolders& folders, const std::optional<std::string>& folder) {
  return SonorantConfig::make({
      .model = TTSModelVariant::qwen3TTS_0_6b,
      .modelFolder = folder,
      .downloadBase = folders.models,
      .modelRepo = std::string(REPOSITORY),
      .computeOptions = {.embedderComputeUnits = ComputeUnits::cpuOnly,
                         .codeDecoderComputeUnits = ComputeUnits::cpuAndNeuralEngine,
                         .multiCodeDecoderComputeUnits = ComputeUnits::cpuAndNeuralEngine,
                         .speechDecoderComputeUnits = ComputeUnits::cpuAndNeuralEngine},
      .verbose = false,
      .logLevel = ferrule::LogLevel::none,
      .useBackgroundDownloadSession = false,
      .download = false,
      .load = false,
  });
}

bool modelOnDisk(const ServerFolders& folders) {
  // A download cut short (a killed server) has not put every file in place,
  // whatever folders it made; downloading again completes it.
  ferrule::HubClientOptions options;
  options.downloadBase = folders.models;
  // Asked first, because the folder checks below would also pass for a download that stopped
  // halfway.
  if (ferrule::HubClient(options).snapshotUnfinished(std::string(REPOSITORY))) return false;
  const std::string family = base::joinPath(folders.repositoryCopy(), std::string(Qwen3TTSConstants::modelFamilyDir));
  for (std::string_view part : PARTS)
    if (!base::isFolder(base::joinPath(base::joinPath(family, std::string(part)), std::string(VERSION)))) return false;
  return true;
}

namespace {

// The size test comes first because the subtraction would wrap around for a text shorter than the
// suffix.
bool endsWith(const std::string& text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The server writes its JSON files through "<name>.partial" and the hub
// client its downloads through ".incomplete": an `out` leading into one of
// those inside the server's folders would break the file being written there
// (a WAV folder made at an answer's partial name makes the answer
// impossible), so it is refused.
void refuseServerPartials(const std::string& path, const ServerFolders& folders) {
  std::error_code error;
  // Resolves links and ".." for the part of the path that exists, so a route into the say folder
  // through a link is recognised too.
  fs::path target = fs::weakly_canonical(path, error);
  if (error) return;
  fs::path say = fs::weakly_canonical(folders.say, error);
  if (error) return;
  auto inside = std::mismatch(say.begin(), say.end(), target.begin(), target.end());
  // Comparison goes by path component, so /a/say2 does not count as inside /a/say. Stopping before
  // the end of say means the target lies elsewhere.
  if (inside.first != say.end()) return;
  // Checks each component below say, not just the last, since saving may create folders on the way
  // to the file.
  for (auto part = inside.second; part != target.end(); ++part) {
    const std::string name = part->string();
    if (endsWith(name, ".partial") || name == ".incomplete")
      throw Error("The out path " + path + " leads into a file the server is writing");
  }
}

}  // namespace

std::string wavPath(const Request& request, const std::string& id, const ServerFolders& folders) {
  // A NUL byte ends the path the system sees: "/home/me/.profile\0.wav" would
  // overwrite .profile. Such a name names no WAV file.
  if (!request.out || !endsWith(*request.out, ".wav") || request.out->find('\0') != std::string::npos)
    return folders.defaultWavFile(id);
  fs::path out(*request.out);
  if (out.is_relative()) {
    std::error_code error;
    fs::path here = fs::current_path(error);
    // A relative path is taken from the server's working directory, or from the root when that
    // cannot be read.
    out = (error ? fs::path("/") : here) / out;
  }
  return out.lexically_normal().string();
}

// Counts finished chunks plus the done share of the current one. Chunk index 1 of 4 with 5 of 10
// steps gives (1 + 0.5) / 4 = 0.375; without a positive chunk total there is no fraction.
std::optional<double> synthesisFraction(const SpeechProgress& progress) {
  if (!progress.totalChunks || *progress.totalChunks <= 0) return std::nullopt;
  double step = 0;
  if (progress.stepsCompleted && progress.totalSteps)
    step = double(*progress.stepsCompleted) / double(std::max<int64_t>(*progress.totalSteps, 1));
  return (double(progress.chunkIndex.value_or(0)) + step) / double(*progress.totalChunks);
}

// Refuses empty or oversized audio before anything is written. The duration is samples over rate,
// so 48000 samples at 24000 give 2 seconds.
base::Json writeWav(const SpeechResult& result, const std::string& path, const std::string& voice) {
  if (result.audio.empty() || result.sampleRate <= 0 ||
      result.audio.size() > std::numeric_limits<uint32_t>::max())
    throw AudioFileError("qwen: boş ses");
  std::string written = AudioOutput::saveAudio(result.audio, base::parentFolder(path), base::lastComponent(path),
                                               result.sampleRate, AudioFileFormat::wav);
  return {{"wav", written},
          {"sampleRate", result.sampleRate},
          {"durationSeconds", double(result.audio.size()) / double(result.sampleRate)},
          {"voice", voice}};
}

Engine::Engine(ServerFolders folders, Logger log, EngineOpener opener, std::optional<std::string> localModels)
    : folders_(std::move(folders)),
      log_(std::move(log)),
      opener_(std::move(opener)),
      localModels_(std::move(localModels)) {}

std::shared_ptr<LoadedEngine> Engine::open() {
  if (!localModels_) return opener_(config(folders_, folders_.repositoryCopy()));
  // Without its tokenizer.json the folder would be taken for a hub repository
  // id, and the request would fail with a message about repository names.
  if (!base::fileExists(base::joinPath(*localModels_, "tokenizer.json")))
    throw Error("The model folder " + *localModels_ +
                " has no tokenizer.json (convert-qwen3-tts writes one beside the models)");
  auto local = config(folders_, localModels_);
  // The tokenizer is read from the same local folder, which is why its file is checked first.
  local->tokenizerFolder = localModels_;
  return opener_(local);
}

void Engine::download(const ProgressCallback& progress) {
  log_("model indiriliyor " + std::string(REPOSITORY) + " " + std::string(VERSION));
  Sonorant::download(*config(folders_, std::nullopt), [&progress](const ferrule::HubProgress& report) {
    if (progress) progress(report.fractionCompleted());
  });
}

// A local folder is opened as it is and never repaired or replaced. Otherwise a second failure
// after the repair download goes to the caller, so a persistent fault cannot loop.
std::shared_ptr<LoadedEngine> Engine::load(const ProgressCallback& progress) {
  if (localModels_) return open();
  std::string error;
  if (!base::makeFolders(folders_.repositoryCopy(), 0755, &error)) throw Error(error);
  if (!modelOnDisk(folders_)) download(progress);
  try {
    return open();
  } catch (const Error& failure) {
    // Faults that a new download would not cure are passed on, leaving the model files in place.
    if (!failure.repairable()) throw;
    log_("model önbelleği bozuk, yeniden indiriliyor: " + failure.description());
    std::error_code ignored;
    // Clears the model family folder so that the download starts without the damaged files. A
    // removal error is ignored and the download is tried anyway.
    fs::remove_all(base::joinPath(folders_.repositoryCopy(), std::string(Qwen3TTSConstants::modelFamilyDir)),
                   ignored);
    download(progress);
    return open();
  }
}

std::shared_ptr<LoadedEngine> Engine::kit(const ProgressCallback& progress) {
  // loaded_ is set only once load() returns, so a failed load leaves it empty and the next request
  // tries again.
  if (!loaded_) loaded_ = load(progress);
  return loaded_;
}

// Download and synthesis report to the same callback, so on a first request the fraction can climb
// once for each. An empty voice is treated like an absent one.
base::Json Engine::speak(const Request& request, const std::string& id, const ProgressCallback& progress) {
  std::shared_ptr<LoadedEngine> engine = kit(progress);
  const std::string voice = request.voice && !request.voice->empty() ? *request.voice : std::string(DEFAULT_VOICE);
  SpeechResult result = engine->generate(request.text, voice, [&progress](const SpeechProgress& report) {
    if (auto fraction = synthesisFraction(report); fraction && progress) progress(*fraction);
    return true;
  });
  const std::string path = wavPath(request, id, folders_);
  // Has to come before writeWav, which would otherwise already have written to the refused place.
  refuseServerPartials(path, folders_);
  return writeWav(result, path, voice);
}

}  // namespace speech
