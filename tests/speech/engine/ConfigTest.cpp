/*
 * Checks the settings that are worked out before the speech engine loads a model: the strings a
 * model variant yields, the names of compute units, and the values a configuration fills in when
 * the caller leaves them out. A given option must win over the value taken from the model or the
 * environment. Tests of the hub address and token hold the two variables in ScopedEnv objects,
 * which must be made before the configuration that reads them. The bundle search runs on a
 * temporary folder with placeholder files, so no real model is needed.
 */
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "speech/engine/SonorantConfig.h"
#include "speech/engine/TTSModelVariant.h"
#include "speech/generation/Qwen3TTSConstants.h"
#include "speech/runtime/ComputeUnits.h"
#include "tests/support/TempFolder.h"

namespace {

using speech::ComputeUnits;
using speech::SonorantConfig;
using speech::TTSModelVariant;
using test_support::TempFolder;

// Sets an environment variable for one scope and restores it afterwards.
class ScopedEnv {
 public:
  // A null value removes the variable for the scope, which differs from an empty one that is set
  // but has no text.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // getenv returns a pointer into the environment that a later setenv may overwrite, so the old
    // text is copied before anything changes.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    // An empty optional means the variable did not exist before, so it is removed again; one that
    // existed with empty text is set back to empty text.
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the string literals used here
  // do.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(TTSModelVariant, Properties) {
  struct Case {
    TTSModelVariant variant;
    const char* raw;
    const char* description;
    const char* displayName;
    const char* versionDir;
    bool voiceDirection;
  };
  const Case cases[] = {
      {TTSModelVariant::qwen3TTS_0_6b, "0.6b", "Qwen3-TTS-0.6B", "Qwen3 TTS 0.6B", "12hz-0.6b-customvoice", false},
      {TTSModelVariant::qwen3TTS_1_7b, "1.7b", "Qwen3-TTS-1.7B", "Qwen3 TTS 1.7B", "12hz-1.7b-customvoice", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.variant.rawValue(), c.raw);
    EXPECT_EQ(c.variant.description(), c.description);
    EXPECT_EQ(c.variant.displayName(), c.displayName);
    EXPECT_EQ(c.variant.versionDir(), c.versionDir);
    EXPECT_EQ(c.variant.supportsVoiceDirection(), c.voiceDirection);
    EXPECT_TRUE(c.variant.isAvailableOnCurrentPlatform());
    EXPECT_EQ(c.variant.tokenizerRepo(), "Qwen/Qwen3-0.6B");
    EXPECT_EQ(speech::rawValue(c.variant.family()), "qwen3");
    EXPECT_EQ(c.variant.codeDecoderVariant(), "W8A16-stateful");
    EXPECT_EQ(c.variant.multiCodeDecoderVariant(), "W8A16");
    EXPECT_EQ(c.variant.codeEmbedderVariant(), "W16A16");
    EXPECT_EQ(c.variant.multiCodeEmbedderVariant(), "W16A16");
    EXPECT_EQ(c.variant.textProjectorVariant(), "W8A16");
    EXPECT_EQ(c.variant.speechDecoderVariant(), "W8A16");
    EXPECT_EQ(TTSModelVariant::fromRawValue(c.raw), c.variant);
  }
  EXPECT_EQ(TTSModelVariant::allCases(),
            (std::vector<TTSModelVariant>{TTSModelVariant::qwen3TTS_0_6b, TTSModelVariant::qwen3TTS_1_7b}));
  EXPECT_EQ(TTSModelVariant::defaultForCurrentPlatform(), TTSModelVariant::qwen3TTS_0_6b);
  // Lookup is exact: a capital B, a missing letter, a space at either end and the family name must
  // each give no variant rather than a near match.
  for (const char* raw : {"0.6B", "1.7B", "", "0.6", " 0.6b", "0.6b ", "qwen3"}) {
    EXPECT_FALSE(TTSModelVariant::fromRawValue(raw)) << raw;
  }
}

TEST(ComputeUnits, Texts) {
  struct Case {
    int value;
    const char* description;
    const char* displayName;
  };
  const Case cases[] = {{0, "cpuOnly", "CPU"},
                        {1, "cpuAndGPU", "GPU"},
                        {2, "all", "All"},
                        {3, "cpuAndNeuralEngine", "Neural Engine"},
                        {7, "unknown", "Unknown"},
                        {-1, "unknown", "Unknown"}};
  for (const Case& c : cases) {
    EXPECT_EQ(speech::description(static_cast<ComputeUnits>(c.value)), c.description);
    EXPECT_EQ(speech::displayName(static_cast<ComputeUnits>(c.value)), c.displayName);
  }
  speech::ComputeOptions options;
  EXPECT_EQ(options.embedderComputeUnits, ComputeUnits::cpuOnly);
  EXPECT_EQ(options.codeDecoderComputeUnits, ComputeUnits::cpuAndNeuralEngine);
  EXPECT_EQ(options.multiCodeDecoderComputeUnits, ComputeUnits::cpuAndNeuralEngine);
  EXPECT_EQ(options.speechDecoderComputeUnits, ComputeUnits::cpuAndNeuralEngine);
}

TEST(SonorantConfig, DefaultsAndPatterns) {
  // Both variables are cleared first, or settings on the machine running the test would show up as
  // the endpoint and token checked below.
  ScopedEnv endpoint("HF_ENDPOINT", nullptr);
  ScopedEnv token("HF_TOKEN", nullptr);
  SonorantConfig config;
  EXPECT_EQ(config.model, TTSModelVariant::qwen3TTS_0_6b);
  EXPECT_EQ(config.modelRepo, "ferrulelabs/sonorant-coreml");
  EXPECT_EQ(config.modelEndpoint, "https://huggingface.co");
  EXPECT_EQ(config.modelToken, std::nullopt);
  EXPECT_EQ(config.versionDir, "12hz-0.6b-customvoice");
  EXPECT_EQ(config.computeOptions, speech::ComputeOptions{});
  EXPECT_FALSE(config.modelFolder || config.downloadBase || config.tokenizerFolder || config.downloadRevision);
  EXPECT_FALSE(config.prewarm || config.load || config.seed);
  EXPECT_TRUE(config.downloadAdditionalPatterns.empty());
  EXPECT_FALSE(config.codeDecoder || config.speechDecoder || config.textProjector);
  // The vectors are compared in order. Each pattern joins component, version folder and variant,
  // so text_projector with 12hz-0.6b-customvoice and W8A16 gives the first entry.
  const std::vector<std::string> expected = {
      "qwen3_tts/text_projector/12hz-0.6b-customvoice/W8A16/**",
      "qwen3_tts/code_embedder/12hz-0.6b-customvoice/W16A16/**",
      "qwen3_tts/multi_code_embedder/12hz-0.6b-customvoice/W16A16/**",
      "qwen3_tts/code_decoder/12hz-0.6b-customvoice/W8A16-stateful/**",
      "qwen3_tts/multi_code_decoder/12hz-0.6b-customvoice/W8A16/**",
      "qwen3_tts/speech_decoder/12hz-0.6b-customvoice/W8A16/**",
  };
  EXPECT_EQ(config.downloadPatterns(), expected);
}

TEST(SonorantConfig, VersionAndVariantsFollowTheModelUnlessGiven) {
  SonorantConfig large({.model = TTSModelVariant::qwen3TTS_1_7b});
  EXPECT_EQ(large.versionDir, "12hz-1.7b-customvoice");
  EXPECT_EQ(large.downloadPatterns().front(), "qwen3_tts/text_projector/12hz-1.7b-customvoice/W8A16/**");

  // The two overrides meet in the speech decoder's pattern, while the code decoder, not mentioned
  // here, keeps its default variant.
  SonorantConfig custom({.versionDir = "v2", .speechDecoderVariant = "W16A16", .downloadAdditionalPatterns = {"x/*"}});
  EXPECT_EQ(custom.versionDir, "v2");
  EXPECT_EQ(custom.codeDecoderVariant, "W8A16-stateful");
  EXPECT_EQ(custom.downloadPatterns().back(), "qwen3_tts/speech_decoder/v2/W16A16/**");
  EXPECT_EQ(custom.downloadPatterns().size(), 6u);  // additional patterns are kept apart
}

TEST(SonorantConfig, EndpointAndTokenFromTheEnvironment) {
  {
    ScopedEnv endpoint("HF_ENDPOINT", "http://127.0.0.1:8123/");
    ScopedEnv token("HF_TOKEN", "hf_secret");
    SonorantConfig config;
    // The trailing slash of the variable is dropped, and defaultEndpoint() below gives the same
    // trimmed text.
    EXPECT_EQ(config.modelEndpoint, "http://127.0.0.1:8123");
    EXPECT_EQ(config.modelToken, "hf_secret");
    EXPECT_EQ(speech::Qwen3TTSConstants::defaultEndpoint(), "http://127.0.0.1:8123");
    // Both variables are still set here, so this shows that explicit options win over them.
    SonorantConfig given({.modelToken = "mine", .modelEndpoint = "http://hub"});
    EXPECT_EQ(given.modelToken, "mine");
    EXPECT_EQ(given.modelEndpoint, "http://hub");
  }
  // The inner block has restored the variables by now. Set but empty must count as not set: the
  // public endpoint comes back and the token is nullopt, not an empty string.
  ScopedEnv empty("HF_ENDPOINT", "");
  ScopedEnv noToken("HF_TOKEN", "");
  SonorantConfig config;
  EXPECT_EQ(config.modelEndpoint, "https://huggingface.co");
  EXPECT_EQ(config.modelToken, std::nullopt);
}

TEST(SonorantConfig, ComponentDirectories) {
  SonorantConfig none;
  EXPECT_TRUE(none.componentDirectories().empty());
  const std::vector<std::string> expected = {
      "/r/qwen3_tts/text_projector/12hz-0.6b-customvoice",      "/r/qwen3_tts/code_embedder/12hz-0.6b-customvoice",
      "/r/qwen3_tts/multi_code_embedder/12hz-0.6b-customvoice", "/r/qwen3_tts/code_decoder/12hz-0.6b-customvoice",
      "/r/qwen3_tts/multi_code_decoder/12hz-0.6b-customvoice",  "/r/qwen3_tts/speech_decoder/12hz-0.6b-customvoice",
  };
  EXPECT_EQ(none.componentDirectories("/r"), expected);
  SonorantConfig withFolder({.modelFolder = "/r"});
  EXPECT_EQ(withFolder.componentDirectories(), expected);
  // The argument takes precedence over the configured folder, which serves only as the default
  // root.
  EXPECT_EQ(withFolder.componentDirectories("/other").front(),
            "/other/qwen3_tts/text_projector/12hz-0.6b-customvoice");
}

TEST(SonorantConfig, ModelURLFindsTheBundle) {
  TempFolder root;
  const std::string variantFolder = "repo/qwen3_tts/code_decoder/12hz-0.6b-customvoice/W8A16-stateful";
  // This folder holds both forms of the model and a stray text file, so the lookup has to choose;
  // the compiled .mlmodelc is the one expected.
  root.write(variantFolder + "/CodeDecoder.mlpackage/Data/com.apple.CoreML/model.mlmodel");
  root.write(variantFolder + "/CodeDecoder.mlmodelc/model.json");
  root.write(variantFolder + "/notes.txt");
  const std::string packageOnly = "repo/qwen3_tts/speech_decoder/12hz-0.6b-customvoice/W8A16";
  root.write(packageOnly + "/SpeechDecoder.mlpackage/Data/com.apple.CoreML/model.mlmodel");
  root.folder("repo/qwen3_tts/text_projector/12hz-0.6b-customvoice/W8A16");

  // Files under the download base do not count without a model folder.
  SonorantConfig noFolder({.downloadBase = root.path()});
  EXPECT_EQ(noFolder.modelURL("code_decoder", "W8A16-stateful"), std::nullopt);

  SonorantConfig config({.modelFolder = root / "repo"});
  EXPECT_EQ(config.modelURL("code_decoder", "W8A16-stateful"), root / (variantFolder + "/CodeDecoder.mlmodelc"));
  // With only a package present, the answer is the model.mlmodel file deep inside it, not the
  // .mlpackage folder itself.
  EXPECT_EQ(config.modelURL("speech_decoder", "W8A16"),
            root / (packageOnly + "/SpeechDecoder.mlpackage/Data/com.apple.CoreML/model.mlmodel"));
  EXPECT_EQ(config.modelURL("text_projector", "W8A16"), std::nullopt);  // empty folder
  EXPECT_EQ(config.modelURL("code_embedder", "W16A16"), std::nullopt);  // no folder
}

TEST(SonorantConfig, TokenizerSource) {
  SonorantConfig hub;
  EXPECT_EQ(hub.tokenizerSource(), "Qwen/Qwen3-0.6B");
  SonorantConfig local({.tokenizerFolder = "/opt/tok"});
  EXPECT_EQ(local.tokenizerSource(), "/opt/tok");
}

TEST(Qwen3TTSConstants, SuppressedIds) {
  const auto& ids = speech::Qwen3TTSConstants::suppressTokenIds();
  // The range 2048 to 3071 holds 1024 ids, and leaving out 2150 makes 1023. The checks below test
  // both ends, the neighbours just outside, and the gap.
  EXPECT_EQ(ids.size(), 1023u);
  EXPECT_TRUE(ids.count(2048) && ids.count(3071) && ids.count(2149));
  EXPECT_FALSE(ids.count(2150) || ids.count(2047) || ids.count(3072));
}

}  // namespace
