// Black-box: the menu a child draws through the launcher, on the headless
// desktop (status item, menu tree, picks, pop-ups) and under a host (menu.json
// and the host socket).
#include <csignal>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/Files.h"
#include "base/LineServer.h"
#include "base/Processes.h"
#include "tests/launcher/Harness.h"
#include "tests/platform/desktop/HeadlessControl.h"

namespace {

using base::Json;
using namespace harness;

// A child the test drives through files: each file say/<n> that appears
// (n = 0, 1, ...) is written to its standard output as it is, once, by
// whichever child runs (a replacement goes on where the first one stopped);
// every line it
// hears from the launcher is appended to heard.jsonl. With SLOW_TERM set it
// takes 1.5 s to end after the termination signal.
const char* kPuppet = R"(
const fs = require("fs");
const home = process.env.HOME;
let pending = "";
process.stdin.on("data", (chunk) => {
  pending += chunk;
  for (let i; (i = pending.indexOf("\n")) >= 0; pending = pending.slice(i + 1))
    fs.appendFileSync(home + "/heard.jsonl", pending.slice(0, i) + "\n");
});
setInterval(() => {
  const waiting = fs.readdirSync(home + "/say").filter((name) => /^[0-9]+$/.test(name));
  if (waiting.length === 0) return;
  const file = home + "/say/" + Math.min(...waiting.map(Number));
  process.stdout.write(fs.readFileSync(file));
  fs.renameSync(file, file + ".said");
}, 5);
process.on("SIGTERM", () => {
  fs.appendFileSync(home + "/terms", process.pid + "\n");
  setTimeout(() => process.exit(0), process.env.SLOW_TERM ? 1500 : 0);
});
fs.writeFileSync(home + "/started-" + process.pid, "");
)";

class Puppet {
 public:
  explicit Puppet(std::string home) : home_(std::move(home)) { base::makeFolders(home_ + "/say"); }
  // The child writes `line` and a line feed.
  void say(const std::string& line) {
    base::replaceFile(home_ + "/say/" + std::to_string(said_++), line + "\n");
  }
  void say(const Json& message) { say(message.dump()); }
  std::vector<Json> heard() const { return readJsonLines(home_ + "/heard.jsonl"); }
  // Waits until the child heard `message` (at least `times` times).
  bool hears(const Json& message, size_t times = 1, double seconds = 10) const {
    return waitUntil([&] { return count(message) >= times; }, seconds);
  }
  size_t count(const Json& message) const {
    size_t n = 0;
    for (const Json& line : heard()) n += line == message;
    return n;
  }

 private:
  std::string home_;
  int said_ = 0;
};

std::string supportFolder(const std::string& home) { return home + "/Library/Application Support/app.test.hello"; }

std::vector<Json> recordsOf(const std::string& home, const std::string& kind) {
  std::vector<Json> found;
  for (const Json& record : readJsonLines(supportFolder(home) + "/shell.jsonl"))
    if (record.value("kind", "") == kind) found.push_back(record);
  return found;
}

