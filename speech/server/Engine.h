// The engine adapter: between one decoded request and the speech engine.
//
// With a local model folder (speechd --model-folder, a converted checkpoint)
// it loads that repository and its tokenizer files as they are: nothing is
// downloaded or repaired, and a load failure is the request's fault.
//
// It makes the engine object once per process: makes sure the model
// repository copy is present (downloading it on first use, with the download
// fraction as the request's progress), repairs a damaged copy once by
// downloading it again (a copy is damaged when its load fails with an error
// marked repairable), loads the models, and keeps them loaded. For each
// request it picks the voice, turns the engine's step reports into one
// progress fraction, writes the samples as a WAV file and returns the answer.
//
// Every call runs on the server's engine thread, one at a time, so the
// adapter's state needs no lock; a second request simply finds the engine
// ready, or, after a failure, tries again from the start.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/Json.h"
#include "speech/engine/SonorantConfig.h"
#include "speech/generation/SpeechProgress.h"
#include "speech/generation/SpeechResult.h"
#include "speech/server/ServerFolders.h"
#include "speech/server/ServerLog.h"
#include "speech/server/Speaker.h"

namespace speech {

// The engine object once its models are loaded, as the adapter drives it.
class LoadedEngine {
 public:
  virtual ~LoadedEngine() = default;
  // Speaks `text` with `voice` and the server's generation settings.
  // `callback` sees every step report and answers whether to go on.
  virtual SpeechResult generate(const std::string& text, const std::string& voice,
                                const std::function<bool(const SpeechProgress&)>& callback) = 0;
};

// Makes the engine object from `config` (whose modelFolder is set), prewarms
// and loads its models. Throws the engine's error.
using EngineOpener = std::function<std::shared_ptr<LoadedEngine>(std::shared_ptr<SonorantConfig> config)>;

// The server's engine configuration: the 0.6B variant, the repository copy
// `folder` (none when downloading), MODELS as download base, REPOSITORY,
// embedders on cpuOnly and decoders on cpuAndNeuralEngine, engine logging
// off, nothing downloaded, prewarmed or loaded by construction. The hub
// address and token are the configuration's defaults ($HF_ENDPOINT, else the
// public hub; $HF_TOKEN).
std::shared_ptr<SonorantConfig> config(const ServerFolders& folders, const std::optional<std::string>& folder);

// True when every component's version folder (qwen3_tts/<part>/VERSION) is in
// the repository copy and no download of it was cut short.
bool modelOnDisk(const ServerFolders& folders);

// Where the request's WAV goes: `out` when it ends in ".wav" (relative to the
// working folder), else AUDIO/<id>.wav; always absolute.
std::string wavPath(const Request& request, const std::string& id, const ServerFolders& folders);

// The synthesis fraction of one step report: (chunk index + steps done /
// total steps) / total chunks; none without a positive chunk count.
std::optional<double> synthesisFraction(const SpeechProgress& progress);

// Writes `result` as a WAV file of 32-bit float mono samples at `path`
// (replacing any file there; the file appears only when complete) and
// returns the answer's success keys. Throws "qwen: boş ses" for empty audio.
base::Json writeWav(const SpeechResult& result, const std::string& path, const std::string& voice);

class Engine : public Speaker {
 public:
  Engine(ServerFolders folders, Logger log, EngineOpener opener,
         std::optional<std::string> localModels = std::nullopt);

  base::Json speak(const Request& request, const std::string& id, const ProgressCallback& progress) override;

  // The loaded engine: made on the first call (downloading and repairing as
  // needed, reporting download progress), the same object afterwards. A
  // failure leaves nothing behind, so the next call starts over.
  std::shared_ptr<LoadedEngine> kit(const ProgressCallback& progress);

 private:
  std::shared_ptr<LoadedEngine> load(const ProgressCallback& progress);
  std::shared_ptr<LoadedEngine> open();
  void download(const ProgressCallback& progress);

  const ServerFolders folders_;
  const Logger log_;
  const EngineOpener opener_;
  const std::optional<std::string> localModels_;  // speechd --model-folder
  std::shared_ptr<LoadedEngine> loaded_;
};

}  // namespace speech
