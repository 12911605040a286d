// Model-set operations of the engine object: download and listing.
#include <fnmatch.h>

#include "speech/components/TTSError.h"
#include "speech/engine/Sonorant.h"

namespace speech {

// Fetches the files matching the config's own patterns plus its additional ones and returns what
// resolveRepo gives. A std::exception thrown on the way, even while the patterns are being built,
// comes out as a TTSError that names the repo and keeps the original message.
std::string Sonorant::download(const SonorantConfig& config,
                               const ferrule::DownloadProgressCallback& progressCallback) {
  try {
    // An unset downloadRevision falls back to "main".
    ferrule::ModelDownloader downloader(ferrule::ModelDownloadConfig{
        std::nullopt, config.modelRepo, config.modelToken, std::nullopt, config.useBackgroundDownloadSession,
        config.modelEndpoint, config.downloadRevision.value_or("main")});
    std::vector<std::string> patterns = config.downloadPatterns();
    // The additional patterns widen the set; they never replace the config's own.
    patterns.insert(patterns.end(), config.downloadAdditionalPatterns.begin(), config.downloadAdditionalPatterns.end());
    return downloader.resolveRepo(patterns, config.downloadBase, true, progressCallback);
  } catch (const std::exception& error) {
    throw TTSError::generationFailed("Failed to download models from " + config.modelRepo +
                                     ". Check that the repo exists and you have access. Error: " + error.what());
  }
}

// Packs its arguments into a config and hands over to the overload above, so patterns, revision
// fallback and error wrapping are the same on both routes.
std::string Sonorant::download(TTSModelVariant variant, const std::optional<std::string>& downloadBase,
                               bool useBackgroundSession, const std::string& repo,
                               const std::optional<std::string>& token, const std::string& endpoint,
                               const std::optional<std::string>& revision,
                               const std::vector<std::string>& additionalPatterns,
                               const ferrule::DownloadProgressCallback& progressCallback) {
  SonorantConfig config({.model = variant,
                         .downloadBase = downloadBase,
                         .modelRepo = repo,
                         .modelToken = token,
                         .modelEndpoint = endpoint,
                         .verbose = true,
                         .logLevel = ferrule::LogLevel::info,
                         .downloadRevision = revision,
                         .downloadAdditionalPatterns = additionalPatterns,
                         .useBackgroundDownloadSession = useBackgroundSession});
  return download(config, progressCallback);
}

// Lists display names of variants found in the repo, then filters them by glob. Unlike download,
// it lets the downloader's exceptions reach the caller unchanged.
std::vector<std::string> Sonorant::fetchAvailableModels(const std::string& repo,
                                                        const std::vector<std::string>& matching,
                                                        const std::optional<std::string>& downloadBase,
                                                        const std::optional<std::string>& token,
                                                        const std::string& endpoint) {
  ferrule::ModelDownloader downloader(
      ferrule::ModelDownloadConfig{std::nullopt, repo, token, std::nullopt, false, endpoint, "main"});
  const std::vector<std::string> files = downloader.fetchFilenames({"qwen3_tts/**"}, downloadBase);

  std::vector<std::string> available;
  for (const TTSModelVariant& variant : TTSModelVariant::allCases()) {
    // The trailing slash makes the whole folder name match, for example
    // "qwen3_tts/code_decoder/12hz-0.6b-customvoice/".
    const std::string prefix = "qwen3_tts/code_decoder/" + variant.versionDir() + "/";
    for (const std::string& file : files) {
      if (file.rfind(prefix, 0) == 0) {
        available.push_back(variant.displayName());
        // One file is enough; going on would list the variant once per file.
        break;
      }
    }
  }
  // When no file matches a known variant, every variant is offered rather than an empty list.
  if (available.empty())
    for (const TTSModelVariant& variant : TTSModelVariant::allCases()) available.push_back(variant.displayName());

  std::vector<std::string> kept;
  for (const std::string& name : available) {
    for (const std::string& glob : matching) {
      // With flags 0 the match is case-sensitive and covers the whole name: "*0.6B" keeps "Qwen3
      // TTS 0.6B", "0.6B" does not. An empty `matching` keeps nothing.
      if (::fnmatch(glob.c_str(), name.c_str(), 0) == 0) {
        kept.push_back(name);
        // Stops a name that fits several globs from being listed twice.
        break;
      }
    }
  }
  return kept;
}

}  // namespace speech
