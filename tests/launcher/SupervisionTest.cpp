// Supervision: the death log, replacement on hang-up, restart, the
// crash-loop guard, termination, the reopen handshake and the root watch.
#include <cerrno>
#include <csignal>
#include <sys/wait.h>
#include <fcntl.h>
#include <memory>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/Files.h"
#include "tests/launcher/Harness.h"

namespace {

using base::Json;
using namespace harness;

// UTC time with exactly three digits of milliseconds. Used with regex_match, so the whole text
// must fit and nothing may follow the Z.
const std::regex kClock(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");

// A child that reports its pid and stays until it is ended.
const char* kStays = R"(
console.log("started " + process.pid);
setInterval(() => {}, 1000);
)";

// The place used when the description has no "log" member. It depends on the bundle identifier, so
// it holds for bundles named app.test.hello.
std::string logOf(const std::string& home) { return home + "/Library/Application Support/app.test.hello/shell.jsonl"; }

// Keeps the order of the log, so index 1 is the second record of that kind. A record without a
// "kind" is read as having an empty one instead of throwing.
std::vector<Json> kinds(const std::vector<Json>& records, const std::string& kind) {
  std::vector<Json> found;
  for (const Json& record : records)
    if (record.value("kind", "") == kind) found.push_back(record);
  return found;
}

// The launcher writes its log while the test runs, so a record has to be waited for. The count is
// a minimum: records that arrive in the meantime don't make the wait fail. Tests that need an
// exact number check the size afterwards.
bool logHas(const std::string& path, const std::string& kind, size_t count = 1, double seconds = 10) {
  return waitUntil([&] { return kinds(readJsonLines(path), kind).size() >= count; }, seconds);
}

// Pids printed by the child as "started <pid>" lines.
std::vector<pid_t> startedPids(const std::string& output) {
  // Pids come in the order of printing, so index 0 is the first child and the size tells how many
  // were started. Callers check the size before they index.
  std::vector<pid_t> pids;
  std::regex started(R"(started (\d+))");
  for (auto it = std::sregex_iterator(output.begin(), output.end(), started); it != std::sregex_iterator(); ++it)
    pids.push_back(std::stoi((*it)[1]));
  return pids;
}

// The "log" member may be absent, name a file ending in .jsonl or name a folder. In the last case
// each child gets a file of its own, and the test has to discover the name.
TEST(Supervision, DeathLogRecordsWhereTheRuntimeSays) {
  struct Row {
    const char* what;
    std::function<Json(const std::string& folder)> log;  // the "log" member, or null
    std::function<std::string(const std::string& folder, const std::string& home, pid_t child)> file;
  } rows[] = {
      {"default", [](const std::string&) { return Json(); },
       [](const std::string&, const std::string& home, pid_t) { return logOf(home); }},
      {"one file", [](const std::string& f) { return Json(f + "/all.jsonl"); },
       [](const std::string& f, const std::string&, pid_t) { return f + "/all.jsonl"; }},
      {"a folder", [](const std::string& f) { return Json(f + "/logs"); },
       [](const std::string& f, const std::string&, pid_t child) {
         // The name contains the time of the run, which the test can't predict, so it lists the
         // folder and takes the first entry. The folder is new, so that is the file just written.
         std::string name;
         FILE* list = popen(("ls " + f + "/logs").c_str(), "r");
         // Zero-filled, and the name stays empty if the listing fails. The pattern check below
         // then reports it instead of reading random bytes.
         char buffer[256] = {};
         if (list && fgets(buffer, sizeof buffer, list)) name = buffer;
         if (list) pclose(list);
         if (!name.empty() && name.back() == '\n') name.pop_back();
         // The time in the name has dashes where the records have colons, and the child's pid
         // follows it. The pid ties the file to the child whose end it records.
         EXPECT_TRUE(std::regex_match(name, std::regex(R"(shell-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}Z-)" +
                                                       std::to_string(child) + R"(\.jsonl)")))
             << name;
         return f + "/logs/" + name;
       }},
  };
  for (const Row& row : rows) {
    TempFolder folder;
    Bundle bundle(folder.path());
    Json extra = Json::object();
    // A null leaves the member out altogether, so the first row tests a description without "log"
    // and not one whose "log" is null.
    if (Json log = row.log(folder.path()); !log.is_null()) extra["log"] = log;
    makeScriptBundle(bundle, "console.log('started ' + process.pid)", kNode, extra);
    Options options;
    options.home = folder / "home";
    Launcher launcher(bundle.executable(), options);
    // Waiting for the launcher to end comes before any reading: the record is written when the
    // child exits, and after this no more can be added.
    ASSERT_EQ(launcher.wait(), 0) << row.what << launcher.errors();
    auto pids = startedPids(launcher.output());
    // Stops the test before pids[0] is used below.
    ASSERT_EQ(pids.size(), 1u) << row.what;
    std::string path = row.file(folder.path(), options.home, pids[0]);
    std::string text = readText(path);
    auto records = readJsonLines(path);
    ASSERT_EQ(records.size(), 1u) << row.what << " " << path;
    const Json& record = records[0];
    // Keys sorted, nothing else on the line.
    std::string expectedStart = "{\"at\":\"";
    // Since keys are sorted, "at" opens the line.
    EXPECT_EQ(text.substr(0, expectedStart.size()), expectedStart) << row.what;
    EXPECT_EQ(text.back(), '\n');
    EXPECT_TRUE(std::regex_match(record["at"].get<std::string>(), kClock)) << record;
    // "pid" is the launcher and "shell" the child. The time is copied from the record itself, as
    // its form was checked above, and the comparison then covers the whole set of members.
    Json expected = {{"at", record["at"]}, {"kind", "child-exit"}, {"pid", launcher.pid()},
                     {"reason", "exit"},   {"shell", pids[0]},     {"status", 0}};
    EXPECT_EQ(record, expected) << row.what;
    // Writing the parsed record out again must give the same bytes, which rules out extra spaces,
    // another key order and a second line.
    EXPECT_EQ(base::compact(record) + "\n", text) << row.what;
  }
}

TEST(Supervision, UnwritableDeathLogIsReported) {
  TempFolder folder;
  // A regular file stands where the log path needs a folder, so the folders below it can't be
  // created whatever the user's rights are.
  writeText(folder / "file", "");
  Bundle bundle(folder.path());
  makeScriptBundle(bundle, "process.exit(5)", kNode, {{"log", folder / "file/under/a/file.jsonl"}});
  Options options;
  options.home = folder / "home";
  Result result = runToEnd(bundle.executable(), options);
  // The missing log costs one line of error text and nothing more: the child still runs and its
  // own status, 5, is passed on.
  EXPECT_EQ(result.status, 5);
  EXPECT_EQ(result.errors, "death log unavailable\n");
}

TEST(Supervision, ChildKilledBySignal) {
  TempFolder folder;
  Bundle bundle(folder.path());
  makeScriptBundle(bundle, "console.log('started ' + process.pid); process.kill(process.pid, 'SIGKILL')");
  Options options;
  options.home = folder / "home";
  Launcher launcher(bundle.executable(), options);
  // 128 + 9, the shell convention for a program ended by signal 9.
  ASSERT_EQ(launcher.wait(), 137);
  auto records = readJsonLines(logOf(options.home));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["reason"], "signal");
  // In a record with reason "signal" the status is the bare signal number, without the 128 that
  // the launcher adds to its own exit status.
  EXPECT_EQ(records[0]["status"], 9);
  EXPECT_EQ(records[0]["signal"], "Killed");
  EXPECT_EQ(launcher.errors(), "");
}

