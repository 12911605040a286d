// Start-up: command-line modes, runtime description errors, the child's
// arguments and environment.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/launcher/Harness.h"

namespace {

using base::Json;
using namespace harness;

// The smallest information list that gets past the identifier check, so that rows using it fail
// for the reason they name.
const Json kInfo = {{"CFBundleIdentifier", "app.test.hello"}, {"TarnwellURLSchemes", {"hello"}}};

// One run of the launcher: setUp shapes a fresh bundle, then the status and both output streams
// are compared exactly. Output defaults to empty, since almost every row expects an error text
// alone.
struct ErrorRow {
  const char* what;
  std::function<void(Bundle&, const std::string& folder)> setUp;
  std::vector<std::string> arguments;
  int status;
  std::string errors;  // "@" stands for the bundle path, "%" for the test folder
  std::string output = "";
};

// Status 66 marks a description that can't be used, 71 a program that couldn't be started and 1 a
// wrong use of an option. The rows also fix the order of the checks: identifier, description,
// program, then shell.
TEST(Startup, FixedTextsAndStatuses) {
  const std::string unavailable = "runtime is unavailable: ";
  // A complete, startable bundle. In the usage rows nothing but the arguments can then be the
  // cause of the error.
  auto withScript = [](Bundle& bundle, const std::string&) {
    bundle.info(kInfo);
    bundle.runtime("Hello", {{"bun", kNode}, {"shell", bundle.resource("main.js", "")}});
  };
  std::vector<ErrorRow> rows = {
      {"no Info.plist", [](Bundle&, const std::string&) {}, {}, 66, unavailable + "CFBundleIdentifier is missing\n"},
      {"malformed XML Info.plist",
       [](Bundle& b, const std::string&) { b.infoBytes("<plist><dict><key>CFBundleIdentifier</key><string>x"); },
       {},
       66,
       unavailable + "CFBundleIdentifier is missing\n"},
      {"malformed binary Info.plist",
       [](Bundle& b, const std::string&) { b.infoBytes(std::string("bplist00\xd1\x01\x02", 11) + std::string(40, '\x7f')); },
       {},
       66,
       unavailable + "CFBundleIdentifier is missing\n"},
      {"identifier of the wrong type",
       [](Bundle& b, const std::string&) { b.info({{"CFBundleIdentifier", 7}}); },
       {"--which-runtime"},
       66,
       unavailable + "CFBundleIdentifier is missing\n"},
      {"--which-runtime without any description",
       [](Bundle& b, const std::string&) { b.info(kInfo, true); },
       {"--which-runtime"},
       66,
       unavailable + "Contents/Resources holds 0 *-runtime.json, none is Hello-runtime.json\n"},
      {"two candidates, neither matching",
       [](Bundle& b, const std::string&) {
         // With two descriptions and no matching name there is no single one to fall back on, so
         // the launcher refuses to choose. The message gives the number found.
         b.info(kInfo);
         b.runtime("a", Json::object());
         b.runtime("b", Json::object());
       },
       {},
       66,
       unavailable + "Contents/Resources holds 2 *-runtime.json, none is Hello-runtime.json\n"},
      {"a single candidate is used whatever its name",
       [](Bundle& b, const std::string&) {
         // The description is an empty object, yet the status is 0: --which-runtime prints the
         // chosen file name without checking for a program or shell. The extra "x" is ignored.
         b.info(kInfo);
         b.runtime("say", Json::object());
       },
       {"--which-runtime", "x"},
       0,
       "",
       "say-runtime.json\n"},
      {"not JSON",
       [](Bundle& b, const std::string&) {
         // Written as a plain resource because runtime() takes a Json value and couldn't produce
         // broken text.
         b.info(kInfo);
         b.resource("Hello-runtime.json", "{nope");
       },
       {},
       66,
       unavailable + "Hello-runtime.json is not a JSON object\n"},
      {"JSON but not an object",
       [](Bundle& b, const std::string&) {
         // Valid JSON, but a list. It gets the same message as text that can't be parsed.
         b.info(kInfo);
         b.resource("Hello-runtime.json", "[1]");
       },
       {},
       66,
       unavailable + "Hello-runtime.json is not a JSON object\n"},
      {"no program",
       [](Bundle& b, const std::string&) {
         // A "bun" that is a number counts as absent. The shell exists, so the complaint can only
         // be about the program.
         b.info(kInfo);
         b.runtime("Hello", {{"bun", 3}, {"shell", b.resource("main.js", "")}});
       },
       {},
       66,
       unavailable + "neither executable nor bun\n"},
      {"program not executable",
       [](Bundle& b, const std::string& folder) {
         b.info(kInfo);
         // Written without the executable flag that other rows pass as the last argument. The
         // shell path names the same existing file, which leaves the permission as the sole fault.
         writeText(folder + "/plain", "text");
         b.runtime("Hello", {{"bun", folder + "/plain"}, {"shell", folder + "/plain"}});
       },
       {},
       66,
       unavailable + "%/plain is not executable\n"},
      {"program is a folder",
       [](Bundle& b, const std::string& folder) {
         b.info(kInfo);
         // A folder usually has its execute bits set, so a bare permission test would accept it.
         // The launcher must also see that it isn't a regular file.
         b.runtime("Hello", {{"bun", folder}, {"shell", folder}});
       },
       {},
       66,
       unavailable + "% is not executable\n"},
      {"self-contained executable found nowhere",
       [](Bundle& b, const std::string&) {
         b.info(kInfo);
         // "executable" takes precedence, and a usable "bun" next to it is no fallback. The
         // message names the place inside Contents/MacOS where the tool was expected.
         b.runtime("Hello", {{"executable", "tool"}, {"bun", kNode}});
       },
       {},
       66,
       unavailable + "@/Contents/MacOS/tool is not executable\n"},
      {"no shell",
       [](Bundle& b, const std::string&) {
         b.info(kInfo);
         // The program is valid, so the check gets as far as the script.
         b.runtime("Hello", {{"bun", kNode}});
       },
       {},
       66,
       unavailable + "shell is missing\n"},
      {"shell path without a file",
       [](Bundle& b, const std::string&) {
         b.info(kInfo);
         // A shell path is given but leads to no file, which is reported in the same words as a
         // member that is absent.
         b.runtime("Hello", {{"bun", kNode}, {"shell", "~/nowhere.js"}});
       },
       {},
       66,
       unavailable + "shell is missing\n"},
      {"the identifier is checked before the description",
       [](Bundle& b, const std::string&) { b.runtime("Hello", {{"bun", 1}}); },
       {},
       66,
       unavailable + "CFBundleIdentifier is missing\n"},
      {"a runtime whose interpreter is missing cannot be started",
       [](Bundle& b, const std::string& folder) {
         b.info(kInfo);
         // The file exists and is executable, so it passes the checks of the description. Starting
         // it then fails because the kernel can't find the interpreter of its first line, and that
         // error is reported as "no such file" for the runtime itself. Hence 71 and no "runtime is
         // unavailable" in front.
         writeText(folder + "/runtime", "#!/nonexistent/interpreter\n", true);
         b.runtime("Hello", {{"bun", folder + "/runtime"}, {"shell", b.resource("main.js", "")}});
       },
       {},
       71,
       "%/runtime: no such file or directory\n"},
      {"--login alone", withScript, {"--login"}, 1, "usage: --login on|off|status\n"},
      {"--login with three arguments", withScript, {"--login", "on", "x"}, 1, "usage: --login on|off|status\n"},
      {"--login with another word", withScript, {"--login", "maybe"}, 1, "usage: --login on|off|status\n"},
      {"--login without an identifier",
       [](Bundle& b, const std::string&) {},
       {"--login", "status"},
       1,
       "usage: --login on|off|status\n"},
      {"--hotkey-plan alone", withScript, {"--hotkey-plan"}, 1, "usage: --hotkey-plan <front bundle id>\n"},
      {"--badge-plan alone",
       withScript,
       {"--badge-plan"},
       1,
       "usage: --badge-plan '{\"badge\":{\"pid\":<pid>,\"text\":<text>,\"ms\":<ms>}}'\n"},
  };
  for (const ErrorRow& row : rows) {
    // A new folder, bundle and home for each row, so no file left by one row can change the
    // outcome of another.
    TempFolder folder;
    Bundle bundle(folder.path());
    row.setUp(bundle, folder.path());
    Options options;
    options.home = folder / "home";
    options.arguments = row.arguments;
    Result result = runToEnd(bundle.executable(), options);
    std::string expected = row.errors;
    // The paths are known only once the folder exists, so they are filled in here. Just the first
    // "@" and the first "%" are replaced; a row may hold one of each.
    if (auto at = expected.find('@'); at != std::string::npos) expected.replace(at, 1, bundle.path());
    if (auto at = expected.find('%'); at != std::string::npos) expected.replace(at, 1, folder.path());
    // Expectations, not assertions: a failing row is named by its text and the remaining rows
    // still run.
    EXPECT_EQ(result.status, row.status) << row.what;
    EXPECT_EQ(result.errors, expected) << row.what;
    EXPECT_EQ(result.output, row.output) << row.what;
  }
}

// The child reports what it sees as one JSON line.
const char* kReport = R"(
const fs = require("fs");
const env = {};
for (const k of Object.keys(process.env).sort()) env[k] = process.env[k];
let stdin = "none";
try { stdin = fs.readlinkSync("/proc/self/fd/0"); } catch (e) {}
console.log(JSON.stringify({argv: process.argv.slice(1), env, stdin}));
)";

