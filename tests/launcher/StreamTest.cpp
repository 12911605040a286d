// The message stream: pass-through of everything no service consumes,
// framing across and within reads, hostile lines, messages to the child.
#include <gtest/gtest.h>

#include "tests/launcher/Harness.h"

namespace {

using base::Json;
using namespace harness;

// Writes each chunk after the previous one was handed to the pipe, with a
// pause before the chunks marked "pause", and ends on its own.
const char* kWriter = R"(
const chunks = JSON.parse(require("fs").readFileSync(process.env.HOME + "/chunks.json", "utf8"));
const write = (text) => new Promise((done) => process.stdout.write(Buffer.from(text, "latin1"), done));
(async () => {
  for (const chunk of chunks) {
    if (chunk === "pause") { await new Promise((done) => setTimeout(done, 60)); continue; }
    await write(chunk);
  }
})();
)";

TEST(Stream, PassesThroughWhatNoServiceConsumes) {
  std::string deep = "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}\n";
  std::string huge = std::string(3 << 20, 'x') + "\n";
  std::string binary = std::string("\xff\xfe\x00\x41\x01", 5) + "\n";
  std::vector<std::string> chunks = {
      "plain text\n",
      "[1,2]\n\"scalar\"\n\n",
      "{\"menu\":\"x\"}\n{\"menu\":[{\"id\":\"a\"}]}\n{\"watch\":\"apps\",\"x\":1}\n{\"popUp\":true}\n",
      "{\"sp",
      "pause",
      "lit\":1}",
      "pause",
      "\n{\"a\":1}\n{\"b\":2}\n",
      "crlf\r\n",
      "{\"url\":\"hello:x\",\"result\":null}\n",
      huge,
      binary,
      deep,
      "partial line dropped at the end",
  };
  std::string expected;
  for (const std::string& chunk : chunks)
    if (chunk != "pause" && chunk != chunks.back()) expected += chunk;

  for (const std::string& runtime : {kNode, kBun}) {
    TempFolder folder;
    Bundle bundle(folder.path());
    makeScriptBundle(bundle, kWriter, runtime);
    Json list = Json::array();
    for (const std::string& chunk : chunks) {
      std::string latin1;  // JSON strings carry the bytes as code points 0-255
      for (unsigned char c : chunk) {
        if (c < 0x80) {
          latin1.push_back(char(c));
        } else {
          latin1.push_back(char(0xC0 | (c >> 6)));
          latin1.push_back(char(0x80 | (c & 0x3F)));
        }
      }
      list.push_back(latin1);
    }
    Options options;
    options.home = folder / "home";
    writeText(options.home + "/chunks.json", list.dump());
    Result result = runToEnd(bundle.executable(), options, 30);
    EXPECT_EQ(result.status, 0) << runtime << result.errors;
    EXPECT_EQ(result.errors, "") << runtime;
    ASSERT_EQ(result.output.size(), expected.size()) << runtime;
    EXPECT_TRUE(result.output == expected) << runtime;
  }
}

TEST(Stream, ALineOf64MiBWithoutALineFeedPassesThroughWhole) {
  // Far beyond what a message may be: the launcher passes it on as it comes
  // rather than holding it, and the lines after it are read as before (the
  // short unfinished line at the end is dropped, as any is).
  const std::string endless(64u << 20, 'x');
  const std::vector<std::string> chunks = {endless, "\n{\"a\":1}\n", endless.substr(0, 1000)};
  TempFolder folder;
  Bundle bundle(folder.path());
  makeScriptBundle(bundle, kWriter, kNode);
  Options options;
  options.home = folder / "home";
  writeText(options.home + "/chunks.json", Json(chunks).dump());
  Result result = runToEnd(bundle.executable(), options, 60);
  EXPECT_EQ(result.status, 0) << result.errors;
  EXPECT_EQ(result.errors, "");
  const std::string expected = endless + "\n{\"a\":1}\n";
  ASSERT_EQ(result.output.size(), expected.size());
  EXPECT_TRUE(result.output == expected);
}

TEST(Stream, ChildThatClosesItsOutputButKeepsRunning) {
  TempFolder folder;
  Bundle bundle(folder.path());
  makeScriptBundle(bundle, R"(
process.stdout.write("before\n", () => {
  require("fs").closeSync(1);
  setTimeout(() => process.exit(4), 300);
});
)");
  Options options;
  options.home = folder / "home";
  Result result = runToEnd(bundle.executable(), options);
  EXPECT_EQ(result.status, 4) << result.errors;
  EXPECT_EQ(result.output, "before\n");
}

TEST(Stream, TellsTheChildTheFrontApplication) {
  TempFolder folder;
  std::string desk = folder / "desktop";
  writeText(desk + "/scene.json", Json({{"applications", {{{"bundle", "com.example.other"}, {"pid", 4242}}}},
                                        {"front", "com.example.other"}})
                                      .dump());
  Bundle bundle(folder.path());
  makeScriptBundle(bundle, R"(
const rl = require("readline").createInterface({input: process.stdin});
rl.on("line", (line) => { console.log("got " + line); process.exit(0); });
)",
                   kNode, {{"menu", "child"}, {"front", "tell"}});
  Options options;
  options.home = folder / "home";
  options.environment = {{"TARNWELL_DESKTOP", "headless:" + desk}};
  Result result = runToEnd(bundle.executable(), options);
  EXPECT_EQ(result.status, 0) << result.errors;
  EXPECT_EQ(result.output, "got {\"front\":\"com.example.other\"}\n");
  // Nothing more is done to the desktop than the application's own set-up.
  auto journal = readJsonLines(desk + "/journal.jsonl");
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0]["op"], "activation-policy");
  EXPECT_EQ(journal[0]["policy"], "prohibited");
  EXPECT_EQ(journal[1]["op"], "url-schemes");
}

}  // namespace