TEST(Supervision, HangUpReplacesTheChild) {
  TempFolder folder;
  Bundle bundle(folder.path());
  makeScriptBundle(bundle, kStays, kBun);
  Options options;
  options.home = folder / "home";
  options.arguments = {"--flag"};
  Launcher launcher(bundle.executable(), options);
  ASSERT_TRUE(launcher.outputHas("started"));
  launcher.signal(SIGHUP);
  // The second pid proves that the replacement is running, not merely that the first child ended.
  ASSERT_TRUE(waitUntil([&] { return startedPids(launcher.output()).size() == 2; }));
  auto pids = startedPids(launcher.output());
  std::string log = logOf(options.home);
  ASSERT_TRUE(logHas(log, "shell-swapped"));
  auto records = readJsonLines(log);
  // Exactly two records, in this order: the end of the old child, then the swap.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["kind"], "child-exit");
  EXPECT_EQ(records[0]["shell"], pids[0]);
  EXPECT_EQ(records[0]["reason"], "signal");
  // The hang-up reaches the launcher, but the old child is ended by a termination signal, 15. A
  // child that handles termination thus gets the chance to finish in order.
  EXPECT_EQ(records[0]["status"], 15);
  EXPECT_EQ(records[0]["signal"], "Terminated");
  // A copy without its time can be compared whole, so an unexpected extra member would fail the
  // test.
  Json swapped = records[1];
  EXPECT_TRUE(std::regex_match(swapped["at"].get<std::string>(), kClock));
  swapped.erase("at");
  EXPECT_EQ(swapped, (Json{{"asked", "launcher-sighup"}, {"from", pids[0]}, {"kind", "shell-swapped"},
                           {"pid", launcher.pid()}, {"to", pids[1]}, {"waiting", 0}}));

  // The child ending by hang-up itself is replaced too.
  kill(pids[1], SIGHUP);
  // The launcher stays the same process through both swaps, and its output collects the pids of
  // all three children.
  ASSERT_TRUE(waitUntil([&] { return startedPids(launcher.output()).size() == 3; }));
  ASSERT_TRUE(logHas(log, "shell-swapped", 2));
  // "asked" tells the two causes apart: launcher-sighup for a signal sent to the launcher,
  // shell-sighup for a child that died of one.
  EXPECT_EQ(kinds(readJsonLines(log), "shell-swapped")[1]["asked"], "shell-sighup");

  launcher.signal(SIGTERM);
  // 128 + 15. The termination ends the third child without another swap, so the count below stays
  // at 2.
  EXPECT_EQ(launcher.wait(), 143);
  EXPECT_EQ(kinds(readJsonLines(log), "shell-swapped").size(), 2u);
}