// Parses the first line and ignores what follows. If there is no line feed, find gives npos and
// the whole text is taken. Text that isn't JSON gives a null value, which the caller catches with
// is_object.
Json reportOf(const std::string& output) {
  auto line = output.substr(0, output.find('\n'));
  return base::parseJson(line).value_or(Json());
}

TEST(Startup, ChildArgumentsAndEnvironment) {
  TempFolder folder;
  Bundle bundle(folder.path());
  // Yields the path of the written script, which serves both as "shell" and as the first expected
  // argument.
  std::string script = bundle.resource("main.js", kReport);
  bundle.info({{"CFBundleIdentifier", "app.test.hello"},
               {"CFBundleURLTypes", {{{"CFBundleURLSchemes", {"Hello"}}}}}});
  // The name of the description supplies the prefix of the variables: say-it becomes SAY_IT_. The
  // bundle's own identifier and scheme play no part in it.
  bundle.runtime("say-it", {{"bun", kNode},
                            {"shell", script},
                            {"logs", "~/logs"},
                            {"data", "/data"},
                            {"socket", "/tmp/s.sock"},
                            {"copy", "Contents/copy"},
                            {"temporary", "true"},
                            {"environment", {{"EXTRA", "Contents/x"}, {"SAY_IT_LOG_ROOT", "/override"}}}});
  Options options;
  options.home = folder / "home";
  // The arguments must arrive unsplit and in order, including --witness-wrapper, which looks like
  // an option of the launcher but is handed on.
  options.arguments = {"one", "two words", "--witness-wrapper"};
  // Of these seven variables just KEEP_ME may reach the child. The other six are removed;
  // NODE_OPTIONS, for example, would otherwise change how the child's runtime starts.
  options.environment = {{"CLAUDE_CODE_ENTRYPOINT", "x"}, {"CLAUDECODE", "1"}, {"NODE_OPTIONS", "--inspect"},
                         {"BUN_BE_BUN", "1"},             {"MENU_BAR_HOSTED", "1"}, {"MENU_BAR_ROOT_WAIT_SECONDS", "x"},
                         {"KEEP_ME", "kept"}};
  Launcher launcher(bundle.executable(), options);
  ASSERT_EQ(launcher.wait(), 0);
  Json report = reportOf(launcher.output());
  ASSERT_TRUE(report.is_object()) << launcher.output() << launcher.errors();
  // The child's report leaves out the interpreter, so the list begins with the script.
  EXPECT_EQ(report["argv"], Json({script, "one", "two words", "--witness-wrapper"}));
  // The piped child reads a pipe.
  EXPECT_EQ(report["stdin"].get<std::string>().rfind("pipe:", 0), 0u) << report["stdin"];
  Json env = report["env"];
  // The whole environment is compared, so one variable too many fails as surely as one missing.
  // PATH starts with the folder of the runtime, /usr/bin for node, followed by the launcher's own
  // path, which is why /usr/bin occurs twice. SAY_IT_LOG_ROOT shows that an "environment" entry
  // wins over the value that "logs" would give.
  Json expected = {
      {"PATH", "/usr/bin:/usr/local/bin:/usr/bin:/bin"},
      {"HOME", options.home},
      {"KEEP_ME", "kept"},
      {"SAY_IT_LAUNCHER_PID", std::to_string(launcher.pid())},
      {"SAY_IT_HOSTED", "1"},  // the test is its parent, not process 1
      {"SAY_IT_REOPEN_READY_SIGNAL", "USR2"},
      {"SAY_IT_BUNDLE_PATH", bundle.path()},
      {"SAY_IT_LOG_ROOT", "/override"},
      {"TARNWELL_HOME", "/data"},
      {"SAY_IT_SOCKET_PATH", "/tmp/s.sock"},
      {"SAY_IT_COPY_OUTPUT_DIR", "Contents/copy"},  // only "environment" values resolve Contents/
      {"SAY_IT_TEMPORARY", "1"},
      {"EXTRA", bundle.path() + "/Contents/x"},
  };
  EXPECT_EQ(env, expected);
}

