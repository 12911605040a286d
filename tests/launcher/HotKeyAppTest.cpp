// Global hot keys through the built launcher: the plan mode, declared keys
// and the child's keys on a headless desktop, the front-application rules,
// the remote bridge and a remote session seen through a real TCP connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/Files.h"
#include "tests/launcher/Harness.h"
#include "tests/platform/desktop/HeadlessControl.h"

namespace {

using base::Json;
using namespace harness;

// The third entry has no key and is dropped, so the kept entries are ⌘⇧K, ⌃⌥§ and ⌘Space. Their
// positions 0, 1 and 2 are the hot key ids the tests look for; adding or reordering entries shifts
// those ids and the published rows.
const Json kDeclared = Json::parse(R"([
  {"key": "⌘⇧K", "url": "hello://do/x"},
  {"key": "⌃⌥§", "url": "hello://do/editor", "when": "front:com.example.editor", "action": "action:edit"},
  {"url": "hello://do/dropped"},
  {"key": "⌘Space", "url": "hello://do/space", "when": "never"}
])");

// Each row runs the launcher to its end and compares the exit status and both streams exactly. A
// plan line is printed for every kept entry, registered or not, and "register" is the entry's
// "when" judged against the front bundle id on the command line. Keys of the wrong type count as
// no keys, while a wrong number of arguments is a usage error with status 1.
TEST(HotKeyPlan, OneLinePerDeclaredKey) {
  struct Row {
    const char* what;
    Json hotKeys;  // null: no "TarnwellHotKeys"
    std::vector<std::string> arguments;
    int status;
    std::string output;
    std::string errors;
  } rows[] = {
      {"the editor in front", kDeclared, {"--hotkey-plan", "com.example.editor"}, 0,
       "{\"key\":\"⌘⇧K\",\"register\":true,\"url\":\"hello://do/x\",\"when\":\"always\"}\n"
       "{\"key\":\"⌃⌥§\",\"register\":true,\"url\":\"hello://do/editor\",\"when\":\"front:com.example.editor\"}\n"
       "{\"key\":\"⌘Space\",\"register\":false,\"url\":\"hello://do/space\",\"when\":\"never\"}\n",
       ""},
      {"another application in front", kDeclared, {"--hotkey-plan", "com.example.other"}, 0,
       "{\"key\":\"⌘⇧K\",\"register\":true,\"url\":\"hello://do/x\",\"when\":\"always\"}\n"
       "{\"key\":\"⌃⌥§\",\"register\":false,\"url\":\"hello://do/editor\",\"when\":\"front:com.example.editor\"}\n"
       "{\"key\":\"⌘Space\",\"register\":false,\"url\":\"hello://do/space\",\"when\":\"never\"}\n",
       ""},
      {"no declared keys", Json::array(), {"--hotkey-plan", "com.example.editor"}, 0, "", ""},
      {"keys of the wrong type", "⌘K", {"--hotkey-plan", "com.example.editor"}, 0, "", ""},
      {"no front argument", kDeclared, {"--hotkey-plan"}, 1, "", "usage: --hotkey-plan <front bundle id>\n"},
      {"two front arguments", kDeclared, {"--hotkey-plan", "a", "b"}, 1, "", "usage: --hotkey-plan <front bundle id>\n"},
  };
  // Each row gets its own folder and bundle, so nothing one launcher leaves behind can reach the
  // next.
  for (const Row& row : rows) {
    TempFolder folder;
    Bundle bundle(folder.path());
    // The plan needs no runtime description and no bundle identifier.
    bundle.info({{"TarnwellHotKeys", row.hotKeys}});
    Options options;
    options.home = folder / "home";
    options.arguments = row.arguments;
    Result result = runToEnd(bundle.executable(), options);
    EXPECT_EQ(result.status, row.status) << row.what;
    EXPECT_EQ(result.output, row.output) << row.what;
    EXPECT_EQ(result.errors, row.errors) << row.what;
  }
}

// The child tells its pid, sends the rows in ROWS (if any) and echoes every
// line it receives, prefixed by "got ".
const char* kEcho = R"(
process.stdout.write("pid " + process.pid + "\n");
const rows = process.env.ROWS;
if (rows) process.stdout.write(JSON.stringify({hotkeys: JSON.parse(rows)}) + "\n");
require("readline").createInterface({input: process.stdin}).on("line", (line) => {
  process.stdout.write("got " + line + "\n");
});
)";

