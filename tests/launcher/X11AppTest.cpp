// Applications under the built launcher on a private X session (Xvfb,
// openbox, a private session bus), seen the way a user of a Linux desktop
// meets them: the status item and its menu through a status-notifier
// watcher, URLs through xdg-open, hot keys through xdotool, the badge in a
// screenshot, and a display that goes away.
#include <csignal>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/Files.h"
#include "tests/launcher/DesktopApp.h"
#include "tests/platform/desktop/NotifierWatcher.h"
#include "tests/platform/desktop/Screenshot.h"
#include "tests/platform/desktop/XSession.h"

namespace {

using base::Json;
using namespace harness;
using test_support::NotifierWatcher;
using test_support::Screenshot;
using test_support::XSession;

// The launcher's options for the session: its display, bus, HOME and XDG
// folders, and no TARNWELL_DESKTOP (DISPLAY chooses the X11 desktop).
Options sessionOptions(const XSession& session) {
  Options options;
  options.home = session.folder().path();
  for (const std::string& entry : session.environment()) {
    size_t equals = entry.find('=');
    options.environment[entry.substr(0, equals)] = entry.substr(equals + 1);
  }
  return options;
}

// examples/hello assembled as scripts/demo assembles it: the launcher as
// its executable, bun from the npm cache as its runtime.
std::string assembleTheExample(const std::string& folder) {
  const std::string example = std::string(TARNWELL_SOURCE_DIR) + "/examples/hello";
  std::string app = folder + "/Hello.app";
  writeText(app + "/Contents/MacOS/hello", readText(kBinDir + "/launcher"), true);
  writeText(app + "/Contents/Info.plist", readText(example + "/Info.plist"));
  writeText(app + "/Contents/Resources/hello.js", readText(example + "/hello.js"));
  std::string runtime = readText(example + "/hello-runtime.json");
  for (size_t at; (at = runtime.find("@BUNDLE@")) != std::string::npos;) runtime.replace(at, 8, app);
  writeText(app + "/Contents/Resources/hello-runtime.json", runtime);
  base::makeFolders(app + "/Contents/Helpers");
  symlink(kBun.c_str(), (app + "/Contents/Helpers/bun").c_str());
  return app;
}

size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) count++;
  return count;
}

std::string labelOf(const Json& node) { return node["properties"].value("label", node["properties"].value("type", "")); }

// Waits until xdg-mime names `entry` as the handler of the scheme "hello".
bool helloHandlerIs(XSession& session, const std::string& entry) {
  return waitUntil(
      [&] {
        std::string handler;
        session.run({"xdg-mime", "query", "default", "x-scheme-handler/hello"}, &handler);
        return handler == entry + "\n";
      },
      15);
}