// The child answers termination by waiting for a file named "go". This holds open the short time
// between the signal and the exit, in which the hang-up must have no effect.
TEST(Supervision, HangUpAfterTerminationIsIgnored) {
  TempFolder folder;
  Bundle bundle(folder.path());
  makeScriptBundle(bundle, R"(
const fs = require("fs");
process.on("SIGTERM", () => {
  console.log("term");
  setInterval(() => { if (fs.existsSync(process.env.HOME + "/go")) process.exit(7); }, 20);
});
console.log("started " + process.pid);
setInterval(() => {}, 1000);
)");
  Options options;
  options.home = folder / "home";
  Launcher launcher(bundle.executable(), options);
  ASSERT_TRUE(launcher.outputHas("started"));
  launcher.signal(SIGTERM);
  // The hang-up may be sent only after this line. Sent earlier, it could overtake the termination
  // and cause an ordinary replacement.
  ASSERT_TRUE(launcher.outputHas("term"));
  launcher.signal(SIGHUP);
  // Lets the child go after the hang-up has been sent; writing it sooner could end the child
  // before the case under test arises.
  writeText(options.home + "/go", "");
  // The child's own exit status, not 143: it handled the termination and chose how to end.
  EXPECT_EQ(launcher.wait(), 7);
  EXPECT_EQ(startedPids(launcher.output()).size(), 1u);
  EXPECT_TRUE(kinds(readJsonLines(logOf(options.home)), "shell-swapped").empty());
}

