// The running-apps watch, with the built launcher on a headless desktop:
// the snapshot's content, a snapshot per request, and one snapshot per
// burst of desktop notifications.
#include <sys/socket.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include "launcher/desktop/AppsWatch.h"
#include "tests/launcher/Harness.h"
#include "tests/platform/desktop/HeadlessControl.h"

namespace {

using base::Json;
using desktop::ActivationPolicy;
using desktop::Application;
using desktop::Rect;
using desktop::Window;
using namespace harness;

TEST(AppsWatch, Snapshot) {
  std::vector<Application> apps = {
      {"com.example.other", "Other", "/Apps/Other.app", 4242, ActivationPolicy::regular},
      {"", "Nameless", "/Apps/Nameless.app", 4343, ActivationPolicy::regular},  // no bundle id: left out
      {"com.example.tool", "", "", 4444, ActivationPolicy::accessory},
      {"com.example.gone", "Gone", "", 4545, ActivationPolicy::regular, false, true},  // terminated
      {"app.test.hello", "", "", 99, ActivationPolicy::prohibited},
  };
  std::vector<Window> windows = {
      {4343, 0, Rect{0, 0, 10, 10}},
      {std::nullopt, 25, std::nullopt},
      {4242, std::nullopt, Rect{}},
      {4242, -20, Rect{}},
  };
  Json expected = Json::parse(R"({
    "apps": [
      {"bundle": "com.example.other", "name": "Other", "path": "/Apps/Other.app", "pid": 4242, "policy": 0, "active": true},
      {"bundle": "com.example.tool", "name": "com.example.tool", "path": "", "pid": 4444, "policy": 1, "active": false},
      {"bundle": "app.test.hello", "name": "app.test.hello", "path": "", "pid": 99, "policy": 2, "active": false}
    ],
    "windows": [[4343, 0], [0, 25], [4242, -1], [4242, -20]]})");
  EXPECT_EQ(launcher::appsSnapshot(apps, 4242, windows), expected);
  // Nothing in front: no application is active.
  for (const Json& app : launcher::appsSnapshot(apps, -1, {})["apps"]) EXPECT_EQ(app["active"], false);
}

// Asks for the watch (after a look-alike that is not a request) and echoes
// every line it is told; asks once more after the first snapshot.
const char* kWatcher = R"(
console.log(JSON.stringify({watch: "apps", also: 1}));
console.log(JSON.stringify({watch: "apps"}));
let asked = 1;
require("readline").createInterface({input: process.stdin}).on("line", (line) => {
  console.log("got " + line);
  if (asked === 1 && line.startsWith('{"apps"')) { asked++; console.log(JSON.stringify({watch: "apps"})); }
});
setInterval(() => {}, 1000);
)";

// Writes all `events` in one write on the control socket and reads their
// acknowledgements, so the desktop handles them in one turn.
bool sendTogether(const std::string& socketPath, const std::vector<Json>& events) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path, socketPath.data(), socketPath.size());
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return false;
  }
  std::string lines;
  for (const Json& event : events) lines += event.dump() + "\n";
  bool sent = send(fd, lines.data(), lines.size(), MSG_NOSIGNAL) == ssize_t(lines.size());
  std::string acks;
  char buffer[4096];
  while (sent && size_t(std::count(acks.begin(), acks.end(), '\n')) < events.size()) {
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    acks.append(buffer, size_t(n));
  }
  close(fd);
  return sent && acks.find("\"ok\":false") == std::string::npos &&
         size_t(std::count(acks.begin(), acks.end(), '\n')) == events.size();
}

std::vector<Json> snapshots(const std::string& output) {
  std::vector<Json> found;
  size_t at = 0;
  while ((at = output.find("got {\"apps\"", at)) != std::string::npos) {
    size_t end = output.find('\n', at);
    if (end == std::string::npos) break;
    if (auto snapshot = base::parseJson(output.substr(at + 4, end - at - 4))) found.push_back(*snapshot);
    at = end;
  }
  return found;
}