// A host's connection to menu.sock.
class Host {
 public:
  explicit Host(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof address.sun_path - 1));
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Host() { close(fd_); }
  bool connected() const { return connected_; }
  void write(const std::string& bytes) { (void)!send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // The next `count` reply lines, parsed.
  std::vector<Json> replies(size_t count, double seconds = 10) {
    std::vector<Json> lines;
    waitUntil(
        [&] {
          for (size_t feed; (feed = received_.find('\n')) != std::string::npos;) {
            lines.push_back(base::parseJson(received_.substr(0, feed)).value_or(Json("unparsed")));
            received_.erase(0, feed + 1);
          }
          if (lines.size() >= count) return true;
          pollfd ready{fd_, POLLIN, 0};
          if (poll(&ready, 1, 0) > 0) {
            char buffer[65536];
            ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
            if (n > 0) received_.append(buffer, size_t(n));
          }
          return false;
        },
        seconds);
    return lines;
  }
  Json ask(const Json& request) {
    write(request.dump() + "\n");
    auto lines = replies(1);
    return lines.empty() ? Json() : lines[0];
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string received_;
};

struct App {
  TempFolder folder;
  std::string home = folder / "home";
  headless::Desktop desk{folder / "desktop"};
  Bundle bundle{folder.path()};
  Puppet puppet{home};
  std::unique_ptr<Launcher> launcher;

  void start(const Json& extraRuntime, const Json& scene, std::map<std::string, std::string> environment = {}) {
    Json runtime = {{"menu", "child"}};
    runtime.update(extraRuntime);
    makeScriptBundle(bundle, kPuppet, kNode, runtime);
    desk.scene(scene);
    Options options;
    options.home = home;
    options.environment = std::move(environment);
    options.environment["TARNWELL_DESKTOP"] = desk.variable();
    launcher = std::make_unique<Launcher>(bundle.executable(), options);
  }
  pid_t childPid() const {
    pid_t pid = 0;
    waitUntil([&] {
      for (pid_t below : base::descendants(launcher->pid()))
        if (base::fileExists(home + "/started-" + std::to_string(below))) pid = below;
      return pid != 0;
    });
    return pid;
  }
};

const Json kRows = Json::parse(R"([
  {"kind": "header", "title": "Hello", "symbol": "gear", "pointSize": 18, "weight": 0.4, "badge": "exclamationmark"},
  {"id": "open", "title": "Open", "enabled": true, "key": "⌘⇧O", "symbol": "star"},
  {"kind": "separator"},
  {"id": "more", "title": "More", "submenu": true, "enabled": true},
  {"id": "deep", "title": "Deep", "parent": "more", "enabled": true, "row": "deep-row"},
  {"id": "off", "title": "Off"},
  {"id": "gone", "title": "Gone", "hidden": true, "enabled": true}
])");