TEST(Supervision, InterruptIsPassedToTheChild) {
  TempFolder folder;
  Bundle bundle(folder.path());
  makeScriptBundle(bundle, kStays);
  Options options;
  options.home = folder / "home";
  Launcher launcher(bundle.executable(), options);
  ASSERT_TRUE(launcher.outputHas("started"));
  launcher.signal(SIGINT);
  // Killed by the interrupt before 10 s of life: no restart.
  EXPECT_EQ(launcher.wait(), 130);
  auto records = readJsonLines(logOf(options.home));
  ASSERT_EQ(records.size(), 1u);
  // The interrupt, signal 2, reached the child, which has no handler for it and died of it. The
  // launcher outlived the signal long enough to write the record, then ended with 128 + 2.
  EXPECT_EQ(records[0]["status"], 2);
}

TEST(Supervision, ReplacementThatCannotStartEnds71) {
  TempFolder folder;
  std::string runtime = folder / "node";
  // A link to the real node, so the test can make the runtime disappear without touching the
  // installed one.
  ASSERT_EQ(symlink(kNode.c_str(), runtime.c_str()), 0);
  Bundle bundle(folder.path());
  makeScriptBundle(bundle, kStays, runtime);
  Options options;
  options.home = folder / "home";
  Launcher launcher(bundle.executable(), options);
  ASSERT_TRUE(launcher.outputHas("started"));
  // The running child isn't affected, since its program is already loaded. Only the next start has
  // to look up the path and fails.
  unlink(runtime.c_str());
  launcher.signal(SIGHUP);
  // The same status and wording as when the first start of a child fails. The launcher doesn't
  // stay behind without a child.
  EXPECT_EQ(launcher.wait(), 71);
  EXPECT_EQ(launcher.errors(), runtime + ": no such file or directory\n");
}

// First run: `first` (JavaScript); later runs print "second" with the
// launcher's pid and arguments and stay.
std::string twoRuns(const std::string& first) {
  // A counter file in HOME tells the runs apart, so it survives the end of the launcher, and tests
  // that share a home would share the count. It is written before `first` runs, because that code
  // may end the process at once. The script prints the launcher's pid and not its own, as the new
  // launcher is what the tests must find and end.
  return R"(
const fs = require("fs");
const mark = process.env.HOME + "/runs";
const runs = fs.existsSync(mark) ? Number(fs.readFileSync(mark, "utf8")) : 0;
fs.writeFileSync(mark, String(runs + 1));
if (runs === 0) {
  console.log("first " + process.pid);
)" + first + R"(
} else {
  console.log("second " + process.env.HELLO_LAUNCHER_PID + " " + JSON.stringify(process.argv.slice(2)));
  setInterval(() => {}, 1000);
}
)";
}

pid_t secondLauncher(const std::string& output) {
  std::smatch match;
  // 0 means not found. Callers must check for it before they send a signal: kill with pid 0 would
  // go to the test's own process group.
  if (!std::regex_search(output, match, std::regex(R"(second (\d+))"))) return 0;
  return std::stoi(match[1]);
}

TEST(Supervision, Status75RestartsEvenYoungAndHosted) {
  // A restarted launcher loses its parent when the old one ends. As subreaper this process
  // inherits it and can later collect its exit status.
  becomeSubreaper();
  TempFolder folder;
  Bundle bundle(folder.path());
  // The child ends within moments and the launcher is marked as hosted. Either would rule out a
  // restart after a signal, as the next test shows, so status 75 has to override both.
  makeScriptBundle(bundle, twoRuns("process.exit(75);"));
  Options options;
  options.home = folder / "home";
  options.arguments = {"a", "--witness-wrapper"};
  options.environment = {{"MENU_BAR_HOSTED", "1"}};
  Launcher launcher(bundle.executable(), options);
  EXPECT_EQ(launcher.wait(), 0);  // the status of starting the new instance
  ASSERT_TRUE(launcher.outputHas("second"));
  // The line printed by the second run carries the pid of the new launcher, which the test didn't
  // start itself and couldn't know otherwise.
  pid_t restarted = secondLauncher(launcher.output());
  ASSERT_GT(restarted, 0);
  EXPECT_NE(restarted, launcher.pid());
  // The original arguments are kept in order and --restart-witness-after is added at the end.
  EXPECT_NE(launcher.output().find("[\"a\",\"--witness-wrapper\",\"--restart-witness-after\"]"), std::string::npos)
      << launcher.output();
  auto exits = kinds(readJsonLines(logOf(options.home)), "child-exit");
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(exits[0]["status"], 75);
  // The new instance isn't covered by the Launcher object, so it is ended and collected here. Left
  // alone it would outlive the test.
  kill(restarted, SIGTERM);
  // 143 is 128 + 15: the new launcher reacts to termination like the first.
  EXPECT_EQ(waitForPid(restarted, 10), 143);
}

