// The desktop's quit and reopen requests, relayed to the child through the
// built launcher on a headless desktop.
#include <csignal>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/launcher/DesktopApp.h"

namespace {

using base::Json;
using namespace harness;

// Starts a helper process that ignores the termination signal, reports
// both pids, and ends by itself only when the termination signal comes.
const char* kWithHelper = R"(
const helper = require("child_process").spawn("/bin/sh", ["-c", "trap '' TERM; exec sleep 60"], {stdio: "ignore"});
process.on("SIGTERM", () => { console.log("terminated " + process.pid); process.exit(0); });
process.on("SIGUSR1", () => console.log("reopen " + process.pid));
setTimeout(() => console.log("started " + process.pid + " helper " + helper.pid), 200);
setInterval(() => {}, 1000);
)";

// The text " helper " is 8 characters long, so in "started 41 helper 42" it is found at 10 and the
// number is read from 18. The result is 0 while the child has not reported a helper.
pid_t helperIn(const std::string& output) {
  size_t at = output.find(" helper ");
  return at == std::string::npos ? 0 : std::stoi(output.substr(at + 8));
}

// Only entries from index `from` on are returned. One without an "op" gives "", so position i in
// the result stays journal entry from + i.
std::vector<std::string> opsSince(const headless::Desktop& desk, size_t from) {
  std::vector<std::string> ops;
  std::vector<Json> journal = desk.journal();
  for (size_t i = from; i < journal.size(); i++) ops.push_back(journal[i].value("op", ""));
  return ops;
}

TEST(Quit, AsksFirstAndCancelKeepsTheApplication) {
  DesktopApp app(kWithHelper, {{"CFBundleDisplayName", "Hello Display"}}, Json::object(), {{"alert", 1}});
  pid_t child = app.start();
  ASSERT_GT(child, 0);
  // Counting after the start keeps the launcher's own startup entries out of the comparison.
  size_t before = app.desk.journal().size();

  // The desktop is told "cancel" whichever button is chosen, as the second quit below shows. After
  // a confirmed quit the launcher ends by itself, once it has ended the child.
  EXPECT_EQ(app.send({{"event", "quit"}})["reply"], "cancel");
  EXPECT_EQ(opsSince(app.desk, before),
            (std::vector<std::string>{"activation-policy", "activate-launcher", "alert", "activation-policy"}));
  std::vector<Json> journal = app.desk.journal();
  // The launcher becomes an accessory application just for the dialog and goes back to prohibited
  // afterwards.
  EXPECT_EQ(journal[before]["policy"], "accessory");
  EXPECT_EQ(journal[before + 3]["policy"], "prohibited");
  const Json& alert = journal[before + 2];
  EXPECT_EQ(alert["message"], "Quit Hello Display?");
  EXPECT_EQ(alert["informativeText"], "Every window and helper process of Hello Display will close.");
  EXPECT_EQ(alert["buttons"], Json({"Quit", "Cancel"}));

  std::vector<Json> cancelled = recordsOfKind(app.deathLog(), "quit-cancelled");
  ASSERT_EQ(cancelled.size(), 1u);
  EXPECT_EQ(cancelled[0]["shell"], child);
  EXPECT_EQ(cancelled[0]["pid"], app.launcher->pid());
  EXPECT_TRUE(recordsOfKind(app.deathLog(), "quit-confirmed").empty());
  EXPECT_TRUE(alive(child));

  // Now the user chooses "Quit": the child and its helper end, the
  // launcher exits 0.
  pid_t helper = helperIn(app.launcher->output());
  ASSERT_GT(helper, 0);
  // The scene's alert value is the index of the button pressed: 1 was "Cancel", 0 is "Quit".
  EXPECT_EQ(app.send({{"event", "scene"}, {"alert", 0}})["ok"], true);
  EXPECT_EQ(app.send({{"event", "quit"}})["reply"], "cancel");
  EXPECT_EQ(app.launcher->wait(), 0);
  EXPECT_TRUE(app.launcher->outputHas("terminated " + std::to_string(child)));
  // The helper ignores SIGTERM, and the ignored signal survives the exec into sleep, so it must be
  // ended by a stronger signal to be gone before its 60 seconds pass.
  EXPECT_TRUE(waitUntil([&] { return !alive(helper); }));
  std::vector<Json> confirmed = recordsOfKind(app.deathLog(), "quit-confirmed");
  ASSERT_EQ(confirmed.size(), 1u);
  EXPECT_EQ(confirmed[0]["shell"], child);
  EXPECT_EQ(confirmed[0]["descendants"], Json::array({helper}));
  EXPECT_EQ(app.desk.ops("alert").size(), 2u);
}

