// build/bin/tokenize, run as a user would.
#include <gtest/gtest.h>

#include "speech/tokenizer/Tokenizer.h"
#include "tests/speech/tokenizer/TestSupport.h"
#include "tests/support/TempFolder.h"

using namespace tokenizer_test;

namespace {

// The arguments go to the shell unquoted, so a caller puts its own quotes around each path. The
// result is meant for runCommand, which adds the input redirection at the end.
std::string tool(const std::string& arguments) { return std::string(TARNWELL_BIN_DIR) + "/tokenize " + arguments; }

}  // namespace

TEST(TokenizeTool, EncodesStandardInputToAJsonArray) {
  const std::string text = "Hello, 世界! <|im_start|>assistant\n  Größe 42\n";
  const CommandResult result = runCommand(tool("--tokenizer '" + qwenTokenizerFolder() + "'"), text);
  ASSERT_EQ(result.status, 0);
  // The comma test looks at the length: the string holds only "[" before the first id, so ids 5
  // and 6 build "[5", then "[5,6". The closing bracket and line feed are added in the comparison.
  std::string expected = "[";
  for (int32_t id : ferrule::Tokenizer::fromFolder(qwenTokenizerFolder()).encode(text))
    expected += (expected.size() > 1 ? "," : "") + std::to_string(id);
  EXPECT_EQ(result.output, expected + "]\n");

  // The tokenizer.json path itself works too, and empty input gives an empty array.
  const CommandResult empty = runCommand(tool("--tokenizer '" + qwenTokenizerFolder() + "/tokenizer.json'"), "");
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.output, "[]\n");
}

TEST(TokenizeTool, DecodesAJsonArrayToText) {
  const std::string folder = "'" + qwenTokenizerFolder() + "'";
  // 198 is the line feed between "assistant" and "Hello". The decoded text comes out exactly,
  // without a line feed of its own at the end.
  CommandResult result = runCommand(tool("--tokenizer " + folder + " --decode"), "[151644, 77091, 198, 9707]\n");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.output, "<|im_start|>assistant\nHello");
  result = runCommand(tool("--tokenizer " + folder + " --decode --skip-special-tokens"), "[151644,77091,198]");
  EXPECT_EQ(result.output, "assistant\n");
}

TEST(TokenizeTool, BadUseAndBadInput) {
  const std::string folder = "'" + qwenTokenizerFolder() + "'";
  const test_support::TempFolder temp;
  const std::string absent = temp / "absent";  // a path nothing else can create
  // Status 1 stands for wrong arguments, 2 for a tokenizer or input that could not be used.
  const struct {
    std::string arguments, input;
    int status;
    std::string output;  // standard error
  } cases[] = {
      {"", "", 1, "usage: tokenize --tokenizer DIR [--decode [--skip-special-tokens]] < input\n"},
      {"--tokenizer", "", 1, "usage: tokenize --tokenizer DIR [--decode [--skip-special-tokens]] < input\n"},
      {"--tokenizer '" + absent + "'", "x", 2, "tokenize: Could not read the tokenizer file " + absent + "\n"},
      {"--tokenizer " + folder + " --decode", "{\"ids\": [1]}", 2,
       "tokenize: the input is not a JSON array of token ids\n"},
      {"--tokenizer " + folder + " --decode", "[1, \"two\"]", 2, "tokenize: \"two\" is not a token id\n"},
      {"--tokenizer " + folder + " --decode", "[1, 999999]", 2,
       "tokenize: token id 999999 is not in the vocabulary\n"},
  };
  for (const auto& c : cases) {
    // The order of the redirections matters: standard error first takes over the pipe, then
    // standard output alone goes to /dev/null. The other way round, both would be discarded and
    // output would be empty.
    const CommandResult result = runCommand(tool(c.arguments) + " 2>&1 >/dev/null", c.input);
    EXPECT_EQ(result.status, c.status) << c.arguments;
    EXPECT_EQ(result.output, c.output) << c.arguments;
  }
}