// The URL deliveries the child received, in order: (url, source).
using Deliveries = std::vector<std::pair<std::string, std::string>>;
// Parses the whole output again on each call, so callers can poll it while the child is still
// writing. Lines without "got " (the pid line) and messages without a "url" (the status reports)
// are skipped.
Deliveries delivered(const std::string& output) {
  Deliveries found;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    // A last line without its newline may still be half written; it is left for a later call.
    if (end == std::string::npos) break;
    std::string line = output.substr(start, end - start);
    start = end + 1;
    if (line.rfind("got ", 0) != 0) continue;
    auto message = base::parseJsonObject(line.substr(4));
    if (!message) continue;
    if (auto url = base::stringMember(*message, "url"))
      found.push_back({*url, base::stringMember(*message, "source").value_or("")});
  }
  return found;
}

// The search resumes one character after each match, so overlapping matches count: "aa" occurs
// twice in "aaa". The part must not be empty, as an empty one matches at every position.
size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) count++;
  return count;
}

// One launcher under test with its bundle, desktop and home. Member order matters: bundle, desk
// and home are built from the folder's path, and destruction runs in reverse, so the launcher is
// killed before the desktop and the folder go away. That also covers a test that leaves early
// through an ASSERT.
struct App {
  TempFolder folder;
  Bundle bundle{folder.path()};
  headless::Desktop desk{folder / "desktop"};
  std::string home = folder / "home";
  std::unique_ptr<Launcher> launcher;

  // Only prepares the bundle and the scene. The launcher starts in start(), which leaves room to
  // write the remote files with remote() first.
  App(const Json& info, const Json& runtime, const Json& scene) {
    makeScriptBundle(bundle, kEcho, kNode, runtime, info);
    desk.scene(scene);
  }
  void start(const std::map<std::string, std::string>& environment = {}) {
    Options options;
    options.home = home;
    options.environment = environment;
    // Set after the caller's variables are copied, so a test cannot point the launcher at another
    // desktop by accident.
    options.environment["TARNWELL_DESKTOP"] = desk.variable();
    launcher = std::make_unique<Launcher>(bundle.executable(), options);
  }
  // Sends a desktop event and checks its acknowledgement.
  Json send(const Json& event) {
    // For events that must succeed. A missing or refused acknowledgement fails the test but does
    // not stop it; an event that is expected to be refused has to go through desk.send directly.
    auto ack = desk.send(event);
    EXPECT_TRUE(ack && ack->value("ok", false)) << event.dump() << " -> " << (ack ? ack->dump() : "nothing");
    return ack.value_or(Json());
  }
  // The switch file's place must match "config" in kRemoteMachines, which is relative to the home
  // folder, and the bridge file lies beside it. The switch text is written as given, the bridge as
  // serialized JSON.
  void remote(const std::string& switchText, const Json& bridge) {
    base::makeFolders(home + "/.remote");
    base::replaceFile(home + "/.remote/switch.json", switchText);
    base::replaceFile(home + "/.remote/remote-bridge.json", bridge.dump());
  }
  std::string activationFile() const {
    return home + "/Library/Application Support/app.test.hello/shortcut-activation.json";
  }
};

// The editor is in front from the beginning, so its front-only key is registered at launch. The
// ISO keyboard decides the code of §, and the taken combination (code 1, modifiers 256) is the one
// the child's "taken" row asks for.
const Json kScene = {{"applications",
                      {{{"bundle", "com.example.editor"}, {"pid", 4242}},
                       {{"bundle", "com.example.other"}, {"pid", 4343}},
                       {{"bundle", "com.remote.viewer"}, {"pid", 4444}}}},
                     {"front", "com.example.editor"},
                     {"keyboard", "iso"},
                     {"takenHotKeys", {{{"code", 1}, {"modifiers", 256}}}}};

