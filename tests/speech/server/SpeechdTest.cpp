// speechd as a program: its files, its answers to requests it cannot use, its
// failures and its idle exit. The model hub it is pointed at refuses every
// connection, so every request that gets as far as the engine is answered
// with the download's fault.
#include <sys/stat.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "tests/speech/server/SpeechdProcess.h"

namespace {

using server_test::dropRequest;
using server_test::namesIn;
using server_test::readJson;
using server_test::SpeechdProcess;
using server_test::TempFolder;
using server_test::waitUntil;

// Port 1 on the loopback address, so the attempt to connect ends on this machine and the tests
// need no network. SpeechdProcess adds HOME and PATH to this map itself.
const std::map<std::string, std::string> kNoHub = {{"HF_ENDPOINT", "http://127.0.0.1:1"}};

// Two runs share one home folder. The inner scope matters: leaving it destroys the first
// SpeechdProcess, which kills and reaps the child before the second one starts.
TEST(Speechd, EachStartWritesServerJson) {
  TempFolder home;
  {
    SpeechdProcess first(home.path(), {"--idle", "7.5"}, kNoHub);
    ASSERT_TRUE(first.waitUntilServing());
    auto file = readJson(first.folders().serverFile());
    EXPECT_EQ((*file)["idleExitSeconds"], 7.5);
    EXPECT_EQ((*file)["onDemand"], true);
    // Entries 0 and 8 are compared whole, which pins the order of the list as well as the members
    // of an entry.
    EXPECT_EQ((*file)["voices"][0], (base::Json{{"id", "ryan"}, {"language", "English"}}));
    EXPECT_EQ((*file)["voices"][8], (base::Json{{"id", "uncle-fu"}, {"language", "Chinese"}}));
    for (const char* folder : {"qwen/requests", "qwen/answers", "qwen/audio", "models"})
      EXPECT_TRUE(base::isFolder(first.folders().say + "/" + folder)) << folder;
  }
  // "soon" is not a number: the server must still start, and report 300 seconds.
  SpeechdProcess second(home.path(), {"--idle", "soon"}, kNoHub);
  // The first run's server.json still lies in this home. waitUntilServing compares the pid in it
  // with the child's, so the old file cannot pass for the new server.
  ASSERT_TRUE(second.waitUntilServing());
  EXPECT_EQ((*readJson(second.folders().serverFile()))["idleExitSeconds"], 300.0);
  EXPECT_EQ(namesIn(second.folders().root), (std::vector<std::string>{"answers", "audio", "requests", "server.json"}));
}

TEST(Speechd, UnusableRequestsAreAnsweredWithFaults) {
  TempFolder home;
  speech::ServerFolders folders(home.path());
  base::makeFolders(folders.requests);
  const std::string requests = folders.requests + "/";
  // Lying there before the start, and dropped while it runs.
  dropRequest(folders.requests, "notjson.json", "Merhaba");
  dropRequest(folders.requests, "notext.json", R"({"voice":"ryan"})");
  dropRequest(folders.requests, "wrongtype.json", R"({"text":"a","out":5})");
  // The text alone is 1048576 bytes and the JSON around it adds 11, so the file is 1048587 bytes,
  // just over the limit named in the fault.
  dropRequest(folders.requests, "huge.json", "{\"text\":\"" + std::string(size_t(1) << 20, 'a') + "\"}");
  // Nothing ever writes to this pipe. An ordinary blocking open for reading would wait forever, so
  // getting an answer, and answers to the other requests, shows the server does not hang on it.
  ASSERT_EQ(::mkfifo((requests + "pipe.json").c_str(), 0644), 0);
  SpeechdProcess speechd(home.path(), {}, kNoHub);
  ASSERT_TRUE(speechd.waitUntilServing());
  base::makeFolders(requests + "folder.json");
  // This file and the next hold usable requests, so only their names, a leading dot and a .tmp
  // ending, can keep them from being answered.
  base::replaceFile(requests + ".pending.json", R"({"text":"not yet"})");
  base::replaceFile(requests + "later.json.tmp", R"({"text":"not yet"})");

  // `id` is the request's file name without ".json"; it also names the answer file and appears in
  // the log line.
  struct Case {
    std::string id;
    std::string fault;
  };
  const Case cases[] = {
      {"notjson", "The request is not valid JSON: parse error at line 1, column 1: syntax error while parsing value - "
                  "invalid literal; last read: 'M'"},
      {"notext", "The request has no \"text\""},
      {"wrongtype", "The request's \"out\" is not a string"},
      {"huge", "The request file " + requests + "huge.json is larger than 1048576 bytes"},
      {"pipe", "The request file " + requests + "pipe.json is not a regular file"},
      {"folder", "The request file " + requests + "folder.json is not a regular file"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(waitUntil([&] { return base::fileExists(folders.answerFile(c.id)); })) << c.id;
    // The whole object is compared, so an answer with any member besides "fault" fails too.
    EXPECT_EQ(readJson(folders.answerFile(c.id)), (base::Json{{"fault", c.fault}})) << c.id;
  }
  // The server goes on: a usable request reaches the engine, whose download fails.
  dropRequest(folders.requests, "usable.json", R"({"text":"Merhaba."})");
  ASSERT_TRUE(waitUntil([&] { return base::fileExists(folders.answerFile("usable")); }));
  std::string fault = (*readJson(folders.answerFile("usable")))["fault"];
  // rfind with position 0 is a prefix test: what follows "Error: " comes from the failed
  // connection and is left open.
  EXPECT_EQ(fault.rfind("Generation failed: Failed to download models from ferrulelabs/sonorant-coreml. Check that "
                        "the repo exists and you have access. Error: ", 0), 0u) << fault;

  // Every request file is gone but the folder, which cannot be removed and is
  // not answered twice; names that are not requests were never touched.
  waitUntil([&] { return !base::fileExists(folders.requestFile("usable")); });
  EXPECT_EQ(namesIn(folders.requests), (std::vector<std::string>{".pending.json", "folder.json", "later.json.tmp"}));
  EXPECT_EQ(namesIn(folders.answers), (std::vector<std::string>{"folder.json", "huge.json", "notext.json",
                                                                 "notjson.json", "pipe.json", "usable.json",
                                                                 "wrongtype.json"}));
  std::vector<std::string> messages = speechd.messages();
  for (const Case& c : cases) {
    // Exactly one line each. For "folder" this is the real check, since its request stays in place
    // and could be picked up again.
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "hata " + c.id + " " + c.fault), 1) << c.id;
  }
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "hata usable " + fault), 1);
}