Json appNamed(const Json& snapshot, const std::string& bundle) {
  for (const Json& app : snapshot["apps"])
    if (app["bundle"] == bundle) return app;
  return nullptr;
}

TEST(AppsWatch, SnapshotsOnRequestAndOnePerBurst) {
  TempFolder folder;
  headless::Desktop desk(folder / "desktop");
  desk.scene({{"applications",
               {{{"bundle", "com.example.other"}, {"name", "Other"}, {"path", "/Apps/Other.app"}, {"pid", 4242}},
                {{"name", "helper"}, {"pid", 4343}}}},
              {"front", "com.example.other"},
              {"windows",
               {{{"pid", 4343}, {"layer", 0}, {"bounds", {{"x", 0}, {"y", 0}, {"width", 50}, {"height", 50}}}},
                {{"pid", 4242}, {"layer", 3}}}}});
  Bundle bundle(folder.path());
  makeScriptBundle(bundle, kWatcher);
  Options options;
  options.home = folder / "home";
  options.environment = {{"TARNWELL_DESKTOP", desk.variable()}};
  Launcher launcher(bundle.executable(), options);

  // The look-alike with a second member passes through; each request sends one.
  ASSERT_TRUE(launcher.outputHas("{\"watch\":\"apps\",\"also\":1}\n")) << launcher.errors();
  ASSERT_TRUE(waitUntil([&] { return snapshots(launcher.output()).size() == 2; })) << launcher.output();
  Json first = snapshots(launcher.output())[0];
  EXPECT_EQ(appNamed(first, "com.example.other"),
            Json({{"bundle", "com.example.other"}, {"name", "Other"}, {"path", "/Apps/Other.app"}, {"pid", 4242},
                  {"policy", 0}, {"active", true}}));
  EXPECT_EQ(appNamed(first, "app.test.hello")["pid"], launcher.pid());
  for (const Json& app : first["apps"]) EXPECT_NE(app["pid"], 4343);  // no bundle identifier
  EXPECT_EQ(first["windows"], Json::parse("[[4343, 0], [4242, 3]]"));

  // Three launches and an activation in one turn: one snapshot. Then one
  // hide: one more, which comes after the burst's own.
  ASSERT_TRUE(sendTogether(desk.socketPath(), {{{"event", "launch"}, {"bundle", "com.example.a"}, {"pid", 5001}},
                                               {{"event", "launch"}, {"bundle", "com.example.b"}, {"pid", 5002}},
                                               {{"event", "launch"}, {"bundle", "com.example.c"}, {"pid", 5003}},
                                               {{"event", "activate"}, {"pid", 5002}}}));
  ASSERT_TRUE(desk.sendOk({{"event", "hide"}, {"pid", 4242}}));
  ASSERT_TRUE(desk.sendOk({{"event", "terminate"}, {"pid", 5001}}));
  ASSERT_TRUE(desk.sendOk({{"event", "activate"}, {"pid", launcher.pid()}}));  // the launcher itself
  // The child echoes in order: once the last event's snapshot is out, every
  // earlier one is too.
  ASSERT_TRUE(waitUntil([&] {
    auto all = snapshots(launcher.output());
    return all.size() > 2 && appNamed(all.back(), "app.test.hello")["active"] == true;
  })) << launcher.output();
  auto all = snapshots(launcher.output());
  ASSERT_EQ(all.size(), 6u) << launcher.output();
  Json burst = all[2];
  for (const char* launched : {"com.example.a", "com.example.b", "com.example.c"})
    EXPECT_NE(appNamed(burst, launched), nullptr) << launched;
  EXPECT_EQ(appNamed(burst, "com.example.b")["active"], true);
  EXPECT_EQ(appNamed(burst, "com.example.other")["active"], false);
  EXPECT_NE(appNamed(all[3], "com.example.a"), nullptr);  // the hide's
  EXPECT_EQ(appNamed(all[4], "com.example.a"), nullptr);  // the end's
}

}  // namespace
