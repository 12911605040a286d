#include <cstdio>
#include <filesystem>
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
  std::string command = std::string(TARNWELL_BIN_DIR) + "/make-model-repo " + arguments + " 2>&1";
  Result result{0, {}};
  FILE* pipe = popen(command.c_str(), "r");
  char buffer[4096];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) result.output.append(buffer, n);
  result.status = WEXITSTATUS(pclose(pipe));
  return result;
}

std::string checksumOf(const std::string& folder) {
  auto root = base::parseJson(*base::readFile(folder + "/model.json"));
  return (*root)["weights"]["checksum"].get<std::string>();
}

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
  ASSERT_EQ(run("--size tiny --seed 4 --out " + temp / "a").status, 0);
  ASSERT_EQ(run("--size tiny --seed 4 --out " + temp / "b").status, 0);
  ASSERT_EQ(run("--size tiny --seed 5 --out " + temp / "c").status, 0);
  for (const char* model : MODELS) {
    ASSERT_TRUE(base::isFolder(temp / "a/" + model)) << model;
    EXPECT_EQ(checksumOf(temp / "a/" + model), checksumOf(temp / "b/" + model)) << model;
    EXPECT_NE(checksumOf(temp / "a/" + model), checksumOf(temp / "c/" + model)) << model;
  }
}

TEST(MakeModelRepo, BadArgumentsShowUsage) {
  const char* const cases[] = {"", "--size huge --out /tmp/x", "--size tiny", "--size tiny --seed -3 --out /tmp/x",
                               "--size tiny --seed 3 --out", "--colour blue"};
  for (const char* arguments : cases) {
    Result result = run(arguments);
    EXPECT_EQ(result.status, 1) << arguments;
    EXPECT_THAT(result.output, ::testing::HasSubstr("usage: make-model-repo --size tiny|full --seed N --out DIR"))
        << arguments;
  }
}

}  // namespace