TEST(OnADisplay, TheExampleShowsItsItemAndMenuAndReceivesAURLOnce) {
  XSession session;
  ASSERT_TRUE(session.ok()) << session.error();
  session.enter();
  NotifierWatcher watcher([] {});
  std::string app = assembleTheExample(session.folder().path());
  Launcher launcher(app + "/Contents/MacOS/hello", sessionOptions(session));
  // Its second run (after the first one's hang-up) waits for the user.
  ASSERT_TRUE(launcher.outputHas("ready for reopen requests", 30)) << launcher.output() << launcher.errors();

  // The status item and its menu, as a panel reads them.
  ASSERT_TRUE(watcher.waitFor([&] { return !watcher.registered().empty(); }));
  std::string item = watcher.registered().back();
  EXPECT_EQ(item, "org.kde.StatusNotifierItem-" + std::to_string(launcher.pid()) + "-1");
  EXPECT_EQ(watcher.stringProperty(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Title"), "Hello");
  Json layout = watcher.menuLayout(item);
  std::vector<std::string> labels;
  for (const Json& row : layout["children"]) labels.push_back(labelOf(row));
  EXPECT_EQ(labels, (std::vector<std::string>{"Hello", "Say hello", "separator", "Restart"})) << layout.dump();
  std::map<std::string, int32_t> ids;
  NotifierWatcher::idsByLabel(layout, &ids);
  EXPECT_EQ(layout["children"][1]["properties"]["shortcut"], Json::array({Json::array({"Super", "h"})}));
  ASSERT_TRUE(watcher.click(item, ids["Say hello"]));
  EXPECT_TRUE(launcher.outputHas(R"(the launcher says {"menu":"greet"})")) << launcher.output();

  // A link in its scheme, opened as any program opens links: delivered to
  // the running child once, by a second launcher that then ended.
  ASSERT_TRUE(helloHandlerIs(session, "app.tarnwell.example.hello.desktop"));
  EXPECT_EQ(session.run({"xdg-open", "hello://greet?from=xdg-open"}, nullptr, 30), 0);
  const std::string said = R"(the launcher says {"url":"hello://greet?from=xdg-open"})";
  ASSERT_TRUE(launcher.outputHas(said)) << launcher.output();
  EXPECT_EQ(occurrences(launcher.output(), said), 1u);
  std::string support = session.folder() / "Library/Application Support/app.tarnwell.example.hello";
  std::vector<Json> links = readJsonLines(support + "/links.jsonl");
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0]["url"], "hello://greet?from=xdg-open");
  EXPECT_EQ(links[0]["delivered"], true);
  EXPECT_EQ(readText(support + "/data/runs"), "2");  // no other run of the application started
}

TEST(OnADisplay, XdgOpenReachesAnApplicationInAFolderWithABlank) {
  XSession session;
  ASSERT_TRUE(session.ok()) << session.error();
  Bundle bundle(session.folder() / "My Apps");
  makeScriptBundle(bundle, echoChild());
  Launcher launcher(bundle.executable(), sessionOptions(session));
  ASSERT_TRUE(waitUntil([&] { return !startedIn(launcher.output()).empty(); }, 20)) << launcher.errors();
  ASSERT_TRUE(helloHandlerIs(session, "app.test.hello.desktop"));
  // Debian's xdg-open would cut the launcher's path at the blank.
  EXPECT_EQ(session.run({"xdg-open", "hello://blank"}, nullptr, 30), 0);
  ASSERT_TRUE(waitUntil([&] { return !receivedIn(launcher.output()).empty(); })) << launcher.output();
  EXPECT_EQ(receivedIn(launcher.output())[0].message, Json({{"url", "hello://blank"}}));
}