TEST(Supervision, CrashLoopGuardAroundTenSeconds) {
  becomeSubreaper();
  TempFolder folder;
  // The child kills itself by interrupt after more than 10 s of life.
  std::string script = twoRuns("setTimeout(() => process.kill(process.pid, 'SIGINT'), 10300);");
  // Both bundles run at the same time, so the test waits a little over 10 seconds once instead of
  // twice. They need separate homes because the run counter lives there; with a shared one the
  // later start would already count as the second run.
  Bundle plain(folder / "plain");
  makeScriptBundle(plain, script);
  Bundle hosted(folder / "hosted");
  makeScriptBundle(hosted, script);
  Options plainOptions;
  plainOptions.home = folder / "home-plain";
  Options hostedOptions;
  hostedOptions.home = folder / "home-hosted";
  hostedOptions.environment = {{"MENU_BAR_HOSTED", "1"}};
  Launcher first(plain.executable(), plainOptions);
  Launcher second(hosted.executable(), hostedOptions);

  // The child lives for 10.3 seconds, just past the 10-second limit, so its death by signal leads
  // to a restart and the old launcher ends with 0. The wait of 20 seconds has to cover that life.
  EXPECT_EQ(first.wait(20), 0);
  ASSERT_TRUE(first.outputHas("second"));
  pid_t restarted = secondLauncher(first.output());
  ASSERT_GT(restarted, 0);
  kill(restarted, SIGTERM);
  EXPECT_EQ(waitForPid(restarted, 10), 143);

  // Hosted: never restarted for a signal.
  EXPECT_EQ(second.wait(20), 130);
  EXPECT_EQ(second.output().find("second"), std::string::npos);
}

