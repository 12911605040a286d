// speechd --model-folder over a small official-layout checkpoint converted by
// convert-qwen3-tts: it speaks with no hub to reach (HF_ENDPOINT names a port
// nothing listens on) and no tokenizer but the repository's own.
#include <gtest/gtest.h>

#include "tests/speech/reference/CheckpointFixture.h"
#include "tests/speech/server/SpeechdProcess.h"
#include "tools/speech/runtime/convert-qwen3-tts/Converter.h"

namespace {

using server_test::dropRequest;
using server_test::readJson;
using server_test::SpeechdProcess;
using server_test::waitUntil;

TEST(SpeechdConvertedModel, SpeaksFromTheConvertedFolderOffline) {
  const std::string checkpoint = parity_test::checkpoint("speechd", "--seed 6 --tokenizer-files vocab");
  const std::string repo = parity_test::scratch() / "converted";
  tools::convertCheckpoint(checkpoint, repo, tools::WeightFormat::w8);
  const std::string home = parity_test::scratch() / "home";
  speech::ServerFolders folders{home};
  SpeechdProcess speechd(home, {"--model-folder", repo}, {{"HF_ENDPOINT", "http://127.0.0.1:9"}},
                         parity_test::scratch() / "speechd.log");
  ASSERT_TRUE(speechd.waitUntilServing());
  dropRequest(folders.requests, "hello.json", R"({"text":"Hello there.","voice":"eric"})");
  ASSERT_TRUE(waitUntil([&] { return base::fileExists(folders.answerFile("hello")); }, 240));
  auto answer = readJson(folders.answerFile("hello"));
  ASSERT_TRUE(answer);
  ASSERT_FALSE(answer->contains("fault")) << *answer;
  EXPECT_EQ((*answer)["voice"], "eric");
  EXPECT_GT((*answer)["durationSeconds"].get<double>(), 0);
  EXPECT_TRUE(base::fileExists((*answer)["wav"].get<std::string>()));
  EXPECT_FALSE(base::isFolder(folders.repositoryCopy() + "/qwen3_tts"));  // nothing downloaded
}

}  // namespace
