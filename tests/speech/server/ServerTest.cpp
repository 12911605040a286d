// The request-folder server driven in the test process, with a speaker that
// the test controls.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <regex>

#include <gtest/gtest.h>

#include "base/Loop.h"
#include "speech/server/JsonFile.h"
#include "speech/server/Server.h"
#include "tests/speech/server/ServerTestSupport.h"

namespace {

using namespace speech;
using server_test::dropRequest;
using server_test::namesIn;
using server_test::readJson;
using server_test::TempFolder;

// Answers every request after the test lets it through (when gated), and
// records what it saw.
class FakeSpeaker : public Speaker {
 public:
  // Stands in for the speaking itself. A test that replaces it does so before start(), because
  // speak() reads it without holding the lock.
  std::function<base::Json(const Request&, const std::string&, const ProgressCallback&)> behaviour =
      [](const Request& request, const std::string& id, const ProgressCallback&) -> base::Json {
    return {{"wav", "/audio/" + id + ".wav"}, {"sampleRate", 24000}, {"durationSeconds", 2.0},
            {"voice", request.voice.value_or("serena")}};
  };
  bool gated = false;

  // Notes the id first and only then waits at the gate, so a test can see that a request has
  // reached the speaker while it is still held there. The test goes on turning the loop meanwhile,
  // so this runs on another thread than the loop's.
  base::Json speak(const Request& request, const std::string& id, const ProgressCallback& progress) override {
    std::unique_lock lock(mutex_);
    started_.push_back(id);
    changed_.notify_all();
    // Each release() is worth one request. With released_ 1 and finished_ 0 the first passes and
    // makes finished_ 1; the next waits until released_ is 2.
    changed_.wait(lock, [&] { return !gated || released_ > finished_; });
    ++finished_;
    // The behaviour runs unlocked, so started() and release() stay usable from the test while it
    // works.
    lock.unlock();
    return behaviour(request, id, progress);
  }

  // May be called before the request arrives: the count is kept, and the request then passes
  // without waiting.
  void release() {
    std::lock_guard lock(mutex_);
    ++released_;
    changed_.notify_all();
  }
  // Lets every request through from now on.
  void openGate() {
    std::lock_guard lock(mutex_);
    // Changed under the lock because a waiting speak() reads it in its wait condition; the notify
    // below makes it look again.
    gated = false;
    changed_.notify_all();
  }
  // Gives a copy, as the speaking thread may append to the list at any moment.
  std::vector<std::string> started() const {
    std::lock_guard lock(mutex_);
    return started_;
  }

 private:
  // Guards the fields below, and `gated` too once requests are running. It is mutable so that the
  // const started() can lock it.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> started_;
  int released_ = 0;
  int finished_ = 0;
};

// Runs a real Server over a scratch home folder. Nothing on the loop happens by itself: the test
// has to turn it through runUntil() or turnFor(), while the speaker works on a thread of its own.
class ServerTest : public ::testing::Test {
 protected:
  ServerTest() : folders(home.path()) {}
  ~ServerTest() override {
    speaker.openGate();  // a failed test may leave a request waiting
    // Destroyed here and not with the members: the log mutex, the lines and the exit fields are
    // declared after the server, so they would go first, and the server's callbacks use them.
    server.reset();
  }

  // With both defaults at 300 seconds no idle tick falls within a test, so whatever happens comes
  // from start-up, the folder watch or a direct drain().
  void start(double idleExitSeconds = 300, double idleCheckSeconds = 300) {
    ServerSettings settings;
    settings.idleExitSeconds = idleExitSeconds;
    settings.idleCheckSeconds = idleCheckSeconds;
    settings.log = [this](const std::string& message) {
      std::lock_guard lock(logMutex);
      logs.push_back(message);
    };
    // Only records the call and its time, so the test process lives on and can check both.
    settings.exitWhenIdle = [this] {
      exited = true;
      exitedAt = base::monotonicSeconds();
    };
    server = std::make_unique<Server>(loop, folders, settings, speaker);
    std::string error;
    // A failed ASSERT returns from this helper only; the calling test goes on.
    ASSERT_TRUE(server->start(&error)) << error;
  }