TEST(Startup, SelfContainedExecutableGetsNoScriptAndKeepsPath) {
  TempFolder folder;
  Bundle bundle(folder.path());
  bundle.info({{"CFBundleIdentifier", "app.test.hello"}, {"CFBundleName", "Hello"}});
  // The helper application's copy wins over Contents/MacOS.
  writeText(bundle.path() + "/Contents/Helpers/Hello.app/Contents/MacOS/tool",
            "#!/bin/sh\necho \"helper $# $1 $PATH $HELLO_TEMPORARY\"\ngrep -E 'SigIgn|SigBlk' /proc/self/status\n",
            true);
  // A different text from the helper's, so that picking the wrong copy shows in the output.
  writeText(bundle.path() + "/Contents/MacOS/tool", "#!/bin/sh\necho bundle\n", true);
  // The members besides "executable" are deliberately awkward: a bundled runtime that doesn't
  // exist, a true that is a boolean and not the string "true", and a number as an environment
  // value. None of them may keep the tool from starting.
  bundle.runtime("Hello", {{"executable", "tool"},
                           {"bunInBundle", "Contents/MacOS/missing"},
                           {"temporary", true},
                           {"environment", {{"A", "a"}, {"B", 2}}}});
  Options options;
  options.home = folder / "home";
  options.arguments = {"arg"};
  Result result = runToEnd(bundle.executable(), options);
  EXPECT_EQ(result.status, 0) << result.errors;
  // Not piped: the child writes straight to the launcher's output.
  // Signals start at their defaults, none blocked and none of the standard
  // ones ignored, although the launcher ignores several itself.
  std::string head = "helper 1 arg /usr/local/bin:/usr/bin:/bin \nSigBlk:\t0000000000000000\nSigIgn:\t";
  // Must stop the test on a mismatch, because the next line cuts the output at this length and
  // would throw if it were shorter or went on with something other than a number.
  ASSERT_EQ(result.output.substr(0, head.size()), head);
  uint64_t ignored = std::stoull(result.output.substr(head.size()), nullptr, 16);
  // Signal n is bit n - 1, so the mask covers signals 1 to 31. SIGPIPE, number 13, would show as
  // 0x1000. Real-time signals lie above the mask and are left out of the check.
  EXPECT_EQ(ignored & 0x7fffffffu, 0u) << result.output;
}

