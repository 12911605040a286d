// "--login on|off|status": the bundle's launch agents as autostart entries.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/Files.h"
#include "base/Plist.h"
#include "tests/launcher/Harness.h"

namespace {

using base::Json;
using namespace harness;

// The agent file named after this identifier decides the overall "status" that the launcher
// prints.
const char* kIdentity = "app.test.hello";

// Each fixture has its own temporary folder, declared first because the bundle and the other paths
// are built from it. The config folder lies outside the home folder, so a test can tell which of
// the two was used.
struct LoginFixture {
  TempFolder folder;
  Bundle bundle{folder.path()};
  std::string home = folder / "home";
  std::string config = folder / "config";
  std::string autostart = config + "/autostart";

  LoginFixture() { bundle.info({{"CFBundleIdentifier", kIdentity}, {"CFBundleName", "Hello"}}); }

  void agent(const std::string& name, const Json& description) {
    std::string agents = bundle.path() + "/Contents/Library/LaunchAgents";
    base::makeFolders(agents);
    writeText(agents + "/" + name, *base::plistBytes(description, base::PlistFormat::xml));
  }

  // An empty map stands for the fixture's own config folder. A map with any entry is passed on
  // unchanged, even when it sets XDG_CONFIG_HOME to "".
  Result login(const std::string& what, std::map<std::string, std::string> environment = {}) {
    Options options;
    options.home = home;
    options.arguments = {"--login", what};
    options.environment = environment.empty() ? std::map<std::string, std::string>{{"XDG_CONFIG_HOME", config}}
                                              : environment;
    return runToEnd(bundle.executable(), options);
  }
};

// Builds the exact line the launcher prints, with its key order and no spaces, since the tests
// compare the output as text. Values are not escaped, so names must hold no quotes or backslashes.
std::string line(const std::string& login, const std::string& status,
                 const std::vector<std::pair<std::string, std::string>>& agents) {
  std::string text = "{\"login\":\"" + login + "\",\"status\":\"" + status + "\",\"agents\":[";
  for (size_t i = 0; i < agents.size(); i++)
    text += (i ? "," : "") + std::string("{\"plist\":\"") + agents[i].first + "\",\"status\":\"" + agents[i].second + "\"}";
  return text + "]}\n";
}

TEST(Login, OnStatusOffRoundTrip) {
  LoginFixture f;
  // The service manager's "BundleProgram" names the program inside the bundle.
  f.agent("app.test.hello.helper.plist", {{"Label", "app.test.hello.helper"},
                                          {"BundleProgram", "Contents/Helpers/agent"},
                                          {"ProgramArguments", {"agent", "--serve"}}});
  f.agent("app.test.hello.plist", {{"Label", "app.test.hello"}, {"ProgramArguments", {"/bin/true", "--quiet"}}});
  f.agent("notes.txt", Json::object());  // not a .plist: not an agent
  // The launcher lists agents by file name, so the helper comes before the main agent ("h" sorts
  // before "p").
  const std::string helper = "app.test.hello.helper.plist", main = "app.test.hello.plist";
  const std::string helperEntry = f.autostart + "/app.test.hello.helper.desktop";
  const std::string mainEntry = f.autostart + "/app.test.hello.desktop";

  Result status = f.login("status");
  EXPECT_EQ(status.status, 0);
  EXPECT_EQ(status.output, line("off", "notRegistered", {{helper, "notRegistered"}, {main, "notRegistered"}}));
  EXPECT_FALSE(base::fileExists(mainEntry)) << "status never registers";

  Result on = f.login("on");
  EXPECT_EQ(on.status, 0) << on.errors;
  // "status" is the agent named after the bundle identifier, not the first one.
  EXPECT_EQ(on.output, line("on", "enabled", {{helper, "enabled"}, {main, "enabled"}}));
  // The path from "BundleProgram" takes the place of the first program argument, "agent". Only the
  // arguments after it are carried over.
  EXPECT_NE(readText(helperEntry).find("Exec=" + f.bundle.path() + "/Contents/Helpers/agent --serve\n"), std::string::npos)
      << readText(helperEntry);
  EXPECT_NE(readText(mainEntry).find("Exec=/bin/true --quiet\n"), std::string::npos) << readText(mainEntry);

  // A user who hides the entry turns that agent off.
  writeText(helperEntry, readText(helperEntry) + "Hidden=true\n");
  std::string hidden = readText(helperEntry);
  // "login" is on only when every agent is enabled, while "status" follows the main agent alone.
  // With just the helper hidden the line therefore reads "off" and "enabled".
  EXPECT_EQ(f.login("status").output, line("off", "enabled", {{helper, "notRegistered"}, {main, "enabled"}}));
  EXPECT_EQ(readText(helperEntry), hidden) << "status never changes an entry";
  // Turning login on again also brings back an entry that the user had hidden.
  EXPECT_EQ(f.login("on").output, line("on", "enabled", {{helper, "enabled"}, {main, "enabled"}}));

  Result off = f.login("off");
  EXPECT_EQ(off.status, 0);
  EXPECT_EQ(off.output, line("off", "notRegistered", {{helper, "notRegistered"}, {main, "notRegistered"}}));
  EXPECT_FALSE(base::fileExists(helperEntry));
  EXPECT_FALSE(base::fileExists(mainEntry));
  EXPECT_EQ(f.login("off").status, 0) << "off is idempotent";
}

// Each row prepares a fresh fixture, runs one command and compares the exit status and both output
// streams. A failed "on" prints nothing to standard output.
TEST(Login, StatusesAndFailures) {
  struct Row {
    const char* what;
    std::function<void(LoginFixture&)> setUp;
    std::string argument;
    int status;
    std::string output;
    std::string errors;
  };
  // There is no "Label" here: file names alone are enough to tell agents apart.
  const Json program = {{"ProgramArguments", {"/bin/true"}}};
  std::vector<Row> rows = {
      {"no agents: the default name is not found", [](LoginFixture&) {}, "status", 0,
       line("off", "notFound", {{"app.test.hello.plist", "notFound"}}), ""},
      {"no agents: on fails on the default name", [](LoginFixture&) {}, "on", 1, "",
       "login on app.test.hello.plist failed: no launch agent app.test.hello.plist in the bundle\n"},
      {"no agents: off has nothing to do", [](LoginFixture&) {}, "off", 0,
       line("off", "notFound", {{"app.test.hello.plist", "notFound"}}), ""},
      {"without an agent named after the bundle, status is the first one's",
       [&](LoginFixture& f) {
         // Written in reverse order to show that "first" means first by name, not first created.
         f.agent("b.plist", program);
         f.agent("a.plist", program);
       },
       "on", 0, line("on", "enabled", {{"a.plist", "enabled"}, {"b.plist", "enabled"}}), ""},
      {"an agent without a program",
       [](LoginFixture& f) { f.agent("a.plist", {{"Label", "a"}}); }, "on", 1, "",
       "login on a.plist failed: a.plist names no program (ProgramArguments is missing)\n"},
      {"the first failure stops, earlier agents stay registered",
       [&](LoginFixture& f) {
         // The middle agent fails because its argument holds a control character. The message
         // names the agent, and the loop after the table checks which agents were left registered.
         f.agent("a.plist", program);
         f.agent("b.plist", {{"ProgramArguments", {"/bin/echo", "bell\x07"}}});
         f.agent("c.plist", program);
       },
       "on", 1, "",
       "login on b.plist failed: cannot write the command of b.plist: argument 1 holds a control character\n"},
      {"an entry of that name that is not ours is left alone",
       [&](LoginFixture& f) {
         f.agent("app.test.hello.plist", program);
         // An entry with the expected file name but with content the launcher did not write, which
         // "on" must refuse to replace.
         writeText(f.autostart + "/app.test.hello.desktop", "[Desktop Entry]\nType=Application\nExec=mine\n");
       },
       "on", 1, "", "login on app.test.hello.plist failed: %/config/autostart/app.test.hello.desktop belongs to another program\n"},
  };
  for (const Row& row : rows) {
    LoginFixture f;
    row.setUp(f);
    Result result = f.login(row.argument);
    std::string errors = row.errors;
    // "%" in an expected message stands for the temporary folder, whose path is known only once
    // the fixture exists.
    if (auto at = errors.find('%'); at != std::string::npos) errors.replace(at, 1, f.folder.path());
    EXPECT_EQ(result.status, row.status) << row.what;
    EXPECT_EQ(result.output, row.output) << row.what;
    EXPECT_EQ(result.errors, errors) << row.what;
  }
  // The earlier agent of the failed run is registered; the foreign entry is untouched.
  LoginFixture f;
  // The rows' fixtures are gone by now, so the partial failure is set up again to look at what it
  // leaves behind.
  f.agent("a.plist", program);
  f.agent("b.plist", {{"ProgramArguments", {"/bin/echo", "bell\x07"}}});
  EXPECT_EQ(f.login("on").status, 1);
  // An agent not named after the bundle gets the identifier in front of its entry name: "a.plist"
  // becomes "app.test.hello.a.desktop".
  EXPECT_TRUE(base::fileExists(f.autostart + "/app.test.hello.a.desktop"));
  // No agent is named after the bundle, so "status" follows a.plist, while the unregistered
  // b.plist keeps "login" off.
  EXPECT_EQ(f.login("status").output, line("off", "enabled", {{"a.plist", "enabled"}, {"b.plist", "notRegistered"}}));
}

TEST(Login, AutostartFolder) {
  // XDG_CONFIG_HOME counts only when it is an absolute path.
  struct Row {
    std::map<std::string, std::string> environment;
    std::string folder;  // relative to the test folder
  } rows[] = {
      {{{"XDG_CONFIG_HOME", "%/elsewhere"}}, "elsewhere/autostart"},
      {{{"XDG_CONFIG_HOME", "relative/config"}}, "home/.config/autostart"},
      {{{"XDG_CONFIG_HOME", ""}}, "home/.config/autostart"},
  };
  // The rows are not const because the placeholder for the test folder is replaced in place.
  for (Row& row : rows) {
    LoginFixture f;
    f.agent("app.test.hello.plist", {{"ProgramArguments", {"/bin/true"}}});
    for (auto& [name, value] : row.environment)
      if (auto at = value.find('%'); at != std::string::npos) value.replace(at, 1, f.folder.path());
    EXPECT_EQ(f.login("on", row.environment).status, 0);
    EXPECT_TRUE(base::fileExists(f.folder / (row.folder + "/app.test.hello.desktop"))) << row.folder;
  }
}

// The entry runs exactly the agent's arguments: an independent reader of the
// entry format (GLib's, through "gio launch") starts it, and the program
// records the arguments it got.
TEST(Login, EntriesCarryEveryArgumentExactly) {
  LoginFixture f;
  // The space and the dollar sign in the path mean the program itself needs quoting in the entry,
  // not just its arguments.
  std::string recorder = f.folder / "my tools/record $HOME.sh";
  base::makeFolders(f.folder / "my tools");
  std::string record = f.folder / "arguments";
  // The script ends each argument with a NUL, because arguments may hold line feeds. It writes to
  // a ".part" file and renames it, so the record is complete as soon as it exists.
  writeText(recorder,
            "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" + record + ".part' && mv '" + record +
                ".part' '" + record + "'\n",
            true);
  // The list mixes what the entry format treats specially ("%u", quotes, backslashes), what a
  // shell would expand or run, and plain edge cases such as an empty argument. Tab and line feed
  // must be carried, unlike other control characters.
  std::vector<std::string> arguments = {
      "plain",      "two words", "quote\"inside", "back\\slash", "\\\\double", "100%", "%u",     "$(touch pwned)",
      "`touch pwned`", "semi;colon", "single'quote", "~", "a\nnew line", "tab\there", "", "ünïcødé ⌘", "\\\"", "=",
      "#hash",      "star*?",    "<>|&",
  };
  // The recorder comes first as the program. "$@" leaves the program out, so the record is
  // compared with the arguments alone.
  Json programArguments = Json::array({recorder});
  for (const std::string& a : arguments) programArguments.push_back(a);
  f.agent("app.test.hello.plist", {{"ProgramArguments", programArguments}});
  ASSERT_EQ(f.login("on").status, 0);

  std::string entry = f.autostart + "/app.test.hello.desktop";
  pid_t pid = fork();
  if (pid == 0) {
    // If a shell did run one of the "touch pwned" arguments, the file would appear in this folder,
    // where the last check looks for it.
    chdir(f.folder.path().c_str());
    execl("/usr/bin/gio", "gio", "launch", entry.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "gio launch " << entry;
  // "gio launch" may return before the started program has finished, so the record is waited for.
  ASSERT_TRUE(waitUntil([&] { return base::fileExists(record); })) << readText(entry);
  std::vector<std::string> got;
  std::string text = readText(record);
  // Every argument ends in a NUL, so each search finds one. An empty argument shows as two NULs in
  // a row and is kept: "a", NUL, NUL, "b", NUL gives "a", "" and "b".
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\0', start);
    got.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  EXPECT_EQ(got, arguments) << readText(entry);
  EXPECT_FALSE(base::fileExists(f.folder / "pwned"));
}

}  // namespace