  // Turns the loop until `done` holds; false after `seconds`.
  bool runUntil(const std::function<bool()>& done, double seconds = 10) {
    double deadline = base::monotonicSeconds() + seconds;
    // The condition is tested before the deadline, so one that already holds succeeds without a
    // turn of the loop.
    while (!done()) {
      if (base::monotonicSeconds() > deadline) return false;
      loop.runOnce(false);
      // Keeps the polling from using a whole processor while the speaker's thread works.
      usleep(2000);
    }
    return true;
  }

  // Turns the loop for `seconds`.
  void turnFor(double seconds) { runUntil([] { return false; }, seconds); }

  std::vector<std::string> logLines() {
    std::lock_guard lock(logMutex);
    return logs;
  }
  // The answer is put in place before its request is removed. Tests that go on to look at the
  // folders or the log therefore also wait until busy() is false.
  bool answered(const std::string& id) { return base::fileExists(folders.answerFile(id)); }

  // Members are built in this order and destroyed in reverse: `folders` needs the path of `home`,
  // and the loop and the speaker must outlive the server that uses them.
  TempFolder home;
  ServerFolders folders;
  base::Loop loop;
  FakeSpeaker speaker;
  std::unique_ptr<Server> server;
  std::mutex logMutex;
  std::vector<std::string> logs;
  bool exited = false;
  double exitedAt = 0;
};

TEST_F(ServerTest, StartMakesTheFoldersAndServerFile) {
  start(42);
  for (const std::string& folder : {folders.requests, folders.answers, folders.audio, folders.models})
    EXPECT_TRUE(base::isFolder(folder)) << folder;
  auto file = readJson(folders.serverFile());
  ASSERT_TRUE(file);
  EXPECT_EQ((*file)["pid"], getpid());
  EXPECT_EQ((*file)["idleExitSeconds"], 42.0);
  EXPECT_EQ((*file)["onDemand"], true);
  EXPECT_EQ((*file)["voices"].size(), 9u);
  // The models folder was found above but is not in this list, so it does not lie directly in the
  // root. No partial file of server.json is left either.
  EXPECT_EQ(namesIn(folders.root), (std::vector<std::string>{"answers", "audio", "requests", "server.json"}));
}

TEST_F(ServerTest, StartFailsBeforeWritingWhenAFolderCannotBeMade) {
  // The Library folder is a file: nothing below it can be made.
  base::replaceFile(home / "Library", "in the way");
  ServerSettings settings;
  Server failing(loop, folders, settings, speaker);
  std::string error;
  EXPECT_FALSE(failing.start(&error));
  // This is the system's own text for a path that leads through a plain file, so the cause must
  // reach the caller and not just the failure.
  EXPECT_NE(error.find("Not a directory"), std::string::npos) << error;
  EXPECT_FALSE(base::fileExists(folders.serverFile()));
}

TEST_F(ServerTest, RequestsAreTakenOneAtATimeInCreationOrder) {
  speaker.gated = true;
  base::makeFolders(folders.requests);
  // Created in this order; the names sort the other way. Requests left from
  // before the start are taken up at once.
  dropRequest(folders.requests, "zeta.json", R"({"text":"first"})");
  dropRequest(folders.requests, "alpha.json", R"({"text":"second","voice":"ryan"})");
  dropRequest(folders.requests, "mid.json", R"({"text":"third"})");
  start();

  // From here "zeta" is held at the gate, which keeps the server busy for the checks that follow.
  ASSERT_TRUE(runUntil([&] { return speaker.started().size() == 1; }));
  // While the first is spoken, folder events and drains find the server busy.
  dropRequest(folders.requests, "late.json", R"({"text":"fourth"})");
  turnFor(0.05);
  // Called directly, so the check does not depend on the folder watch having fired. A drain during
  // work must not start a second request.
  server->drain();
  EXPECT_EQ(speaker.started(), std::vector<std::string>{"zeta"});
  EXPECT_TRUE(server->busy());

  for (const char* id : {"zeta", "alpha", "mid", "late"}) {
    // Lets exactly one request through, so an answer out of turn would make the wait below run
    // out.
    speaker.release();
    ASSERT_TRUE(runUntil([&] { return answered(id); })) << id;
  }
  EXPECT_EQ(speaker.started(), (std::vector<std::string>{"zeta", "alpha", "mid", "late"}));
  ASSERT_TRUE(runUntil([&] { return !server->busy(); }));

  auto answer = readJson(folders.answerFile("alpha"));
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["voice"], "ryan");
  EXPECT_EQ((*answer)["durationSeconds"], 2.0);
  // The fake speaker gives no "ms"; the server adds it to the answer.
  EXPECT_TRUE((*answer)["ms"].is_number_integer());
  EXPECT_TRUE(namesIn(folders.requests).empty());
  EXPECT_EQ(namesIn(folders.answers), (std::vector<std::string>{"alpha.json", "late.json", "mid.json", "zeta.json"}));