TEST(Supervision, TerminationNeverRestarts) {
  becomeSubreaper();
  TempFolder folder;
  Bundle bundle(folder.path());
  makeScriptBundle(bundle, R"(
console.log("started " + process.pid);
setTimeout(() => console.log("old"), 10300);
setInterval(() => {}, 1000);
)");
  Options options;
  options.home = folder / "home";
  Launcher launcher(bundle.executable(), options);
  // "old" appears after 10.3 seconds. From then on a death by signal could cause a restart, so the
  // missing restart is due to the termination and not to the child's youth.
  ASSERT_TRUE(launcher.outputHas("old", 20));
  launcher.signal(SIGTERM);
  EXPECT_EQ(launcher.wait(), 143);
  EXPECT_EQ(startedPids(launcher.output()).size(), 1u);
  // Nothing was started again: a new launcher would be ours to adopt.
  errno = 0;
  // -1 with ECHILD means that this process has no child left, running or ended. A running one
  // would give 0 and an ended one its pid. That conclusion needs becomeSubreaper above, and errno
  // is cleared so that an old value can't pass the next check.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// User signal 1 kills a process that has no handler for it. The launcher therefore holds a reopen
// back until the child reports with the signal named in HELLO_REOPEN_READY_SIGNAL that it is
// listening.
TEST(Supervision, ReopenWaitsUntilTheChildListens) {
  TempFolder folder;
  Bundle bundle(folder.path());
  // bun installs no handler for user signal 1 by itself.
  makeScriptBundle(bundle, R"(
const fs = require("fs");
console.log("started " + process.pid);
const poll = setInterval(() => {
  if (!fs.existsSync(process.env.HOME + "/go")) return;
  clearInterval(poll);
  process.on("SIGUSR1", () => { console.log("reopened"); process.exit(0); });
  process.kill(Number(process.env.HELLO_LAUNCHER_PID), "SIG" + process.env.HELLO_REOPEN_READY_SIGNAL);
}, 20);
setInterval(() => {}, 1000);
)",
                   kBun);
  Options options;
  options.home = folder / "home";
  Launcher launcher(bundle.executable(), options);
  ASSERT_TRUE(launcher.outputHas("started"));
  pid_t child = startedPids(launcher.output())[0];
  std::string log = logOf(options.home);
  // Sent while the child has no handler yet. Waiting for the record next makes sure that the
  // launcher has seen the signal and postponed it before the child is allowed to go on.
  launcher.signal(SIGUSR1);
  ASSERT_TRUE(logHas(log, "reopen-waiting"));
  // The child now installs its handler first and tells the launcher second. The reverse order
  // would let the signal arrive unhandled.
  writeText(options.home + "/go", "");
  // 0 comes from the exit inside the child's handler. Had the signal killed the child, the status
  // would not be 0.
  EXPECT_EQ(launcher.wait(), 0);
  EXPECT_NE(launcher.output().find("reopened"), std::string::npos);
  auto resumed = kinds(readJsonLines(log), "reopen-resumed");
  ASSERT_EQ(resumed.size(), 1u);
  // The waiting and the resumed record name the same child, so the reopen went to the process it
  // was held back for and not to a replacement.
  EXPECT_EQ(resumed[0]["shell"], child);
  EXPECT_EQ(kinds(readJsonLines(log), "reopen-waiting")[0]["shell"], child);
}

TEST(Supervision, ReopenGoesStraightToAChildWithAHandler) {
  TempFolder folder;
  Bundle bundle(folder.path());
  makeScriptBundle(bundle, R"(
process.on("SIGUSR1", () => { console.log("reopened"); process.exit(0); });
console.log("started " + process.pid);
setInterval(() => {}, 1000);
)");
  Options options;
  options.home = folder / "home";
  Launcher launcher(bundle.executable(), options);
  ASSERT_TRUE(launcher.outputHas("started"));
  // The script installs its handler before it prints "started", so once that line was seen the
  // handler is in place.
  launcher.signal(SIGUSR1);
  EXPECT_EQ(launcher.wait(), 0);
  EXPECT_NE(launcher.output().find("reopened"), std::string::npos);
  // The signal was delivered at once, without a detour through the waiting state and without a
  // ready signal, which this child never sends.
  EXPECT_TRUE(kinds(readJsonLines(logOf(options.home)), "reopen-waiting").empty());
}

// The child starts a grandchild and reports both.
const char* kFamily = R"(
const grandchild = require("child_process").spawn("sleep", ["30"], {stdio: "ignore"});
console.log("started " + process.pid + " " + grandchild.pid);
setInterval(() => {}, 1000);
)";

TEST(Supervision, LeavesWithAParentThatWentAway) {
  becomeSubreaper();
  TempFolder folder;
  Bundle bundle(folder.path());
  makeScriptBundle(bundle, kFamily);
  Options options;
  options.home = folder / "home";
  // Puts a shell between the test and the launcher. The launcher's parent can then be made to go
  // away while the test itself keeps running.
  options.throughShell = true;
  Launcher launcher(bundle.executable(), options);
  ASSERT_TRUE(launcher.outputHas("started"));
  std::smatch match;
  std::string output = launcher.output();
  ASSERT_TRUE(std::regex_search(output, match, std::regex(R"(started (\d+) (\d+))")));
  pid_t child = std::stoi(match[1]), grandchild = std::stoi(match[2]);
  // Read before the shell is released, since the record is later compared with the pid of a
  // process that no longer exists.
  pid_t shell = launcher.shell();
  launcher.releaseShell();
  // Losing the parent is an orderly end, so the status is 0 although the child was ended from
  // outside.
  EXPECT_EQ(launcher.wait(), 0);
  auto gone = kinds(readJsonLines(logOf(options.home)), "parent-gone");
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0]["parent"], shell);
  EXPECT_EQ(gone[0]["shell"], child);
  // The child stands under "shell"; "descendants" lists what the child started in turn. The exact
  // comparison also shows that the child isn't repeated there.
  EXPECT_EQ(gone[0]["descendants"], Json::array({grandchild}));
  // The grandchild is not a direct child of the launcher and may vanish slightly later, so it is
  // waited for. The sleep of 30 seconds is longer than that wait is meant to last, so it has to be
  // ended by the launcher to disappear in time.
  EXPECT_TRUE(waitUntil([&] { return !alive(grandchild); }));
  EXPECT_FALSE(alive(child));
}

