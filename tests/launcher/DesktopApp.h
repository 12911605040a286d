// A launcher running a generated bundle on a headless desktop of its own,
// with HOME in the test's temporary folder: the common ground of the
// delivery, quit and focus tests.
#pragma once

#include <csignal>
#include <memory>
#include <cstdlib>
#include <string_view>
#include <string>
#include <vector>

#include "tests/launcher/Harness.h"
#include "tests/platform/desktop/HeadlessControl.h"

namespace harness {

// A child that reports its pid ("started <pid>") and every line it reads
// on standard input ("got <pid> <line>"), and runs until it is ended.
// `more` runs first.
inline std::string echoChild(const std::string& more = "") {
  return more + R"(
console.log("started " + process.pid);
require("readline").createInterface({input: process.stdin}).on("line", (line) => {
  console.log("got " + process.pid + " " + line);
  if (typeof onMessage === "function") onMessage(JSON.parse(line));
});
setInterval(() => {}, 1000);
)";
}

struct Received {
  pid_t pid = 0;
  base::Json message;
};

// The messages the children reported, in order.
inline std::vector<Received> receivedIn(const std::string& output) {
  std::vector<Received> found;
  for (std::string_view line : base::splitLines(output, false)) {
    if (!line.starts_with("got ")) continue;
    size_t space = line.find(' ', 4);
    if (space == std::string_view::npos) continue;
    found.push_back({std::atoi(std::string(line.substr(4, space - 4)).c_str()),
                     base::parseJson(line.substr(space + 1)).value_or(nullptr)});
  }
  return found;
}

// The pids of "started <pid>" lines, in order.
inline std::vector<pid_t> startedIn(const std::string& output) {
  std::vector<pid_t> pids;
  size_t at = 0;
  while ((at = output.find("started ", at)) != std::string::npos) {
    if (at == 0 || output[at - 1] == '\n') pids.push_back(std::atoi(output.c_str() + at + 8));
    at += 8;
  }
  return pids;
}

class DesktopApp {
 public:
  // `info` and `runtime` are added to the bundle's information list and
  // runtime description (the bundle declares the scheme "hello").
  DesktopApp(const std::string& script, const base::Json& info = base::Json::object(),
             const base::Json& runtime = base::Json::object(), const base::Json& scene = base::Json::object())
      : desk(folder / "desktop"), bundle(folder.path()) {
    desk.scene(scene);
    makeScriptBundle(bundle, script, kNode, runtime, info);
    options.home = folder / "home";
    options.environment = {{"TARNWELL_DESKTOP", desk.variable()}};
  }

  // Starts the launcher and waits until its child reported its pid.
  pid_t start() {
    launcher = std::make_unique<Launcher>(bundle.executable(), options);
    waitUntil([&] { return !startedIn(launcher->output()).empty(); });
    auto pids = startedIn(launcher->output());
    return pids.empty() ? 0 : pids.back();
  }

  std::vector<Received> received() const { return receivedIn(launcher->output()); }
  // Waits until the children reported `count` messages.
  bool waitForReceived(size_t count, double seconds = 10) const {
    return waitUntil([&] { return received().size() >= count; }, seconds);
  }

  std::string supportFolder() const { return options.home + "/Library/Application Support/app.test.hello"; }
  std::string linksLog() const { return supportFolder() + "/links.jsonl"; }
  std::string deathLog() const { return supportFolder() + "/shell.jsonl"; }

  // Sends a desktop event and expects its acknowledgement.
  base::Json send(const base::Json& event) {
    auto ack = desk.send(event);
    return ack.value_or(base::Json(nullptr));
  }

  TempFolder folder;
  headless::Desktop desk;
  Bundle bundle;
  Options options;
  std::unique_ptr<Launcher> launcher;
};

// Records of one "kind" in a JSON-lines file.
inline std::vector<base::Json> recordsOfKind(const std::string& path, const std::string& kind) {
  std::vector<base::Json> found;
  for (base::Json& record : readJsonLines(path))
    if (record.value("kind", "") == kind) found.push_back(std::move(record));
  return found;
}

}  // namespace harness