TEST(Quit, SessionEndQuitsWithoutADialog) {
  struct Row {
    Json reason;
    bool asks;
  } rows[] = {{"logo", false}, {"shut", false}, {"quit", true}};
  // The scene would answer "Quit" in every row, so all three end alike and only the number of
  // alerts shows whether the user was asked.
  for (const Row& row : rows) {
    DesktopApp app(kWithHelper, Json::object(), Json::object(), {{"alert", 0}});
    pid_t child = app.start();
    ASSERT_GT(child, 0);
    EXPECT_EQ(app.send({{"event", "quit"}, {"reason", row.reason}})["reply"], "cancel");
    EXPECT_EQ(app.launcher->wait(), 0) << row.reason;
    EXPECT_EQ(app.desk.ops("alert").size(), row.asks ? 1u : 0u) << row.reason;
    EXPECT_EQ(recordsOfKind(app.deathLog(), "quit-confirmed").size(), 1u) << row.reason;
    pid_t helper = helperIn(app.launcher->output());
    // A pid of 0 means no helper was reported and must not pass as an ended one.
    EXPECT_TRUE(waitUntil([&] { return helper > 0 && !alive(helper); })) << row.reason;
  }
}

// A confirmed quit is not undone: a hang-up that arrives while the child is
// still ending brings no replacement, and the launcher ends with 0.
TEST(Quit, AHangUpAfterAConfirmedQuitIsIgnored) {
  // On SIGTERM this child stays alive until the file "go" appears, which holds the launcher
  // between the confirmed quit and the child's end. It then exits with 3, so the launcher's 0
  // cannot be the child's code passed on.
  DesktopApp app(R"(
const fs = require("fs");
process.on("SIGTERM", () => {
  console.log("terminated " + process.pid);
  setInterval(() => { if (fs.existsSync(process.env.HOME + "/go")) process.exit(3); }, 20);
});
process.on("SIGUSR1", () => console.log("reopen " + process.pid));
console.log("started " + process.pid);
setInterval(() => {}, 1000);
)");
  pid_t child = app.start();
  ASSERT_GT(child, 0);
  EXPECT_EQ(app.send({{"event", "quit"}, {"reason", "logo"}})["reply"], "cancel");
  // The child reports SIGTERM only once the quit is under way, so the hang-up cannot arrive before
  // it.
  ASSERT_TRUE(app.launcher->outputHas("terminated " + std::to_string(child)));
  // The reopen request is seen after the hang-up: once the child reports
  // it, the hang-up was handled.
  app.launcher->signal(SIGHUP);
  app.launcher->signal(SIGUSR1);
  ASSERT_TRUE(app.launcher->outputHas("reopen " + std::to_string(child)));
  writeText(app.options.home + "/go", "");
  EXPECT_EQ(app.launcher->wait(), 0);
  // A replacement child would have printed a second "started" line.
  EXPECT_EQ(startedIn(app.launcher->output()), std::vector<pid_t>{child});
  EXPECT_TRUE(recordsOfKind(app.deathLog(), "shell-swapped").empty());
}

TEST(Quit, ReopenIsPassedToTheChild) {
  DesktopApp app(kWithHelper);
  pid_t child = app.start();
  ASSERT_GT(child, 0);
  // The reply is false even though the child does receive the request, as SIGUSR1.
  EXPECT_EQ(app.send({{"event", "reopen"}})["handled"], false);
  EXPECT_TRUE(app.launcher->outputHas("reopen " + std::to_string(child)));
}

}  // namespace
