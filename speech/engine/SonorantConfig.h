// The engine's configuration: which model variant, where its files come from
// and lie, how each component is quantised and where it runs.
//
// One SonorantConfig is shared (std::shared_ptr) by the engine and its
// caller; all fields are mutable. Build one from Parameters with designated
// initializers; fields left out take the defaults below:
//
//   auto config = SonorantConfig::make({.modelFolder = "/models/repo", .load = false});
//
// Repository layout, for each component name and the configured strings:
//   modelFolder/qwen3_tts/<component>/<versionDir>/<variant>/<Name>.mlmodelc
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "speech/components/Capabilities.h"
#include "speech/engine/ComputeOptions.h"
#include "speech/engine/TTSModelVariant.h"
#include "speech/generation/Qwen3TTSConstants.h"
#include "speech/hub/Logging.h"

namespace speech {

// The constructor's arguments, in the order of the fields. `versionDir` and
// the variant strings default to those of `model` when left out;
// `modelEndpoint` to Qwen3TTSConstants::defaultEndpoint(); `modelToken` to
// $HF_TOKEN when that is set and not empty.
struct SonorantConfigParameters {
  TTSModelVariant model = TTSModelVariant::qwen3TTS_0_6b;
  std::optional<std::string> modelFolder;
  std::optional<std::string> downloadBase;
  std::string modelRepo = std::string(Qwen3TTSConstants::defaultModelRepo);
  std::optional<std::string> tokenizerFolder;
  std::optional<std::string> modelToken;
  std::optional<std::string> modelEndpoint;
  std::optional<std::string> versionDir;
  std::optional<std::string> codeDecoderVariant;
  std::optional<std::string> multiCodeDecoderVariant;
  std::optional<std::string> codeEmbedderVariant;
  std::optional<std::string> multiCodeEmbedderVariant;
  std::optional<std::string> textProjectorVariant;
  std::optional<std::string> speechDecoderVariant;
  ComputeOptions computeOptions = {};
  bool verbose = false;
  ferrule::LogLevel logLevel = ferrule::LogLevel::info;
  std::optional<std::string> downloadRevision;
  std::vector<std::string> downloadAdditionalPatterns;
  bool useBackgroundDownloadSession = false;
  bool download = true;
  std::optional<bool> prewarm;
  std::optional<bool> load;
  std::optional<uint64_t> seed;
};

class SonorantConfig {
 public:
  using Parameters = SonorantConfigParameters;

  SonorantConfig() : SonorantConfig(Parameters{}) {}
  explicit SonorantConfig(Parameters parameters);
  static std::shared_ptr<SonorantConfig> make(Parameters parameters = Parameters{}) {
    return std::make_shared<SonorantConfig>(std::move(parameters));
  }

  TTSModelVariant model;
  std::optional<std::string> modelFolder;   // a present repository copy; nothing is downloaded when set
  std::optional<std::string> downloadBase;  // where downloaded repositories are stored
  std::string modelRepo;                    // repository id on the hub
  std::optional<std::string> tokenizerFolder;  // none: the hub repository tokenizerSource()
  std::optional<std::string> modelToken;       // hub access token
  std::string modelEndpoint;                   // hub base address
  std::string versionDir;
  std::string codeDecoderVariant;
  std::string multiCodeDecoderVariant;
  std::string codeEmbedderVariant;
  std::string multiCodeEmbedderVariant;
  std::string textProjectorVariant;
  std::string speechDecoderVariant;
  ComputeOptions computeOptions;
  bool verbose;                 // false silences engine logging
  ferrule::LogLevel logLevel;
  std::optional<std::string> downloadRevision;  // none: "main"
  std::vector<std::string> downloadAdditionalPatterns;
  bool useBackgroundDownloadSession;
  bool download;                // may the engine download when modelFolder is not set
  std::optional<bool> prewarm;  // prewarm while the engine is constructed
  std::optional<bool> load;     // load while constructed; none: exactly when modelFolder is set
  std::optional<uint64_t> seed; // token sampler seed

  // Injected component implementations; none means the engine makes its own.
  std::shared_ptr<TextProjecting> textProjector;
  std::shared_ptr<CodeEmbedding> codeEmbedder;
  std::shared_ptr<MultiCodeEmbedding> multiCodeEmbedder;
  std::shared_ptr<CodeDecoding> codeDecoder;
  std::shared_ptr<MultiCodeDecoding> multiCodeDecoder;
  std::shared_ptr<SpeechDecoding> speechDecoder;

  // "text_projector", "code_embedder", "multi_code_embedder", "code_decoder",
  // "multi_code_decoder", "speech_decoder".
  static const std::array<std::string, 6>& componentNames();

  // The compiled bundle of `component` with `variant`, found in
  // modelFolder/qwen3_tts/component/versionDir/variant; none without a
  // modelFolder or when no bundle lies there.
  std::optional<std::string> modelURL(const std::string& component, const std::string& variant) const;

  // tokenizerFolder when set, else the hub repository "Qwen/Qwen3-0.6B".
  std::string tokenizerSource() const;

  // base/qwen3_tts/<name>/versionDir for each component name, base being
  // `folder` or else modelFolder; empty without either.
  std::vector<std::string> componentDirectories(const std::optional<std::string>& folder = std::nullopt) const;

  // "qwen3_tts/<name>/<versionDir>/<variant>/**" for each component, in the
  // order of componentNames().
  std::vector<std::string> downloadPatterns() const;

  // The configured variant of each component, in componentNames() order.
  std::array<std::string, 6> componentVariants() const;
};

}  // namespace speech