TEST(Menu, StatusItemMenuPicksAndPopUps) {
  App app;
  app.start({{"opened", "tell"}},
            {{"pointer", {{"x", 640}, {"y", 400.5}}}, {"symbols", {"gear", "exclamationmark", "star"}}});
  app.puppet.say(Json{{"menu", kRows}});

  auto menu = app.desk.waitForOp("menu");
  ASSERT_TRUE(menu) << app.launcher->errors();
  EXPECT_EQ(menu->at("items"), Json::parse(R"([
    {"title": "Hello", "identifier": "", "represented": null, "enabled": false, "action": false, "key": "",
     "modifiers": 0, "image": {"symbol": "gear", "description": "", "pointSize": 13, "weight": 0,
     "template": true}, "imageVisible": true},
    {"title": "Open", "identifier": "open", "represented": "open", "enabled": true, "action": true, "key": "o",
     "modifiers": 1179648, "image": {"symbol": "star", "description": "", "pointSize": 13, "weight": 0,
     "template": true}, "imageVisible": true},
    {"separator": true},
    {"title": "More", "identifier": "more", "represented": "more", "enabled": true, "action": false, "key": "",
     "modifiers": 0, "image": null, "submenu": {"title": "More", "items": [
       {"title": "Deep", "identifier": "deep-row", "represented": "deep", "enabled": true, "action": true,
        "key": "", "modifiers": 0, "image": null}]}},
    {"title": "Off", "identifier": "off", "represented": "off", "enabled": false, "action": false, "key": "",
     "modifiers": 0, "image": null}
  ])"));
  auto ops = app.desk.journal();
  std::vector<std::string> order;
  for (const Json& record : ops) order.push_back(record["op"]);
  ASSERT_GE(order.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 6),
            (std::vector<std::string>{"activation-policy", "url-schemes", "activation-policy", "status-item",
                                      "status-button", "menu"}));
  EXPECT_EQ(ops[0]["policy"], "prohibited");
  EXPECT_EQ(ops[2]["policy"], "accessory");
  EXPECT_EQ(ops[3]["autosaveName"], "app.test.hello");
  Json button = ops[4];
  button.erase("at");
  EXPECT_EQ(button, Json::parse(R"({"op": "status-button", "title": "", "toolTip": "Hello",
    "accessibilityLabel": "Hello", "image": {"symbol": "gear", "description": "Hello", "pointSize": 18,
    "weight": 0.4, "template": true, "badge": {"symbol": "exclamationmark", "description": "Hello",
    "pointSize": 8, "weight": 0.4}}})"));

  // The death log describes the drawn menu.
  ASSERT_TRUE(waitUntil([&] { return !recordsOf(app.home, "menu-drawn").empty(); }));
  Json drawn = recordsOf(app.home, "menu-drawn")[0];
  EXPECT_EQ(drawn["statusItem"], true);
  EXPECT_EQ(drawn["hosted"], false);
  EXPECT_EQ(drawn["published"], nullptr);
  EXPECT_EQ(drawn["shell"], app.childPid());
  EXPECT_EQ(drawn["menu"], Json::parse(R"([{"id": null, "title": "Hello", "enabled": false},
    {"id": "open", "title": "Open", "enabled": true}, {"id": "separator", "title": null},
    {"id": "more", "title": "More", "enabled": true}, {"id": "deep", "title": "Deep", "enabled": true},
    {"id": "off", "title": "Off", "enabled": false}])"));

  // Picks reach the child; disabled rows and submenus cannot be picked.
  EXPECT_TRUE(app.desk.sendOk({{"event", "open-menu"}}));
  EXPECT_TRUE(app.puppet.hears({{"opened", true}}));
  EXPECT_TRUE(app.desk.sendOk({{"event", "pick"}, {"item", "deep"}}));
  EXPECT_TRUE(app.puppet.hears({{"menu", "deep"}}));
  EXPECT_FALSE(app.desk.sendOk({{"event", "pick"}, {"item", "off"}}));
  EXPECT_FALSE(app.desk.sendOk({{"event", "pick"}, {"item", "more"}}));
  EXPECT_TRUE(app.desk.ops("yield-activation").empty());  // the child is no registered application
  // Once it is one, a pick first lets it take the activation.
  pid_t childPid = app.childPid();
  EXPECT_TRUE(app.desk.sendOk({{"event", "launch"}, {"pid", childPid}, {"bundle", "app.test.child"}}));
  EXPECT_TRUE(app.desk.sendOk({{"event", "pick"}, {"item", "open"}}));
  EXPECT_TRUE(app.puppet.hears({{"menu", "open"}}));
  auto yielded = app.desk.ops("yield-activation");
  ASSERT_EQ(yielded.size(), 1u);
  EXPECT_EQ(yielded[0]["pid"], childPid);

  // {"popUp": true} and a reopen request (user signal 1) pop the menu up at
  // the pointer.
  app.puppet.say(Json{{"popUp", true}});
  auto popUp = app.desk.waitForOp("menu-pop-up");
  ASSERT_TRUE(popUp);
  EXPECT_EQ((*popUp)["x"], 640);
  EXPECT_EQ((*popUp)["y"], 400.5);
  EXPECT_TRUE(app.puppet.hears({{"opened", true}}, 2));  // the popped-up menu opened
  app.launcher->signal(SIGUSR1);
  EXPECT_TRUE(app.desk.waitForOp("menu-pop-up", nullptr, 1));
  ASSERT_TRUE(waitUntil([&] { return recordsOf(app.home, "reopen").size() == 2; }));
  Json reopen = recordsOf(app.home, "reopen")[0];
  EXPECT_EQ(reopen["x"], 640);
  EXPECT_EQ(reopen["y"], 400.5);
  EXPECT_TRUE(app.puppet.hears({{"opened", true}}, 3));
  EXPECT_TRUE(recordsOf(app.home, "reopen-waiting").empty());  // the child was not asked
  // Not hosted: no socket, no menu.json.
  EXPECT_FALSE(base::fileExists(supportFolder(app.home) + "/menu.sock"));
  EXPECT_FALSE(base::fileExists(supportFolder(app.home) + "/menu.json"));
}

TEST(Menu, IconFallsBackToTheTitleAndPopUpWaitsForAMenu) {
  App app;
  app.start(Json::object(), {{"symbols", Json::array()}});  // the desktop knows no symbol
  app.puppet.say(Json{{"popUp", true}});                      // before any menu: nothing
  app.puppet.say(Json{{"menu", Json::parse(R"([{"kind":"header","title":"Quiet","hidden":true,"badge":"x"}])")}});
  auto button = app.desk.waitForOp("status-button");
  ASSERT_TRUE(button);
  EXPECT_EQ((*button)["image"], nullptr);
  EXPECT_EQ((*button)["title"], "Quiet");
  EXPECT_EQ((*button)["toolTip"], "Quiet");
  auto menu = app.desk.waitForOp("menu");
  ASSERT_TRUE(menu);
  EXPECT_EQ((*menu)["items"], Json::array());
  EXPECT_TRUE(app.desk.ops("menu-pop-up").empty());
  EXPECT_TRUE(recordsOf(app.home, "reopen").empty());
  // Without "opened": "tell" the child is not told the menu opens.
  EXPECT_TRUE(app.desk.sendOk({{"event", "open-menu"}}));
  app.puppet.say(Json{{"popUp", true}});
  EXPECT_TRUE(app.desk.waitForOp("menu-pop-up"));
  EXPECT_EQ(app.puppet.count({{"opened", true}}), 0u);
}