  std::vector<std::string> lines = logLines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("cevap zeta 2\\.0 sn ses · [0-9]+ ms"))) << lines[0];
}

TEST_F(ServerTest, ProgressIsWrittenAtomicallyAndRemovedAtTheEnd) {
  std::vector<std::optional<base::Json>> seen;
  std::vector<std::string> answersDuring;
  // Runs on the speaker's thread and reads the file as soon as progress() returns, so the write
  // must be finished by then. The test reads `seen` only after the answer is there and the server
  // is no longer busy.
  speaker.behaviour = [&](const Request& request, const std::string& id, const ProgressCallback& progress) {
    for (double fraction : {0.25, 0.5, 1.0}) {
      progress(fraction);
      seen.push_back(readJson(folders.progressFile(id)));
    }
    answersDuring = namesIn(folders.answers);
    return base::Json{{"wav", "/w.wav"}, {"sampleRate", 24000}, {"durationSeconds", 0.08}, {"voice", "serena"}};
  };
  start();
  dropRequest(folders.requests, "p.json", R"({"text":"x"})");
  ASSERT_TRUE(runUntil([&] { return answered("p") && !server->busy(); }));

  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], (base::Json{{"progress", 0.25}}));
  EXPECT_EQ(seen[2], (base::Json{{"progress", 1.0}}));
  // Taken after the last report but before the answer: the progress file stands alone, without a
  // partial file beside it.
  EXPECT_EQ(answersDuring, std::vector<std::string>{"p.progress.json"});
  EXPECT_EQ(namesIn(folders.answers), std::vector<std::string>{"p.json"});  // no progress, no partial file
  EXPECT_TRUE(namesIn(folders.requests).empty());
}

TEST_F(ServerTest, ASpeakerFailureIsAFaultAnswer) {
  speaker.behaviour = [](const Request& request, const std::string& id, const ProgressCallback& progress) -> base::Json {
    // Reports progress before failing, so a progress file exists that the fault path has to clear
    // away. The listing of the answers folder below shows that it did.
    progress(0.5);
    if (request.text.empty()) throw std::runtime_error("Input text is empty");
    return {{"wav", "/w.wav"}, {"sampleRate", 24000}, {"durationSeconds", 1.0}, {"voice", "serena"}};
  };
  start();
  dropRequest(folders.requests, "empty.json", R"({"text":""})");
  ASSERT_TRUE(runUntil([&] { return answered("empty") && !server->busy(); }));
  // A second request proves that the failure did not stop the server from taking more.
  dropRequest(folders.requests, "next.json", R"({"text":"goes on"})");
  ASSERT_TRUE(runUntil([&] { return answered("next") && !server->busy(); }));

  // Compared byte for byte: a fault answer holds the message alone, without "ms" or a voice.
  EXPECT_EQ(base::readFile(folders.answerFile("empty")), R"({"fault":"Input text is empty"})");
  EXPECT_EQ(namesIn(folders.answers), (std::vector<std::string>{"empty.json", "next.json"}));
  EXPECT_TRUE(namesIn(folders.requests).empty());
  ASSERT_EQ(logLines().size(), 2u);
  EXPECT_EQ(logLines()[0], "hata empty Input text is empty");
}

TEST_F(ServerTest, OnlyPlainJsonNamesAreTaken) {
  start();
  for (const char* name : {".pending.json", "x.json.tmp", "notes.txt", "x.json.partial"})
    base::replaceFile(base::joinPath(folders.requests, name), R"({"text":"not yet"})");
  turnFor(0.05);
  // An explicit drain shows that the names themselves are refused, and not merely that no folder
  // event came.
  server->drain();
  EXPECT_TRUE(speaker.started().empty());

  // A rename writes no contents, so the new name alone must be enough for the request to be taken.
  std::filesystem::rename(base::joinPath(folders.requests, "x.json.tmp"), base::joinPath(folders.requests, "x.json"));
  ASSERT_TRUE(runUntil([&] { return answered("x") && !server->busy(); }));
  EXPECT_EQ(speaker.started(), std::vector<std::string>{"x"});
  // The names that were passed over stay where they are; the server removes only what it took as a
  // request.
  EXPECT_EQ(namesIn(folders.requests), (std::vector<std::string>{".pending.json", "notes.txt", "x.json.partial"}));
}