// "key" names the member of the switch file that turns forwarding on, here {"forward": "1"}. The
// viewer takes keys just by being in front; com.remote.screen is also listed under "session", so
// it takes them only while it has an established connection.
const Json kRemoteMachines = {{"bundles", {"com.remote.viewer", "com.remote.screen"}},
                              {"config", ".remote/switch.json"},
                              {"key", "forward"},
                              {"session", {"com.remote.screen"}}};

TEST(HotKeyApp, DeclaredKeysFollowTheFrontAndDeliverTheirURL) {
  App app({{"TarnwellHotKeys", kDeclared}}, Json::object(), kScene);
  app.start();
  // The launcher is a separate process, so the test waits for the journal entry instead of reading
  // it once. The id is the position among the kept entries.
  auto first = app.desk.waitForOp("hotkey-register", [](const Json& r) { return r["id"] == 0; });
  ASSERT_TRUE(first) << app.launcher->errors();
  EXPECT_EQ((*first)["code"], 40);
  // ⌘ is 256 and ⇧ is 512, together 768. The editor key below has ⌥ 2048 and ⌃ 4096, together
  // 6144.
  EXPECT_EQ((*first)["modifiers"], 768);
  EXPECT_EQ((*first)["signature"], "TwHK");
  auto editorKey = app.desk.waitForOp("hotkey-register", [](const Json& r) { return r["id"] == 1; });
  ASSERT_TRUE(editorKey);
  EXPECT_EQ((*editorKey)["code"], 10) << "the ISO keyboard's top-left key";
  EXPECT_EQ((*editorKey)["modifiers"], 6144);

  ASSERT_TRUE(waitUntil([&] { return base::fileExists(app.activationFile()); }));
  Json published = base::parseJson(readText(app.activationFile())).value_or(Json());
  EXPECT_EQ(published["pid"], app.launcher->pid());
  EXPECT_EQ(published["rows"], Json::parse(R"([
    {"key": "key:⌘⇧K", "action": "action:x", "args": [], "status": 0, "code": 40},
    {"key": "key:⌃⌥§", "action": "action:edit", "args": [], "status": 0, "code": 10},
    {"key": "key:⌘Space", "action": "action:space", "args": [], "status": -1, "code": -1}
  ])"));

  // Another application in front: the editor's key is released.
  app.send({{"event", "activate"}, {"bundle", "com.example.other"}});
  // Read without waiting: the release must be in the journal, and the activation file rewritten,
  // by the time the event is acknowledged.
  auto released = app.desk.ops("hotkey-unregister");
  ASSERT_EQ(released.size(), 1u);
  EXPECT_EQ(released[0]["id"], 1);
  EXPECT_EQ(base::parseJson(readText(app.activationFile())).value_or(Json())["rows"][1]["status"], -1);
  // Sent past App::send, which would report the refusal as a failure. The default of true makes an
  // acknowledgement without "ok" fail the check as well.
  auto releasedPress = app.desk.send({{"event", "press-hotkey"}, {"code", 10}, {"modifiers", 6144}});
  EXPECT_TRUE(releasedPress && !releasedPress->value("ok", true)) << "a released key cannot be pressed";

  Json press = app.send({{"event", "press-hotkey"}, {"code", 40}, {"modifiers", 768}});
  EXPECT_EQ(press["status"], 0);
  // The press is acknowledged by the launcher's side, but the URL still has to travel to the child
  // and back through its echo, hence the polling.
  EXPECT_TRUE(waitUntil([&] { return delivered(app.launcher->output()).size() == 1; })) << app.launcher->output();
  EXPECT_EQ(delivered(app.launcher->output()), (Deliveries{{"hello://do/x", "hotkey"}}));
  EXPECT_TRUE(app.desk.ops("yield-activation").empty()) << "the child is no application of the desktop";

  // Once the child is an application of the desktop, a press first lets it
  // take the activation.
  ASSERT_TRUE(app.launcher->outputHas("pid "));
  std::string output = app.launcher->output();
  // The 4 skips "pid ", and stol stops at the newline after the digits.
  long childPid = std::stol(output.substr(output.find("pid ") + 4));
  app.send({{"event", "launch"}, {"pid", childPid}, {"bundle", "app.test.hello.window"}});
  app.send({{"event", "press-hotkey"}, {"code", 40}, {"modifiers", 768}});
  auto yielded = app.desk.ops("yield-activation");
  ASSERT_EQ(yielded.size(), 1u);
  EXPECT_EQ(yielded[0]["pid"], childPid);
  EXPECT_TRUE(waitUntil([&] { return delivered(app.launcher->output()).size() == 2; }));

  app.send({{"event", "activate"}, {"bundle", "com.example.editor"}});
  // Two registrations at launch plus the editor key's second one make 3. ⌘⇧K stayed registered
  // through both front changes, and ⌘Space was never tried.
  EXPECT_EQ(app.desk.ops("hotkey-register").size(), 3u);
  app.launcher->signal(SIGTERM);
  app.launcher->wait();
}

