// A URL handed to the application by starting its launcher with
// "--open-url <url>", as its desktop entry does: passed to the running
// application over the per-user socket, or received by the launcher that
// becomes the application when none runs.
#include <climits>
#include <csignal>
#include <cstdlib>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/Files.h"
#include "tests/launcher/DesktopApp.h"

namespace {

using base::Json;
using namespace harness;

// The echo child, telling its arguments first.
const std::string kTellsItsArguments = R"(console.log("args " + JSON.stringify(process.argv.slice(2)));)";

std::vector<Json> messagesOf(const std::vector<Received>& received) {
  std::vector<Json> messages;
  for (const Received& one : received) messages.push_back(one.message);
  return messages;
}

Json urlMessage(const std::string& url) { return {{"url", url}}; }

// A second launcher of the application, started with `arguments`.
std::unique_ptr<Launcher> opener(const DesktopApp& app, const std::vector<std::string>& arguments) {
  Options options = app.options;
  options.arguments = arguments;
  return std::make_unique<Launcher>(app.bundle.executable(), options);
}

std::string realPathOf(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) ? resolved : "";
}

unsigned modeOf(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(URLRelay, ASecondLauncherHandsItsURLToTheRunningApplication) {
  DesktopApp app(echoChild(kTellsItsArguments), Json::object(), {{"opens", "~/audit.jsonl"}});
  pid_t child = app.start();
  ASSERT_GT(child, 0);
  std::string socket = app.supportFolder() + "/urls.sock";
  ASSERT_TRUE(waitUntil([&] { return base::fileExists(socket); }));
  EXPECT_EQ(modeOf(socket) & 0777, 0600u);
  EXPECT_EQ(modeOf(app.supportFolder()), 0700u);

  // The desktop was asked to make the launcher the schemes' opener.
  std::vector<Json> claimed = app.desk.ops("url-schemes");
  ASSERT_EQ(claimed.size(), 1u);
  EXPECT_EQ(claimed[0]["schemes"], Json({"hello"}));
  EXPECT_EQ(claimed[0]["name"], "Hello");
  EXPECT_EQ(claimed[0]["program"], realPathOf(app.bundle.executable()));
  EXPECT_EQ(claimed[0]["arguments"], Json({"--open-url"}));

  struct Row {
    std::string url;
    int status;
    std::string errors;
  } rows[] = {
      {"Hello://one?x=1", 0, ""},
      {"other://x", 1, "URL not delivered: url-scheme-not-mine\n"},
      {"hello://two", 0, ""},
  };
  std::vector<pid_t> senders;
  for (const Row& row : rows) {
    auto second = opener(app, {"--open-url", row.url});
    EXPECT_EQ(second->wait(), row.status) << row.url;
    EXPECT_EQ(second->errors(), row.errors) << row.url;
    EXPECT_EQ(second->output(), "") << row.url;
    if (row.status == 0) senders.push_back(second->pid());
  }

  // Delivered once each, to the one child; no other child started.
  ASSERT_TRUE(app.waitForReceived(2));
  EXPECT_EQ(messagesOf(app.received()), (std::vector<Json>{urlMessage("Hello://one?x=1"), urlMessage("hello://two")}));
  EXPECT_EQ(startedIn(app.launcher->output()), std::vector<pid_t>{child});
  EXPECT_EQ(readJsonLines(app.linksLog()).size(), 2u);
  // Each came from the launcher that forwarded it, started by this test.
  std::vector<Json> audit = readJsonLines(app.options.home + "/audit.jsonl");
  ASSERT_EQ(audit.size(), 2u);
  for (size_t i = 0; i < audit.size(); i++) {
    EXPECT_EQ(audit[i]["sender"]["pid"], senders[i]);
    ASSERT_GE(audit[i]["sender"]["chain"].size(), 2u);
    EXPECT_EQ(audit[i]["sender"]["chain"][1]["pid"], getpid());
  }
}

TEST(URLRelay, WithoutARunningApplicationTheLauncherBecomesItAndReceivesItsURL) {
  DesktopApp app(echoChild(kTellsItsArguments), Json::object(), {{"opens", "~/audit.jsonl"}});
  app.options.arguments = {"--open-url", "hello://first"};
  pid_t child = app.start();
  ASSERT_GT(child, 0);
  ASSERT_TRUE(app.waitForReceived(1));
  EXPECT_EQ(messagesOf(app.received()), std::vector<Json>{urlMessage("hello://first")});
  // The URL is the desktop's request, not the application's command line.
  EXPECT_TRUE(app.launcher->outputHas("args []\n"));
  std::vector<Json> audit = readJsonLines(app.options.home + "/audit.jsonl");
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0]["sender"]["pid"], app.launcher->pid());

  // It is the running application for the next one.
  auto second = opener(app, {"--open-url", "hello://second"});
  EXPECT_EQ(second->wait(), 0);
  ASSERT_TRUE(app.waitForReceived(2));
  EXPECT_EQ(app.received()[1].message, urlMessage("hello://second"));

  // Its socket goes with it, and the next URL starts the application anew.
  app.launcher->signal(SIGTERM);
  ASSERT_TRUE(app.launcher->wait().has_value());
  EXPECT_FALSE(base::fileExists(app.supportFolder() + "/urls.sock"));
  auto third = opener(app, {"--open-url", "hello://third"});
  EXPECT_TRUE(waitUntil([&] { return receivedIn(third->output()).size() == 1; }));
  EXPECT_EQ(receivedIn(third->output())[0].message, urlMessage("hello://third"));
}

TEST(URLRelay, ASocketLeftByAKilledLauncherIsTakenOver) {
  DesktopApp app(echoChild());
  pid_t child = app.start();
  ASSERT_GT(child, 0);
  std::string socket = app.supportFolder() + "/urls.sock";
  ASSERT_TRUE(waitUntil([&] { return base::fileExists(socket); }));
  app.launcher->signal(SIGKILL);
  ASSERT_TRUE(app.launcher->wait().has_value());
  kill(child, SIGKILL);
  ASSERT_TRUE(base::fileExists(socket));  // nobody listens there any more

  auto next = opener(app, {"--open-url", "hello://after"});
  ASSERT_TRUE(waitUntil([&] { return receivedIn(next->output()).size() == 1; })) << next->errors();
  EXPECT_EQ(receivedIn(next->output())[0].message, urlMessage("hello://after"));
  auto another = opener(app, {"--open-url", "hello://again"});
  EXPECT_EQ(another->wait(), 0);
  EXPECT_TRUE(waitUntil([&] { return receivedIn(next->output()).size() == 2; }));
}

TEST(URLRelay, TheFlagTakesExactlyOneURL) {
  DesktopApp app(echoChild());
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--open-url"}, std::vector<std::string>{"--open-url", "hello://a", "hello://b"}}) {
    Options options = app.options;
    options.arguments = arguments;
    Result result = runToEnd(app.bundle.executable(), options);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.errors, "usage: --open-url <url>\n");
    EXPECT_EQ(result.output, "");
  }
}

}  // namespace