TEST_F(ServerTest, ARequestStillBeingWrittenInPlaceIsReadOnceComplete) {
  start();
  const std::string path = base::joinPath(folders.requests, "slow.json");
  // Opened under its final name on purpose, unlike dropRequest(), so the server can meet it half
  // written.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "{\"text\":", 8), 8);
  turnFor(0.1);  // the drain has looked at it by now
  EXPECT_FALSE(answered("slow"));
  // This adds no name to the folder, so a watch on its entries alone would not report it. The
  // request must still be read again and then spoken once, without a fault in between.
  ASSERT_EQ(::write(fd, "\"done\"}", 7), 7);
  ::close(fd);
  ASSERT_TRUE(runUntil([&] { return answered("slow") && !server->busy(); }));
  EXPECT_FALSE(readJson(folders.answerFile("slow"))->contains("fault"));
  EXPECT_EQ(speaker.started(), std::vector<std::string>{"slow"});

  // One that stays broken is answered with a fault once the grace is over.
  dropRequest(folders.requests, "broken.json", "{\"text\":");
  ASSERT_TRUE(runUntil([&] { return answered("broken") && !server->busy(); }));
  auto fault = readJson(folders.answerFile("broken"));
  // The fault is the only key, as in any other failure.
  EXPECT_EQ(fault->size(), 1u);
  EXPECT_EQ((*fault)["fault"].get<std::string>().rfind("The request is not valid JSON: ", 0), 0u);
}

TEST_F(ServerTest, AnUnremovableRequestIsAnsweredOnce) {
  start();
  // The name passes as a request, but reading refuses it because it is not a regular file, so it
  // gets a fault answer.
  base::makeFolders(base::joinPath(folders.requests, "folder.json"));
  ASSERT_TRUE(runUntil([&] { return answered("folder") && !server->busy(); }));
  // Later drains pass it by and take other requests.
  dropRequest(folders.requests, "after.json", R"({"text":"x"})");
  ASSERT_TRUE(runUntil([&] { return answered("after") && !server->busy(); }));
  // One more drain gives the server a further chance to answer the folder twice.
  server->drain();
  turnFor(0.05);
  int faults = 0;
  // Counted in the log because a second answer would replace the first under the same name and
  // could not be seen in the folder.
  for (const std::string& line : logLines()) faults += line.rfind("hata folder ", 0) == 0;
  EXPECT_EQ(faults, 1);
  EXPECT_TRUE(speaker.started() == std::vector<std::string>{"after"});
}

TEST_F(ServerTest, ARequestFoundBesideAnAnswerWrittenAfterItIsOnlyRemoved) {
  // A run killed after putting the answer in place, before removing the
  // request, progress file and all.
  base::makeFolders(folders.answers);
  dropRequest(folders.requests, "done.json", R"({"text":"x"})");
  struct stat request {};
  ASSERT_EQ(::lstat(base::joinPath(folders.requests, "done.json").c_str(), &request), 0);
  const base::Json first = {{"wav", "/first.wav"}, {"sampleRate", 24000}, {"durationSeconds", 1.0}, {"voice", "ryan"}};
  // Passing the request's change time puts the answer's time past it, even if both were written
  // within one tick of the clock. That order is what marks the request as already answered.
  write(first, folders.answerFile("done"), true, &request.st_ctim);
  base::replaceFile(folders.progressFile("done"), R"({"progress":1})");
  base::replaceFile(folders.progressFile("done") + ".partial", "{");
  // An id used again: its answer is older than the request.
  base::replaceFile(folders.answerFile("again"), R"({"fault":"from before"})");
  dropRequest(folders.requests, "again.json", R"({"text":"y"})");

  start();
  ASSERT_TRUE(runUntil([&] { return namesIn(folders.requests).empty() && !server->busy(); }));
  EXPECT_EQ(speaker.started(), std::vector<std::string>{"again"});
  // Equal to what was written before the start: "done" was neither spoken again nor overwritten,
  // only its request and its leftovers were removed.
  EXPECT_EQ(readJson(folders.answerFile("done")), first);
  EXPECT_EQ((*readJson(folders.answerFile("again")))["wav"], "/audio/again.wav");
  EXPECT_EQ(namesIn(folders.answers), (std::vector<std::string>{"again.json", "done.json"}));
}