// The second request is dropped only after the first is answered, so the log must show download,
// fault, download, fault: a failed attempt is not remembered as final.
TEST(Speechd, AFailedDownloadIsTriedAgainWithTheNextRequest) {
  TempFolder home;
  SpeechdProcess speechd(home.path(), {}, kNoHub);
  ASSERT_TRUE(speechd.waitUntilServing());
  const speech::ServerFolders& folders = speechd.folders();
  for (const char* id : {"one", "two"}) {
    dropRequest(folders.requests, std::string(id) + ".json", R"({"text":"Merhaba."})");
    ASSERT_TRUE(waitUntil([&] { return base::fileExists(folders.answerFile(id)); })) << id;
  }
  std::vector<std::string> messages = speechd.messages();
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[0], "model indiriliyor ferrulelabs/sonorant-coreml 12hz-0.6b-customvoice");
  EXPECT_EQ(messages[1].rfind("hata one Generation failed: Failed to download models", 0), 0u) << messages[1];
  EXPECT_EQ(messages[2], messages[0]);
  EXPECT_EQ(messages[3].rfind("hata two Generation failed: Failed to download models", 0), 0u) << messages[3];
}

TEST(Speechd, FoldersThatCannotBeMadeEndTheServer) {
  TempFolder scratch;
  base::replaceFile(scratch / "home", "a file, not a folder");
  // The log needs a path of its own here, because the default one lies inside the home folder,
  // which is a plain file in this test.
  SpeechdProcess speechd(scratch / "home", {}, kNoHub, scratch / "speechd.log");
  // This must come before status() is read: waitForExit reaps the child and stores its status,
  // which until then is 0 and would look like a clean exit.
  ASSERT_TRUE(speechd.waitForExit(10));
  EXPECT_TRUE(WIFEXITED(speechd.status()));
  // 1 is the server's own exit code; a child that could not be executed would end with 127.
  EXPECT_EQ(WEXITSTATUS(speechd.status()), 1);
  std::vector<std::string> messages = speechd.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].rfind("klasör oluşturulamadı: ", 0), 0u) << messages[0];
}

TEST(Speechd, ExitsWhenIdleAtTheFirstTick) {
  TempFolder home;
  // Taken before the child is forked, so the measured time includes its start.
  const double started = base::monotonicSeconds();
  SpeechdProcess speechd(home.path(), {"--idle", "5"}, kNoHub);
  ASSERT_TRUE(speechd.waitUntilServing());
  ASSERT_TRUE(speechd.waitForExit(45));
  const double lived = base::monotonicSeconds() - started;
  // The idle limit of 5 seconds is long past by then: the exit comes with the first tick, about 30
  // seconds after the start, not when the limit runs out.
  EXPECT_GE(lived, 29.5);
  EXPECT_LT(lived, 40);
  EXPECT_TRUE(WIFEXITED(speechd.status()));
  EXPECT_EQ(WEXITSTATUS(speechd.status()), 0);
  // The message gives the configured limit, not the time the server really lived, and it is the
  // only line in the log.
  EXPECT_EQ(speechd.messages(), std::vector<std::string>{"boşta 5 sn, çıkılıyor"});
  EXPECT_TRUE(base::fileExists(speechd.folders().serverFile()));  // left in place
}

}  // namespace