// The child sends its own rows at startup, and the launcher answers with one status per accepted
// row, which kEcho writes back. The test follows those reports through arming, yielding to the
// remote viewer and arming again.
TEST(HotKeyApp, ChildKeysAndTheRemoteBridge) {
  App app({{"TarnwellRemoteMachines", kRemoteMachines}}, {{"hotkeys", "child"}}, kScene);
  std::string recorder = app.folder / "press.sh", record = app.folder / "pressed";
  // The script writes one argument per line to a .part file and then renames it, so once the
  // record exists it is complete. Writing it in place would let the wait below see a half-written
  // file.
  writeText(recorder,
            "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record + ".part' && mv '" + record + ".part' '" + record + "'\n",
            true);
  // "köprü" hands a press to the press command and "burada" handles it here. "unrouted" and
  // "taken" have no route, so they are the ones given up to the viewer. The last argument holds
  // shell syntax to show that it arrives as plain text.
  app.remote(R"({"forward": "1"})",
             {{"routes", {{"search", "köprü"}, {"local", "burada"}}}, {"press", {recorder, "{key}", "; rm -rf ~"}}});
  app.start({{"ROWS", Json::parse(R"([
    {"key": "search", "code": 40, "modifiers": 768, "url": "hello://child/search"},
    {"key": "local", "code": 38, "modifiers": 256, "options": 1, "url": "hello://child/local"},
    {"key": "unrouted", "code": 37, "modifiers": 256, "url": "hello://child/unrouted"},
    {"key": "taken", "code": 1, "modifiers": 256, "url": "hello://child/taken"},
    {"key": "malformed", "code": "40", "modifiers": 256, "url": "hello://child/malformed"}
  ])").dump()}});
  // The malformed row, whose code is a string, is dropped and gets no status. "taken" is reported
  // with -9878 because the scene already holds that combination.
  const std::string armed =
      R"(got {"hotkeys":[{"key":"search","status":0},{"key":"local","status":0},{"key":"unrouted","status":0},{"key":"taken","status":-9878}]})";
  ASSERT_TRUE(app.launcher->outputHas(armed + "\n")) << app.launcher->output() << app.launcher->errors();
  auto local = app.desk.waitForOp("hotkey-register", [](const Json& r) { return r["id"] == 1; });
  ASSERT_TRUE(local);
  // Keys of the child carry "TwCK" and declared keys "TwHK", so the same id can occur in both sets
  // without a clash.
  EXPECT_EQ((*local)["signature"], "TwCK");
  EXPECT_EQ((*local)["options"], 1);

  // The remote viewer in front with forwarding on: the unrouted key goes to
  // the viewer, the others stay.
  app.send({{"event", "activate"}, {"bundle", "com.remote.viewer"}});
  // "taken" changes from -9878 to -3: yielding to the viewer is decided before a registration is
  // attempted.
  const std::string yielded =
      R"(got {"hotkeys":[{"key":"search","status":0},{"key":"local","status":0},{"key":"unrouted","status":-3},{"key":"taken","status":-3}]})";
  EXPECT_TRUE(app.launcher->outputHas(yielded + "\n")) << app.launcher->output();

  // "köprü" runs the press command with the key, as arguments, never a shell.
  EXPECT_EQ(app.send({{"event", "press-hotkey"}, {"code", 40}, {"modifiers", 768}})["status"], 0);
  ASSERT_TRUE(waitUntil([&] { return base::fileExists(record); }));
  // {key} is replaced by the published form of the key, "key:search".
  EXPECT_EQ(readText(record), "key:search\n; rm -rf ~\n");
  // "burada" keeps the key here: its URL is delivered.
  EXPECT_EQ(app.send({{"event", "press-hotkey"}, {"code", 38}, {"modifiers", 256}})["status"], 0);
  EXPECT_TRUE(waitUntil([&] { return !delivered(app.launcher->output()).empty(); }));
  // The bridged press came first, so had it been delivered, its URL would stand ahead of this one
  // in the list.
  EXPECT_EQ(delivered(app.launcher->output()), (Deliveries{{"hello://child/local", "hotkey"}}))
      << "a bridged press delivers nothing";

  // Back to the editor: every key is tried again.
  app.send({{"event", "activate"}, {"bundle", "com.example.editor"}});
  // The first arming already printed this line, so finding it once proves nothing; the second
  // occurrence is the new report.
  EXPECT_TRUE(waitUntil([&] { return occurrences(app.launcher->output(), armed + "\n") == 2; }))
      << app.launcher->output();
  app.launcher->signal(SIGTERM);
  app.launcher->wait();
}

// A loopback TCP connection held by this test process, which the scene
// presents as the remote-screen application.
class Connection {
 public:
  // Port 0 lets the kernel choose a free port, which getsockname reads back for connect. The
  // connection completes in the listen queue, so a single thread can connect first and accept
  // afterwards. Closing the listener leaves the accepted pair open.
  Connection() {
    // Close-on-exec keeps the sockets out of any program started meanwhile; an inherited copy
    // would hold the connection open after the destructor.
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(listener, reinterpret_cast<sockaddr*>(&address), length);
    listen(listener, 1);
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    client_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ok_ = connect(client_, reinterpret_cast<sockaddr*>(&address), length) == 0;
    server_ = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    close(listener);
  }
  // Both ends belong to this process, so closing them ends the established connection.
  ~Connection() {
    close(client_);
    close(server_);
  }
  bool ok() const { return ok_ && server_ >= 0; }

 private:
  int client_ = -1, server_ = -1;
  bool ok_ = false;
};

// The session application is in front from launch with forwarding on, so the connection is the
// only thing that changes. The key must be registered without it, yielded while it exists and
// registered again once it has ended.
TEST(HotKeyApp, ARemoteSessionTakesTheKeysWhileItIsLive) {
  Json scene = kScene;
  // The application carries this test's own pid because the connection is held by this process.
  scene["applications"].push_back({{"bundle", "com.remote.screen"}, {"pid", getpid()}});
  scene["front"] = "com.remote.screen";
  App app({{"TarnwellRemoteMachines", kRemoteMachines}}, {{"hotkeys", "child"}}, scene);
  // With no routes the key has no reason to stay here, so a live session takes it.
  app.remote(R"({"forward": "1"})", {{"routes", Json::object()}, {"press", {"/bin/true"}}});
  app.start({{"ROWS", R"([{"key": "search", "code": 40, "modifiers": 768, "url": "hello://child/search"}])"}});
  // No established connection: the session application does not take the keys.
  ASSERT_TRUE(app.launcher->outputHas(R"(got {"hotkeys":[{"key":"search","status":0}]})"))
      << app.launcher->output() << app.launcher->errors();
  {
    // The enclosing block sets the connection's lifetime: its closing brace ends the session.
    Connection connection;
    ASSERT_TRUE(connection.ok());
    EXPECT_TRUE(app.launcher->outputHas(R"(got {"hotkeys":[{"key":"search","status":-3}]})", 5))
        << app.launcher->output();
  }
  // The connection ended: the key comes back with the next poll.
  std::string output = app.launcher->output();
  // The search starts at the yielded report, because the status 0 from the first arming would
  // satisfy it at once. The output only grows, so the offset stays valid in later reads. If no -3
  // was found, the offset is npos and the wait fails.
  size_t yieldedAt = output.find("\"status\":-3");
  EXPECT_TRUE(waitUntil([&] {
    std::string now = app.launcher->output();
    return now.find(R"("status":0)", yieldedAt) != std::string::npos;
  }, 5));
  app.launcher->signal(SIGTERM);
  app.launcher->wait();
}

}  // namespace