TEST(Menu, HostedPublishingAndTheHostSocket) {
  App app;
  app.start(Json::object(), Json::object(), {{"MENU_BAR_HOSTED", "1"}, {"SLOW_TERM", "1"}});
  std::string folder = supportFolder(app.home);
  std::string socketPath = folder + "/menu.sock";
  // Before the first menu there is no socket to ask and no document.
  ASSERT_TRUE(waitUntil([&] { return app.childPid() != 0; }));
  EXPECT_FALSE(Host(socketPath).connected());
  EXPECT_FALSE(base::fileExists(folder + "/menu.json"));

  Json rows = Json::parse(R"([{"kind":"header","title":"H"},{"kind":"separator"},
    {"id":"a","title":"A","enabled":true},{"kind":"separator"},{"kind":"separator"},
    {"id":"b","title":"B"},{"kind":"separator"},{"id":"host.quit","title":"Quit"}])");
  app.puppet.say(Json{{"menu", rows}});
  ASSERT_TRUE(waitUntil([&] { return !recordsOf(app.home, "menu-drawn").empty(); })) << app.launcher->errors();
  EXPECT_EQ(base::parseJson(base::readFile(folder + "/menu.json").value_or("")),
            Json::parse(R"([{"id":"a","title":"A","enabled":true},{"separator":true},
                            {"id":"b","title":"B","enabled":false}])"));
  Json drawn = recordsOf(app.home, "menu-drawn")[0];
  EXPECT_EQ(drawn["statusItem"], false);
  EXPECT_EQ(drawn["hosted"], true);
  EXPECT_EQ(drawn["published"], folder + "/menu.json");
  auto listening = recordsOf(app.home, "host-listening");
  ASSERT_EQ(listening.size(), 1u);
  EXPECT_EQ(listening[0]["socket"], socketPath);
  EXPECT_EQ(listening[0]["listening"], true);
  EXPECT_EQ(listening[0]["pid"], app.launcher->pid());
  EXPECT_TRUE(app.desk.ops("status-item").empty());
  // Owner-only socket in an owner-only folder.
  struct stat st {};
  ASSERT_EQ(stat(socketPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  Host host(socketPath);
  ASSERT_TRUE(host.connected());
  // Refresh rewrites the document from the current rows.
  base::replaceFile(folder + "/menu.json", "stale");
  EXPECT_EQ(host.ask({{"refresh", true}}), Json({{"refreshed", true}}));
  EXPECT_EQ(base::parseJson(base::readFile(folder + "/menu.json").value_or(""))->size(), 3u);

  // Invoke with the row's title, a changed title, no title.
  EXPECT_EQ(host.ask({{"invoke", "a"}, {"title", "A"}}), Json({{"invoked", "a"}, {"title", "A"}}));
  EXPECT_TRUE(app.puppet.hears({{"menu", "a"}}));
  EXPECT_EQ(host.ask({{"invoke", "a"}, {"title", "Old A"}}),
            Json({{"error", "invoke-row-changed"}, {"id", "a"}, {"title", "A"}}));
  EXPECT_EQ(host.ask({{"invoke", "zz"}, {"title", "A"}}),
            Json({{"error", "invoke-row-changed"}, {"id", "zz"}, {"title", nullptr}}));

  // Two requests in one write, one request split over two writes, and lines
  // that are not requests.
  host.write("{\"refresh\":false}\nnot json\n{\"invoke\":\"b\",");
  auto replies = host.replies(2);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0], Json({{"error", "unknown-request"}}));
  EXPECT_EQ(replies[1], Json({{"error", "not-json"}}));
  host.write("\"title\":\"B\"}\n");
  EXPECT_EQ(host.replies(1).at(0), Json({{"invoked", "b"}, {"title", "B"}}));
  EXPECT_TRUE(app.puppet.hears({{"menu", "b"}}));

  // URLs in and out of the application's schemes, at the size limit.
  std::string atLimit = "HELLO:" + std::string(32768 - 6, 'u');
  Json delivered = host.ask({{"url", atLimit}});
  EXPECT_EQ(delivered["delivered"], atLimit);
  EXPECT_EQ(delivered["shell"], app.childPid());
  EXPECT_EQ(host.ask({{"url", atLimit + "u"}}), Json({{"error", "url-scheme-not-mine"}, {"url", atLimit + "u"}}));
  EXPECT_EQ(host.ask({{"url", "other:x"}}), Json({{"error", "url-scheme-not-mine"}, {"url", "other:x"}}));

  // A second host may connect at the same time.
  Host second(socketPath);
  EXPECT_EQ(second.ask({{"refresh", true}}), Json({{"refreshed", true}}));

  // Invoking while the child is being replaced: nobody listens.
  pid_t first = app.childPid();
  app.launcher->signal(SIGHUP);
  ASSERT_TRUE(waitUntil([&] { return base::fileExists(app.home + "/terms"); }));
  EXPECT_EQ(host.ask({{"invoke", "a"}, {"title", "A"}}), Json({{"error", "shell-not-listening"}, {"id", "a"}}));
  // The replacement hears invokes again; the menu is kept across it.
  ASSERT_TRUE(waitUntil([&] { return !recordsOf(app.home, "shell-swapped").empty(); }, 15));
  EXPECT_NE(recordsOf(app.home, "shell-swapped")[0]["to"], first);
  EXPECT_EQ(host.ask({{"invoke", "a"}, {"title", "A"}}), Json({{"invoked", "a"}, {"title", "A"}}));
  // A later menu republishes and does not open a second socket.
  app.puppet.say(Json{{"menu", Json::parse(R"([{"id":"c","title":"C"}])")}});
  ASSERT_TRUE(waitUntil([&] { return recordsOf(app.home, "menu-drawn").size() == 2; }));
  EXPECT_EQ(base::parseJson(base::readFile(folder + "/menu.json").value_or("")),
            Json::parse(R"([{"id":"c","title":"C","enabled":false}])"));
  EXPECT_EQ(recordsOf(app.home, "host-listening").size(), 1u);
}