// A hosted launcher started under a shell that then ended: it has lost its
// parent and waits `waitSeconds` for a new root, announced in its wait file.
struct LostRoot {
  // Declared first because the paths are built from it. It also goes last, so the launcher object
  // is destroyed while the folder still exists.
  TempFolder folder;
  std::unique_ptr<Launcher> launcher;
  std::string home = folder / "home";
  std::string waitFile = home + "/Library/Application Support/app.test.hello/awaiting-root.json";
  pid_t shell = 0;

  // The assertions in here leave just this function when they fail. Callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE, as they would otherwise go on with a launcher that may be null.
  void start(const std::string& waitSeconds) {
    becomeSubreaper();
    Bundle bundle(folder.path());
    makeScriptBundle(bundle, kStays);
    Options options;
    options.home = home;
    options.throughShell = true;
    options.environment = {{"MENU_BAR_HOSTED", "1"}, {"MENU_BAR_ROOT_WAIT_SECONDS", waitSeconds}};
    launcher = std::make_unique<Launcher>(bundle.executable(), options);
    // The child must be up before the shell goes: a launcher that loses its parent during start-up
    // takes another path, tested at the end.
    ASSERT_TRUE(launcher->outputHas("started"));
    shell = launcher->shell();
    launcher->releaseShell();
    // The wait file is the sign that the launcher has noticed the loss. A test that wrote its
    // answer earlier could have it replaced by the announcement.
    ASSERT_TRUE(waitUntil([&] { return base::fileExists(waitFile); }));
  }
};

TEST(Supervision, RootWaitEndsWithoutANewRoot) {
  LostRoot lost;
  // Long enough to write an answer into the file and short enough to let the wait run out.
  ASSERT_NO_FATAL_FAILURE(lost.start("1.5"));
  Launcher& launcher = *lost.launcher;
  const std::string& waitFile = lost.waitFile;
  pid_t shell = lost.shell;
  // If the file can't be parsed the value is null, and the expectations below fail with the
  // missing members instead of an exception from the parser.
  Json waiting = base::parseJson(readText(waitFile)).value_or(Json());
  EXPECT_EQ(waiting["lost"], shell);
  EXPECT_EQ(waiting["pid"], launcher.pid());
  EXPECT_TRUE(std::regex_match(waiting.value("at", ""), kClock));
  // A root of 1 does not adopt.
  base::replaceFile(waitFile, Json({{"pid", launcher.pid()}, {"root", 1}}).dump());
  EXPECT_EQ(launcher.wait(), 0);
  auto records = readJsonLines(logOf(lost.home));
  std::vector<std::string> order;
  for (const Json& record : records) order.push_back(record["kind"]);
  // The order matters: the launcher records that it is leaving before it ends its child, so
  // "child-exit" comes last.
  EXPECT_EQ(order, (std::vector<std::string>{"root-lost", "root-never-came", "parent-gone", "child-exit"}));
  // The variable is text, but the log holds a number, with its fraction kept.
  EXPECT_EQ(records[0]["waitSeconds"], 1.5);
  EXPECT_EQ(records[0]["parent"], shell);
  // Removed at the end of the wait, so nobody can mistake it for a launcher that is still waiting.
  EXPECT_FALSE(base::fileExists(waitFile));
}

