/*
 * Runs the make-model-repo program as a user would and checks its exit status, its output and the
 * folders it writes. The models are compared by the weight checksum in each model.json, so two
 * repositories can be matched without reading the weights themselves. The same list of model
 * folders serves the checks of the layout, of the seed and of the 4-bit option, and the last test
 * covers arguments that the program must refuse.
 */
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/Files.h"
#include "base/Json.h"
#include "tests/support/TempFolder.h"

using test_support::TempFolder;

namespace {

struct Result {
  int status;
  std::string output;
};

Result run(const std::string& arguments) {
  // Standard error is joined to the output so that the usage text is found on either stream.
  std::string command = std::string(TARNWELL_BIN_DIR) + "/make-model-repo " + arguments + " 2>&1";
  Result result{0, {}};
  FILE* pipe = popen(command.c_str(), "r");
  char buffer[4096];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) result.output.append(buffer, n);
  result.status = WEXITSTATUS(pclose(pipe));
  return result;
}

// This needs a readable model.json, so the first test makes sure the model's folder exists before
// it calls this.
std::string checksumOf(const std::string& folder) {
  auto root = base::parseJson(*base::readFile(folder + "/model.json"));
  return (*root)["weights"]["checksum"].get<std::string>();
}

// These paths are relative to the repository and fix its layout: component, model, variant, then
// the folder itself.
const char* const MODELS[] = {
    "qwen3_tts/text_projector/12hz-0.6b-customvoice/W8A16/TextProjector.mlmodelc",
    "qwen3_tts/code_embedder/12hz-0.6b-customvoice/W16A16/CodeEmbedder.mlmodelc",
    "qwen3_tts/multi_code_embedder/12hz-0.6b-customvoice/W16A16/MultiCodeEmbedder.mlmodelc",
    "qwen3_tts/code_decoder/12hz-0.6b-customvoice/W8A16-stateful/CodeDecoder.mlmodelc",
    "qwen3_tts/multi_code_decoder/12hz-0.6b-customvoice/W8A16/MultiCodeDecoder.mlmodelc",
    "qwen3_tts/speech_decoder/12hz-0.6b-customvoice/W8A16/SpeechDecoder.mlmodelc",
};

TEST(MakeModelRepo, WritesTheRepositoryLayoutDeterministically) {
  TempFolder temp;
  // Repositories a and b share a seed and must have equal checksums. Repository c differs in its
  // seed alone, which must change the weights of each model.
  ASSERT_EQ(run("--size tiny --seed 4 --out " + temp / "a").status, 0);
  ASSERT_EQ(run("--size tiny --seed 4 --out " + temp / "b").status, 0);
  ASSERT_EQ(run("--size tiny --seed 5 --out " + temp / "c").status, 0);
  for (const char* model : MODELS) {
    ASSERT_TRUE(base::isFolder(temp / "a/" + model)) << model;
    EXPECT_EQ(checksumOf(temp / "a/" + model), checksumOf(temp / "b/" + model)) << model;
    EXPECT_NE(checksumOf(temp / "a/" + model), checksumOf(temp / "c/" + model)) << model;
  }
}

// In w4 the two decoders' layer matrices are 4-bit (a scale per 64 values),
// their heads stay int8, and the other four models are those of w8.
TEST(MakeModelRepo, FourBitRepositoriesChangeOnlyTheDecoderLayers) {
  TempFolder temp;
  ASSERT_EQ(run("--size tiny --seed 4 --out " + temp / "w8").status, 0);
  ASSERT_EQ(run("--size tiny --seed 4 --weights w4 --out " + temp / "w4").status, 0);
  for (const char* model : MODELS) {
    // The text also occurs in multi_code_decoder/, so this selects both code decoders. The speech
    // decoder's folder does not contain it.
    const bool decoder = std::string(model).find("code_decoder/") != std::string::npos;
    // The checksums must be equal for the other models and must differ for the two decoders, so
    // this fails in either direction.
    EXPECT_EQ(checksumOf(temp / "w8/" + model) == checksumOf(temp / "w4/" + model), !decoder) << model;
    if (!decoder) continue;
    std::map<std::string, base::Json> tensors;
    const base::Json root = *base::parseJson(*base::readFile(temp / "w4/" + model + "/model.json"));
    // Indexing the tensors by name lets the checks below find a weight and its scales without
    // relying on their order in the file.
    for (const auto& tensor : root["tensors"]) tensors[tensor["name"].get<std::string>()] = tensor;
    for (const char* matrix : {"attn.q", "attn.k", "attn.v", "attn.o", "mlp.gate", "mlp.up", "mlp.down"}) {
      const std::string name = std::string("layers.1.") + matrix;
      const base::Json& weight = tensors[name + ".weight"];
      EXPECT_EQ(weight["type"], "int4") << model << " " << name;
      // Two 4-bit values share a byte, so a 64 by 64 matrix takes 64 * 64 / 2 = 2048 bytes.
      EXPECT_EQ(weight["bytes"], weight["shape"][0].get<int64_t>() * weight["shape"][1].get<int64_t>() / 2) << name;
      // Each row has one scale for 64 columns: a matrix 128 columns wide has two scales in a row.
      EXPECT_EQ(tensors[name + ".scales"]["shape"][1], weight["shape"][1].get<int64_t>() / 64) << model << " " << name;
    }
    // The two decoders name their head differently. Looking with count does not add an empty entry
    // to the map.
    const std::string head = tensors.count("codec_head.weight") ? "codec_head.weight" : "heads.weight";
    EXPECT_EQ(tensors[head]["type"], "int8") << model;
  }
}

TEST(MakeModelRepo, BadArgumentsShowUsage) {
  // The cases are no arguments, an unknown size, a missing folder, a negative seed, an option
  // without its value, an unknown option and an unknown weight format.
  const char* const cases[] = {"", "--size huge --out /tmp/x", "--size tiny", "--size tiny --seed -3 --out /tmp/x",
                               "--size tiny --seed 3 --out", "--colour blue", "--size tiny --weights w2 --out /tmp/x"};
  for (const char* arguments : cases) {
    Result result = run(arguments);
    EXPECT_EQ(result.status, 1) << arguments;
    EXPECT_THAT(result.output, ::testing::HasSubstr("usage: make-model-repo --size tiny|full --seed N --out DIR"))
        << arguments;
  }
}

}  // namespace
