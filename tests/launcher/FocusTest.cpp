// Focus return through the built launcher on a headless desktop: who gets
// the focus back after a link, with and without the child's replies, and
// the records in the links log.
#include <csignal>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/launcher/DesktopApp.h"

namespace {

using base::Json;
using namespace harness;

// Other applications: a regular editor, a menu-bar-only application, an
// accessory with an ordinary window, one that refuses activation, and a
// panel process (an accessory whose only window floats above the status
// level).
const Json kScene = {
    {"applications",
     {{{"bundle", "com.example.editor"}, {"pid", 5001}, {"policy", 0}},
      {{"bundle", "com.example.menubar"}, {"pid", 5002}, {"policy", 1}},
      {{"bundle", "com.example.palette"}, {"pid", 5003}, {"policy", 1}},
      {{"bundle", "com.example.stubborn"}, {"pid", 5004}, {"policy", 0}},
      {{"bundle", "com.example.panel"}, {"pid", 5006}, {"policy", 1}}}},
    {"windows", {{{"pid", 5002}, {"layer", 25}}, {{"pid", 5003}, {"layer", 0}}, {{"pid", 5006}, {"layer", 101}}}},
    {"refusesActivation", {"com.example.stubborn"}},
};

std::vector<Json> focusRecords(const std::string& log, pid_t launcher) {
  std::vector<Json> records;
  for (Json& record : readJsonLines(log)) {
    if (!record.contains("focus")) continue;
    EXPECT_EQ(record["launcher"], launcher);
    EXPECT_TRUE(record.contains("at"));
    record.erase("at");
    record.erase("launcher");
    records.push_back(std::move(record));
  }
  return records;
}

Json active(bool owed, bool replies, bool answered, const std::string& link, const Json& previous) {
  return {{"focus", "launcher-active"}, {"owed", owed}, {"childReplies", replies}, {"answered", answered},
          {"link", link}, {"previous", previous}};
}

Json handedBack(const std::string& focus, const std::string& link, const std::string& to, pid_t pid) {
  return {{"focus", focus}, {"link", link}, {"to", to}, {"pid", pid}};
}

Json activate(const std::string& bundle) { return {{"event", "activate"}, {"bundle", bundle}}; }

TEST(Focus, GoesBackToThePreviousApplication) {
  DesktopApp app(echoChild(), Json::object(), Json::object(), kScene);
  ASSERT_GT(app.start(), 0);
  const std::string self = "app.test.hello";
  std::vector<Json> expected;
  auto link = [&](const std::string& url) { EXPECT_EQ(app.send({{"event", "url"}, {"url", url}})["handled"], true); };

  // Menu-bar-only applications never become the previous one.
  for (const char* bundle : {"com.example.editor", "com.example.menubar", "com.example.panel", self.c_str()})
    EXPECT_EQ(app.send(activate(bundle))["ok"], true) << bundle;
  expected.push_back(active(false, false, false, "", "com.example.editor"));
  link("hello://one");
  expected.push_back(handedBack("returned", "hello://one", "com.example.editor", 5001));

  // An accessory with an ordinary window does.
  app.send(activate("com.example.palette"));
  app.send(activate(self));
  expected.push_back(active(false, false, false, "hello://one", "com.example.palette"));
  link("hello://two");
  expected.push_back(handedBack("returned", "hello://two", "com.example.palette", 5003));

  app.send(activate("com.example.stubborn"));
  app.send(activate(self));
  expected.push_back(active(false, false, false, "hello://two", "com.example.stubborn"));
  link("hello://three");
  expected.push_back(handedBack("refused", "hello://three", "com.example.stubborn", 5004));

  // A link that arrives while another application is in front is owed
  // until the launcher becomes active.
  app.send(activate("com.example.editor"));
  link("hello://four");
  app.send(activate(self));
  expected.push_back(active(true, false, false, "hello://four", "com.example.editor"));
  expected.push_back(handedBack("returned", "hello://four", "com.example.editor", 5001));

  EXPECT_EQ(focusRecords(app.linksLog(), app.launcher->pid()), expected);
  std::vector<Json> asked = app.desk.ops("activate-application");
  ASSERT_EQ(asked.size(), 4u);
  EXPECT_EQ(asked[2]["pid"], 5004);
  EXPECT_EQ(asked[2]["result"], false);
  EXPECT_TRUE(app.waitForReceived(4));
}

// Declares that it replies to links. The query of a link says how:
// "r=other,plain": a reply for another link, then one for this link;
// "r=panel&p=<pid>": focus stays with that panel process; "r=late": reply
// when the window-change signal comes.
const char* kReplies = R"(
process.stdout.write(JSON.stringify({focus: "replies"}) + "\n");
process.on("SIGUSR1", () => {});
let late = null;
const reply = (message) => process.stdout.write(JSON.stringify(message) + "\n");
process.on("SIGWINCH", () => { if (late) reply({url: late, result: 1}); });
function onMessage(message) {
  const query = new URL(message.url).searchParams;
  for (const how of (query.get("r") || "").split(",")) {
    if (how === "other") reply({url: message.url + "x", result: 1});
    if (how === "plain") reply({url: message.url, error: "fine"});
    if (how === "panel") reply({url: message.url, result: null, focus: "panel", panel: Number(query.get("p"))});
    if (how === "late") late = message.url;
  }
}
)";

