/*
 * Turns the construction parameters into settled values and derives from them the local paths and
 * hub patterns that locate the six components. Defaults are resolved once, in the constructor,
 * whereas paths and patterns are rebuilt from the current fields on each call, so a later change
 * to a field shows up in the next result. Component names and variants are two parallel arrays
 * matched by index.
 */
#include "speech/engine/SonorantConfig.h"

#include <cstdlib>

#include "base/Files.h"
#include "speech/hub/ModelUtilities.h"

namespace speech {
namespace {

// Tests presence, not content: a string that is set but empty is kept and does not fall back.
std::string orDefault(const std::optional<std::string>& value, const std::string& fallback) {
  return value ? *value : fallback;
}

}  // namespace

// The defaults come from the model passed in. Assigning the model field afterwards leaves
// versionDir and the variant strings as they were, so they must be changed along with it.
SonorantConfig::SonorantConfig(Parameters p)
    : model(p.model),
      modelFolder(std::move(p.modelFolder)),
      downloadBase(std::move(p.downloadBase)),
      modelRepo(std::move(p.modelRepo)),
      tokenizerFolder(std::move(p.tokenizerFolder)),
      modelToken(std::move(p.modelToken)),
      modelEndpoint(p.modelEndpoint ? *p.modelEndpoint : Qwen3TTSConstants::defaultEndpoint()),
      versionDir(orDefault(p.versionDir, p.model.versionDir())),
      codeDecoderVariant(orDefault(p.codeDecoderVariant, p.model.codeDecoderVariant())),
      multiCodeDecoderVariant(orDefault(p.multiCodeDecoderVariant, p.model.multiCodeDecoderVariant())),
      codeEmbedderVariant(orDefault(p.codeEmbedderVariant, p.model.codeEmbedderVariant())),
      multiCodeEmbedderVariant(orDefault(p.multiCodeEmbedderVariant, p.model.multiCodeEmbedderVariant())),
      textProjectorVariant(orDefault(p.textProjectorVariant, p.model.textProjectorVariant())),
      speechDecoderVariant(orDefault(p.speechDecoderVariant, p.model.speechDecoderVariant())),
      computeOptions(p.computeOptions),
      verbose(p.verbose),
      logLevel(p.logLevel),
      downloadRevision(std::move(p.downloadRevision)),
      downloadAdditionalPatterns(std::move(p.downloadAdditionalPatterns)),
      useBackgroundDownloadSession(p.useBackgroundDownloadSession),
      download(p.download),
      prewarm(p.prewarm),
      load(p.load),
      seed(p.seed) {
  // A token passed by the caller wins over the environment, which is read just here, at
  // construction.
  if (!modelToken) {
    const char* token = std::getenv("HF_TOKEN");
    if (token && *token) modelToken = token;
  }
}

const std::array<std::string, 6>& SonorantConfig::componentNames() {
  static const std::array<std::string, 6> names = {"text_projector",     "code_embedder",      "multi_code_embedder",
                                                   "code_decoder",       "multi_code_decoder", "speech_decoder"};
  return names;
}

std::array<std::string, 6> SonorantConfig::componentVariants() const {
  // Must follow the order of componentNames(), not the order in which the fields are declared.
  // Swapping two entries would make downloadPatterns() ask for one component's variant under
  // another's directory.
  return {textProjectorVariant, codeEmbedderVariant, multiCodeEmbedderVariant,
          codeDecoderVariant,   multiCodeDecoderVariant, speechDecoderVariant};
}

std::optional<std::string> SonorantConfig::modelURL(const std::string& component, const std::string& variant) const {
  if (!modelFolder) return std::nullopt;
  std::string folder = base::joinPath(*modelFolder, Qwen3TTSConstants::modelFamilyDir);
  folder = base::joinPath(base::joinPath(base::joinPath(folder, component), versionDir), variant);
  return ferrule::ModelUtilities::detectModelURL(folder);
}

std::string SonorantConfig::tokenizerSource() const {
  return tokenizerFolder ? *tokenizerFolder : std::string(Qwen3TTSConstants::defaultTokenizerRepo);
}

std::vector<std::string> SonorantConfig::componentDirectories(const std::optional<std::string>& folder) const {
  // Both operands are const lvalues of the same type, so this binds to one of them without a copy.
  const std::optional<std::string>& base = folder ? folder : modelFolder;
  std::vector<std::string> directories;
  if (!base) return directories;
  for (const std::string& name : componentNames()) {
    std::string path = base::joinPath(*base, Qwen3TTSConstants::modelFamilyDir);
    // Stops one level above the variant, so each directory covers whichever variants lie under
    // that version.
    directories.push_back(base::joinPath(base::joinPath(path, name), versionDir));
  }
  return directories;
}

std::vector<std::string> SonorantConfig::downloadPatterns() const {
  std::vector<std::string> patterns;
  const auto variants = componentVariants();
  for (size_t i = 0; i < componentNames().size(); ++i) {
    // Joined with plain slashes because these are globs relative to the repository root, not local
    // paths. For i = 3 the name is code_decoder and variants[3] is codeDecoderVariant. The entries
    // of downloadAdditionalPatterns are not included.
    patterns.push_back(std::string(Qwen3TTSConstants::modelFamilyDir) + "/" + componentNames()[i] + "/" +
                       versionDir + "/" + variants[i] + "/**");
  }
  return patterns;
}

}  // namespace speech