TEST(Menu, StaleSocketIsReplacedAndALiveOneKept) {
  // A socket file left by a launcher that crashed is cleared at the first menu.
  {
    App app;
    std::string socketPath = supportFolder(app.home) + "/menu.sock";
    base::makeFolders(supportFolder(app.home));
    auto stale = base::listenOnUnixSocket(socketPath, 1);
    ASSERT_TRUE(stale);
    stale->reset();  // nobody listens any more; the file stays
    ASSERT_TRUE(base::fileExists(socketPath));
    app.start(Json::object(), Json::object(), {{"MENU_BAR_HOSTED", "1"}});
    app.puppet.say(Json{{"menu", Json::parse(R"([{"id":"a","title":"A"}])")}});
    ASSERT_TRUE(waitUntil([&] { return !recordsOf(app.home, "host-listening").empty(); }));
    EXPECT_EQ(recordsOf(app.home, "host-listening")[0]["listening"], true);
    EXPECT_EQ(Host(socketPath).ask({{"refresh", true}}), Json({{"refreshed", true}}));
  }
  // A socket another process listens on is left alone, and this launcher
  // does without one.
  {
    App app;
    std::string socketPath = supportFolder(app.home) + "/menu.sock";
    base::makeFolders(supportFolder(app.home));
    auto live = base::listenOnUnixSocket(socketPath, 1);
    ASSERT_TRUE(live);
    app.start(Json::object(), Json::object(), {{"MENU_BAR_HOSTED", "1"}});
    app.puppet.say(Json{{"menu", Json::parse(R"([{"id":"a","title":"A"}])")}});
    ASSERT_TRUE(waitUntil([&] { return !recordsOf(app.home, "host-listening").empty(); }));
    EXPECT_EQ(recordsOf(app.home, "host-listening")[0]["listening"], false);
    EXPECT_TRUE(base::fileExists(socketPath));
    // It tries again with the next menu.
    live->reset();
    unlink(socketPath.c_str());
    app.puppet.say(Json{{"menu", Json::parse(R"([{"id":"b","title":"B"}])")}});
    ASSERT_TRUE(waitUntil([&] { return recordsOf(app.home, "host-listening").size() == 2; }));
    EXPECT_EQ(recordsOf(app.home, "host-listening")[1]["listening"], true);
  }
}

}  // namespace