TEST(OnADisplay, TheExampleWavesAtTheFrontApplicationWhenItsHotKeyIsPressed) {
  XSession session;
  ASSERT_TRUE(session.ok()) << session.error();
  std::string app = assembleTheExample(session.folder().path());
  Options options = sessionOptions(session);
  Launcher launcher(app + "/Contents/MacOS/hello", options);
  ASSERT_TRUE(launcher.outputHas("ready for reopen requests", 30)) << launcher.output() << launcher.errors();

  // Its hot key is registered on the display.
  std::string support = session.folder() / "Library/Application Support/app.tarnwell.example.hello";
  std::string published = support + "/shortcut-activation.json";
  ASSERT_TRUE(waitUntil([&] { return base::fileExists(published); }));
  Json rows = base::parseJson(readText(published)).value_or(Json())["rows"];
  ASSERT_EQ(rows.size(), 1u) << rows.dump();
  EXPECT_EQ(rows[0]["key"], "key:⌃⌥H");
  EXPECT_EQ(rows[0]["status"], 0);

  // Another application in front, white where the badge will be.
  pid_t note = session.start({"xmessage", "-geometry", "500x300+100+100", "-bg", "white", "under the badge"});
  ASSERT_EQ(session.run({"xdotool", "search", "--sync", "--class", "Xmessage", "windowactivate", "--sync"}, nullptr, 20),
            0);
  Options planning = options;
  planning.arguments = {"--badge-plan", Json({{"badge", {{"pid", note}, {"text", "Hello!"}}}}).dump()};
  Json frame;
  ASSERT_TRUE(waitUntil([&] {
    Result plan = runToEnd(app + "/Contents/MacOS/hello", planning);
    frame = base::parseJson(plan.output).value_or(Json())["frame"];
    return frame.is_object();
  }, 15));
  int x = frame["x"], y = frame["y"], width = frame["width"], height = frame["height"];
  int area = width * height;
  auto darkIn = [&](const Screenshot& shot) { return area - shot.brighter(x, y, width, height, 40); };
  // Screenshots are slow on a busy machine: the deadlines leave room for that.
  ASSERT_TRUE(waitUntil([&] { return Screenshot(session).brighter(x, y, width, height, 200) == area; }, 30))
      << "the window under the badge is white";

  // The key, pressed on the keyboard: the child hears it as its URL and
  // badges the application in front. Each press shows the badge for its own
  // time again, so a slow screenshot still finds it up.
  std::unique_ptr<Screenshot> shot;
  ASSERT_TRUE(waitUntil([&] {
    if (session.run({"xdotool", "key", "ctrl+alt+h"}) != 0) return false;
    shot = std::make_unique<Screenshot>(session);
    return darkIn(*shot) > area * 3 / 5 && shot->brighter(x, y, width, height, 200) > 30;
  }, 40)) << "a dark pill with light text at " << frame.dump() << "\n" << launcher.output();
  EXPECT_TRUE(launcher.outputHas(R"(the launcher says {"source":"hotkey","url":"hello://wave"})"));
  EXPECT_TRUE(launcher.outputHas("waving at Xmessage (pid " + std::to_string(note) + ")")) << launcher.output();
  // Nothing of it outside its frame.
  EXPECT_EQ(shot->brighter(x, y - 4, width, 4, 200), width * 4);
  EXPECT_EQ(shot->brighter(x, y + height, width, 4, 200), width * 4);
  std::vector<Json> links = readJsonLines(support + "/links.jsonl");
  ASSERT_FALSE(links.empty());
  EXPECT_EQ(links[0]["url"], "hello://wave");
  EXPECT_EQ(links[0]["source"], "hotkey");
  session.end(note);
}

// Saves its state on the termination signal, a moment later, then ends.
const char* kSavesWhenTerminated = R"(
process.on("SIGTERM", () => {
  setTimeout(() => {
    require("fs").writeFileSync(process.env.HOME + "/state", "saved");
    process.exit(0);
  }, 300);
});
)";

TEST(OnADisplay, ADisplayThatGoesAwayEndsTheApplicationAsALogoutWould) {
  XSession session;
  ASSERT_TRUE(session.ok()) << session.error();
  Bundle bundle(session.folder().path());
  makeScriptBundle(bundle, echoChild(kSavesWhenTerminated));
  Launcher launcher(bundle.executable(), sessionOptions(session));
  ASSERT_TRUE(waitUntil([&] { return !startedIn(launcher.output()).empty(); }, 20)) << launcher.errors();
  pid_t child = startedIn(launcher.output())[0];

  session.endTheServer();
  EXPECT_EQ(launcher.wait(20), 0);
  // The child was asked to end, and the launcher waited until it had.
  EXPECT_EQ(readText(session.folder() / "state"), "saved");
  EXPECT_FALSE(alive(child));
  EXPECT_EQ(launcher.errors(), "");
  std::string deathLog = session.folder() / "Library/Application Support/app.test.hello/shell.jsonl";
  std::vector<Json> quits = recordsOfKind(deathLog, "quit-confirmed");
  ASSERT_EQ(quits.size(), 1u);
  EXPECT_EQ(quits[0]["shell"], child);
  std::vector<Json> exits = recordsOfKind(deathLog, "child-exit");
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(exits[0]["reason"], "exit");
  EXPECT_EQ(exits[0]["status"], 0);
}

}  // namespace