TEST(Supervision, AdoptedThroughTheRootWaitFile) {
  LostRoot lost;
  // Far more than the test needs, so the wait can't run out before the adoption.
  ASSERT_NO_FATAL_FAILURE(lost.start("20"));
  Launcher& launcher = *lost.launcher;
  const std::string& waitFile = lost.waitFile;
  pid_t shell = lost.shell;
  auto pids = startedPids(launcher.output());
  ASSERT_FALSE(pids.empty());
  pid_t child = pids[0];
  // The answer names the waiting launcher and a living process, this one, as the new root. The
  // file is replaced and not edited, and the launcher has to notice the new content by itself.
  base::replaceFile(waitFile, Json({{"pid", launcher.pid()}, {"root", getpid()}}).dump());
  std::string log = logOf(lost.home);
  ASSERT_TRUE(logHas(log, "root-adopted"));
  Json adopted = kinds(readJsonLines(log), "root-adopted")[0];
  EXPECT_EQ(adopted["parent"], getpid());
  // The record keeps both sides of the change: the new root as "parent" and the shell that ended
  // as "lost".
  EXPECT_EQ(adopted["lost"], shell);
  EXPECT_EQ(adopted["shell"], child);
  EXPECT_FALSE(base::fileExists(waitFile));
  // Adoption leaves the launcher running with the child it had before, whose pid is in the record.
  EXPECT_TRUE(alive(launcher.pid()));
  launcher.signal(SIGTERM);
  EXPECT_EQ(launcher.wait(), 143);
  // A termination after the adoption is an ordinary end. The earlier loss of the parent is settled
  // and leaves no late record.
  EXPECT_TRUE(kinds(readJsonLines(log), "parent-gone").empty());
}

TEST(Supervision, ParentGoneBeforeTheChildStarts) {
  becomeSubreaper();
  TempFolder folder;
  Bundle bundle(folder.path());
  // Set up by hand, because the description must become a pipe and not the regular file a finished
  // script bundle has.
  bundle.info({{"CFBundleIdentifier", "app.test.hello"}, {"TarnwellURLSchemes", {"hello"}}});
  std::string script = bundle.resource("main.js", "require('fs').writeFileSync(process.env.HOME + '/ran', '')");
  // The description is a pipe: the launcher waits on it in the middle of
  // its start-up, while the test lets its parent go.
  std::string description = bundle.resources() + "/Hello-runtime.json";
  ASSERT_EQ(mkfifo(description.c_str(), 0644), 0);
  Options options;
  options.home = folder / "home";
  options.throughShell = true;
  Launcher launcher(bundle.executable(), options);
  int fifo = open(description.c_str(), O_WRONLY);  // returns once the launcher opened it
  ASSERT_GE(fifo, 0);
  pid_t shell = launcher.shell();
  // The launcher is now blocked in reading its description. Its parent has to go before the text
  // is written, or the child could be started first.
  launcher.releaseShell();
  std::string text = Json({{"bun", kNode}, {"shell", script}}).dump();
  // The text is short enough for the pipe's buffer, so one write takes it whole.
  ASSERT_EQ(write(fifo, text.data(), text.size()), ssize_t(text.size()));
  // Closing the last writer gives the launcher the end of the file, without which it would go on
  // reading.
  close(fifo);
  EXPECT_EQ(launcher.wait(), 0);
  // The script would have created this file as its first act, so its absence shows that no child
  // was started even though the description was complete.
  EXPECT_FALSE(base::fileExists(options.home + "/ran"));
  auto records = readJsonLines(logOf(options.home));
  // One record and no "child-exit", which fits a launcher that had no child to end. For the same
  // reason the list of descendants is empty, but present.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["kind"], "parent-gone");
  EXPECT_EQ(records[0]["parent"], shell);
  EXPECT_EQ(records[0]["descendants"], Json::array());
}

}  // namespace
