// The speech engine object.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "speech/engine/SonorantConfig.h"
#include "speech/engine/TTSModelVariant.h"
#include "speech/engine/ferrule/ModelDownloader.h"

namespace speech {

class Sonorant {
 public:
  // The variant this engine recommends: qwen3TTS_0_6b.
  static std::vector<TTSModelVariant> recommendedModels() { return {TTSModelVariant::qwen3TTS_0_6b}; }

  // Makes sure the repository files `config` needs (downloadPatterns() and
  // downloadAdditionalPatterns) are in <config.downloadBase>/models/<repo>,
  // downloading what is missing at config.downloadRevision ("main" when none),
  // and returns that folder. Fails with TTSError::generationFailed
  // ("Failed to download models from <repo>. ...").
  static std::string download(const SonorantConfig& config,
                              const ferrule::DownloadProgressCallback& progressCallback = {});
  // The same for a configuration made from these values (defaults elsewhere).
  static std::string download(TTSModelVariant variant, const std::optional<std::string>& downloadBase,
                              bool useBackgroundSession, const std::string& repo,
                              const std::optional<std::string>& token, const std::string& endpoint,
                              const std::optional<std::string>& revision,
                              const std::vector<std::string>& additionalPatterns,
                              const ferrule::DownloadProgressCallback& progressCallback = {});

  // Display names of the variants the repository holds (by their code decoder
  // folders), or of all variants when it holds none of them, kept when they
  // match any of the shell-style `matching` globs.
  static std::vector<std::string> fetchAvailableModels(const std::string& repo,
                                                       const std::vector<std::string>& matching,
                                                       const std::optional<std::string>& downloadBase,
                                                       const std::optional<std::string>& token,
                                                       const std::string& endpoint);
};

}  // namespace speech