TEST_F(ServerTest, HalfWrittenWavFilesOfOursAreRemoved) {
  // What killed WAV exports leave: "." + name + "." + UUID + ".wav".
  const std::string uuid = "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9";
  const std::string out = home / "out";
  const std::vector<std::string> ours = {"." + std::string("gone.") + uuid + ".wav", ".abc." + uuid + ".wav"};
  // Apart from the plain "notes.wav", each name breaks one part of the pattern: no UUID, no
  // leading dot, a UUID in small letters, or something after ".wav".
  const std::vector<std::string> notOurs = {"notes.wav", ".abc.wav", "abc." + uuid + ".wav",
                                            ".abc." + std::string("0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9") + ".wav",
                                            ".abc." + uuid + ".wav.txt"};
  for (const auto& name : ours) base::replaceFile(base::joinPath(folders.audio, name), "RIFF");
  for (const auto& name : notOurs) base::replaceFile(base::joinPath(folders.audio, name), "RIFF");
  // In a client's own folder only those of the request's own file go.
  for (const std::string name : {".mine." + uuid + ".wav", ".yours." + uuid + ".wav"})
    base::replaceFile(base::joinPath(out, name), "RIFF");
  // Holds the request at the speaker, so the listing of `out` below shows what was removed before
  // any speaking began.
  speaker.gated = true;
  start();
  std::vector<std::string> left = notOurs;
  std::sort(left.begin(), left.end());
  // The loop has not been turned yet, so the audio folder is swept within start() itself.
  EXPECT_EQ(namesIn(folders.audio), left);

  dropRequest(folders.requests, "mine.json", R"({"text":"x","out":")" + out + R"(/mine.wav"})");
  ASSERT_TRUE(runUntil([&] { return speaker.started().size() == 1; }));
  // The request's file is "mine.wav", so only leftovers named after "mine" go. The other one has
  // the same form but belongs to a different file, and it stays.
  EXPECT_EQ(namesIn(out), std::vector<std::string>{".yours." + uuid + ".wav"});
  speaker.release();
  ASSERT_TRUE(runUntil([&] { return answered("mine") && !server->busy(); }));
}

TEST_F(ServerTest, IdleExitWaitsForPendingAndRunningWork) {
  speaker.gated = true;
  // Exit after 0.3 idle seconds, looked at every 0.05.
  start(0.3, 0.05);
  dropRequest(folders.requests, "a.json", R"({"text":"x"})");
  ASSERT_TRUE(runUntil([&] { return speaker.started().size() == 1; }));
  // b lies in the folder while a is spoken; both hold the exit off however
  // many ticks pass.
  dropRequest(folders.requests, "b.json", R"({"text":"y"})");
  // Twice the idle limit: the exit would have come by now if held or waiting requests counted as
  // idleness.
  turnFor(0.6);
  EXPECT_FALSE(exited);

  // The first release is for a, the second is kept for b, which then passes the gate without
  // waiting.
  speaker.release();
  speaker.release();
  ASSERT_TRUE(runUntil([&] { return answered("b") && !server->busy(); }));
  const double lastAnswer = base::monotonicSeconds();
  EXPECT_FALSE(exited);
  ASSERT_TRUE(runUntil([&] { return exited; }));
  // A little under 0.3, because the moment of the last answer is noted by polling, slightly after
  // the server itself became idle.
  EXPECT_GE(exitedAt - lastAnswer, 0.25);
  // The limit of 0.3 seconds is cut to a whole 0 in the text.
  EXPECT_EQ(logLines().back(), "boşta 0 sn, çıkılıyor");
}

TEST_F(ServerTest, ARequestTheWatchMissedIsTakenAtTheNextTick) {
  // Ticks come every 0.05 seconds while the exit stays far off. A tick must therefore look for
  // requests too; with the default of 300 the wait below would run out after 10 seconds.
  start(300, 0.05);
  // A requests folder made anew after start-up is not the one being watched.
  std::filesystem::rename(folders.requests, folders.requests + ".old");
  base::makeFolders(folders.requests);
  dropRequest(folders.requests, "quiet.json", R"({"text":"x"})");
  ASSERT_TRUE(runUntil([&] { return answered("quiet"); }));
}

}  // namespace