TEST(Focus, ChildThatReplies) {
  DesktopApp app(echoChild(kReplies), Json::object(), Json::object(), kScene);
  pid_t child = app.start();
  ASSERT_GT(child, 0);
  pid_t launcher = app.launcher->pid();
  const std::string self = "app.test.hello";
  EXPECT_EQ(app.send({{"event", "launch"}, {"pid", child}, {"bundle", "app.test.child"}})["ok"], true);
  app.send(activate("com.example.editor"));
  app.send(activate(self));
  std::vector<Json> expected = {active(false, true, false, "", "com.example.editor")};
  auto link = [&](const std::string& url) { EXPECT_EQ(app.send({{"event", "url"}, {"url", url}})["handled"], true); };
  auto recordsAre = [&](const std::vector<Json>& records) {
    return waitUntil([&] { return focusRecords(app.linksLog(), launcher).size() >= records.size(); }) &&
           focusRecords(app.linksLog(), launcher) == records;
  };

  // The focus waits for the reply to this link; a reply to another one
  // changes nothing.
  const std::string a = "hello://a?r=other,plain";
  link(a);
  expected.push_back(handedBack("returned", a, "com.example.editor", 5001));
  EXPECT_TRUE(recordsAre(expected)) << readText(app.linksLog());

  // A panel reply keeps the focus with the panel until that process ends.
  app.send(activate(self));
  expected.push_back(active(false, true, true, a, "com.example.editor"));
  const std::string b = "hello://b?r=panel&p=5006";
  link(b);
  expected.push_back({{"focus", "kept"}, {"link", b}, {"activated", true}});
  EXPECT_TRUE(recordsAre(expected)) << readText(app.linksLog());
  app.send(activate(self));
  expected.push_back(active(false, true, true, b, "com.example.editor"));
  EXPECT_EQ(app.send({{"event", "terminate"}, {"pid", 5006}})["ok"], true);
  expected.push_back(handedBack("returned", b, "com.example.editor", 5001));
  EXPECT_TRUE(recordsAre(expected)) << readText(app.linksLog());

  // A reply after the user went to another application, or after a
  // reopen, does nothing.
  auto lateReply = [&](const std::string& url) {
    kill(child, SIGWINCH);
    ASSERT_TRUE(app.launcher->outputHas("{\"url\":\"" + url + "\",\"result\":1}"));
    app.send({{"event", "display-change"}, {"flags", 1}});  // acknowledged once what is queued ran
  };
  const std::string c = "hello://c?r=late";
  app.send(activate(self));
  expected.push_back(active(false, true, true, b, "com.example.editor"));
  link(c);
  app.send(activate("com.example.editor"));
  lateReply(c);
  EXPECT_EQ(focusRecords(app.linksLog(), launcher), expected);

  const std::string d = "hello://d?r=late";
  app.send(activate(self));
  expected.push_back(active(false, true, false, c, "com.example.editor"));
  link(d);
  EXPECT_EQ(app.send({{"event", "reopen"}})["handled"], false);
  lateReply(d);
  EXPECT_EQ(focusRecords(app.linksLog(), launcher), expected);

  // A link that arrived while another application was in front: once the
  // launcher is active, the child gets the activation until it replies.
  const std::string e = "hello://e?r=late";
  app.send(activate("com.example.editor"));
  link(e);
  app.send(activate(self));
  expected.push_back(active(true, true, false, e, "com.example.editor"));
  kill(child, SIGWINCH);
  expected.push_back(handedBack("returned", e, "com.example.editor", 5001));
  EXPECT_TRUE(recordsAre(expected)) << readText(app.linksLog());

  std::vector<pid_t> yielded;
  for (const Json& record : app.desk.ops("yield-activation")) yielded.push_back(record["pid"].get<pid_t>());
  EXPECT_EQ(yielded, (std::vector<pid_t>{child, 5001, child, 5006, 5001, child, child, child, 5001}));
}

}  // namespace