TEST(Startup, BunInBundleThatIsNotExecutableFallsBackToBun) {
  TempFolder folder;
  Bundle bundle(folder.path());
  // The file exists but lacks the execute permission, so the launcher has to test more than its
  // presence.
  writeText(bundle.path() + "/Contents/Runtime/bun", "not a program");
  makeScriptBundle(bundle, "console.log(process.execPath)", kNode, {{"bunInBundle", "Contents/Runtime/bun"}}, Json::object(),
                   false);
  Options options;
  options.home = folder / "home";
  Result result = runToEnd(bundle.executable(), options);
  EXPECT_EQ(result.status, 0) << result.errors;
  // The script prints the program that runs it, which proves that the fallback was started.
  EXPECT_EQ(result.output, "/usr/bin/node\n");

  // An executable one inside the bundle is used.
  writeText(bundle.path() + "/Contents/Runtime/bun", "#!/bin/sh\necho \"in bundle $1\"\n", true);
  result = runToEnd(bundle.executable(), options);
  EXPECT_EQ(result.output, "in bundle " + bundle.resources() + "/main.js\n");
}

TEST(Startup, BunChildReadsTheNullDeviceWhenNotPiped) {
  TempFolder folder;
  Bundle bundle(folder.path());
  makeScriptBundle(bundle,
                   "const fs = require('fs'); console.log(fs.readlinkSync('/proc/self/fd/0'), "
                   "fs.readFileSync(0, 'utf8').length); process.stdout.write('no line feed');",
                   kBun, Json::object(), Json::object(), false);
  Options options;
  options.home = folder / "home";
  // Reading standard input to its end must return at once with length 0. If the child had
  // inherited an open input instead, the read could block.
  Result result = runToEnd(bundle.executable(), options);
  EXPECT_EQ(result.status, 0) << result.errors;
  // The last text has no line feed and still comes out, because this child writes directly to the
  // launcher's output. In the piped mode an unfinished last line is dropped.
  EXPECT_EQ(result.output, "/dev/null 0\nno line feed");
}

}  // namespace
