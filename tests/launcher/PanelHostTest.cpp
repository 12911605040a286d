// The panel host: where the views library is found, which names are
// panels, and, with the built launcher and a views library built by the
// tests, the calls, the answers back to the child, missing entries and the
// closing of every opened panel when the child ends.
#include <set>

#include <gtest/gtest.h>

#include "base/Files.h"
#include "launcher/desktop/PanelHost.h"
#include "tests/launcher/Harness.h"

namespace {

using base::Json;
using namespace harness;

const std::string kViews = TEST_VIEWS_LIBRARY;

TEST(PanelHost, WhereTheViewsLibraryIs) {
  const std::string kLib = "/Contents/Frameworks/libViews.dylib";
  struct Row {
    const char* what;
    std::map<std::string, std::string> environment;
    std::string bundle;
    std::set<std::string> existing;
    std::string path;
  } rows[] = {
      {"named, exists", {{"NATIVE_VIEWS_DYLIB", "/opt/views.so"}}, "/A/Hello.app", {"/opt/views.so", "/A/Hello.app" + kLib},
       "/opt/views.so"},
      {"named, missing: the bundle's own", {{"NATIVE_VIEWS_DYLIB", "/opt/views.so"}}, "/A/Hello.app",
       {"/A/Hello.app" + kLib}, "/A/Hello.app" + kLib},
      {"nested, own library", {}, "/A/Outer.app/Contents/Helpers/Hello.app",
       {"/A/Outer.app/Contents/Helpers/Hello.app" + kLib, "/A/Outer.app" + kLib},
       "/A/Outer.app/Contents/Helpers/Hello.app" + kLib},
      {"nested, none of its own: the outermost's", {}, "/A/Outer.app/Contents/Helpers/Mid.app/Contents/Helpers/Hello.app",
       {}, "/A/Outer.app" + kLib},
      {"top level, none: its own path anyway", {}, "/A/Hello.app", {}, "/A/Hello.app" + kLib},
      {"no .app/ in the path", {}, "/A/Hello", {}, "/A/Hello" + kLib},
      {"empty variable", {{"NATIVE_VIEWS_DYLIB", ""}}, "/A/Hello.app", {""}, "/A/Hello.app" + kLib},
  };
  for (const Row& row : rows) {
    auto exists = [&](const std::string& path) { return row.existing.count(path) > 0; };
    EXPECT_EQ(launcher::viewsPathFor(row.environment, row.bundle, exists), row.path) << row.what;
  }
}

TEST(PanelHost, PanelNames) {
  for (const char* name : {"clip", "Clip_Board", "_", "x"}) EXPECT_TRUE(launcher::isAPanelName(name)) << name;
  for (const char* name : {"clip2", "cl-ip", "cl.ip", "cl ip", "clip\n", "caf\xc3\xa9", "a/b"})
    EXPECT_FALSE(launcher::isAPanelName(name)) << name;
}

// Sends the panel messages of ~/calls.json once (not again after a
// replacement), echoes every line it is told, and stays.
const char* kPanelChild = R"(
const fs = require("fs");
const home = process.env.HOME;
require("readline").createInterface({input: process.stdin}).on("line", (line) => console.log("got " + line));
if (!fs.existsSync(home + "/sent")) {
  fs.writeFileSync(home + "/sent", "");
  for (const call of JSON.parse(fs.readFileSync(home + "/calls.json", "utf8"))) console.log(JSON.stringify(call));
}
console.log("started " + process.pid);
setInterval(() => {}, 1000);
)";

struct PanelApp {
  TempFolder folder;
  std::string home = folder / "home";
  std::string log = home + "/views.log";
  std::string deathLog = home + "/Library/Application Support/app.test.hello/shell.jsonl";

  // The bundle at `where` (inside the temporary folder), hosting panels.
  std::unique_ptr<Bundle> bundle(const std::string& where = "") {
    auto made = std::make_unique<Bundle>(where.empty() ? folder.path() : folder / where);
    makeScriptBundle(*made, kPanelChild, kNode, {{"panel", "host"}});
    return made;
  }
  Options options(const std::vector<Json>& calls, std::map<std::string, std::string> environment = {}) {
    writeText(home + "/calls.json", Json(calls).dump());
    Options options;
    options.home = home;
    options.environment = std::move(environment);
    options.environment["TEST_VIEWS_LOG"] = log;
    return options;
  }
  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    std::string text = readText(log), line;
    for (char c : text) {
      if (c != '\n') {
        line.push_back(c);
        continue;
      }
      lines.push_back(line);
      line.clear();
    }
    return lines;
  }
  bool called(const std::string& line, size_t times = 1) const {
    return waitUntil([&] {
      auto lines = calls();
      return size_t(std::count(lines.begin(), lines.end(), line)) >= times;
    });
  }
  std::vector<Json> missing() const {
    std::vector<Json> found;
    for (const Json& record : readJsonLines(deathLog))
      if (record.value("kind", "") == "panel-entry-missing") found.push_back(record);
    return found;
  }
};

Json panel(const std::string& name, const std::string& call, std::optional<std::string> look = std::nullopt) {
  Json body = {{"name", name}, {"call", call}};
  if (look) body["look"] = *look;
  return {{"panel", body}};
}

TEST(PanelHost, CallsAnswersAndClosesWhenTheChildEnds) {
  PanelApp app;
  auto bundle = app.bundle();
  writeText(bundle->path() + "/Contents/Frameworks/libViews.dylib", readText(kViews));
  std::vector<Json> calls = {
      panel("clip", "open"),               // no look: ""
      panel("clip", "update", "red"),
      panel("clip", "spin"),               // exists, not one of the four: nothing
      panel("clip", "fold"),               // missing: logged
      panel("clip2", "open"),              // not a name: nothing at all
      panel("cl-ip", "open"),
      {{"panel", {{"name", "clip"}}}},     // no call
      {{"panel", {{"call", "open"}}}},     // no name
      {{"panel", {{"name", 5}, {"call", "open"}}}},
      panel("a", "open", "L"),
      panel("b", "prepare"),
      panel("c", "open"),                  // has no close entry
      panel("clip", "prepare", "bytes"),
      panel("clip", "close"),
  };
  Launcher launcher(bundle->executable(), app.options(calls));
  ASSERT_TRUE(app.called("clip_close -")) << launcher.errors();
  EXPECT_EQ(app.calls(), (std::vector<std::string>{"clip_open ", "clip_update red", "a_open L", "b_prepare ",
                                                   "c_open ", "clip_prepare bytes", "clip_close -"}));
  auto missing = app.missing();
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0]["entry"], "clip_fold");
  EXPECT_EQ(missing[0]["views"], bundle->path() + "/Contents/Frameworks/libViews.dylib");
  EXPECT_NE(missing[0].value("error", "").find("clip_fold"), std::string::npos) << missing[0];
  EXPECT_EQ(missing[0]["pid"], launcher.pid());

  // Answers from the main thread and from another one; a null text is
  // dropped, bytes that are not UTF-8 arrive replaced.
  for (const char* act : {"here:", "there:", "here:bytes", "there:bytes", "\xef\xbf\xbd\xef\xbf\xbd"})
    EXPECT_TRUE(launcher.outputHas("got {\"act\":\"" + std::string(act) + "\"}\n")) << act << launcher.output();
  EXPECT_EQ(launcher.output().find("got {\"act\":null"), std::string::npos);

  // Every child's end closes every panel ever opened (c has no close).
  std::multiset<std::string> closes = {"a_close -", "b_close -", "clip_close -"};
  auto closesSoFar = [&] {
    std::multiset<std::string> found;
    auto lines = app.calls();
    for (size_t i = 7; i < lines.size(); i++) found.insert(lines[i]);
    return found;
  };
  launcher.signal(SIGHUP);
  ASSERT_TRUE(waitUntil([&] { return closesSoFar() == closes; })) << launcher.errors();
  // The second SIGHUP goes to the replacement child.
  ASSERT_TRUE(waitUntil([&] { return launcher.output().find("started") != launcher.output().rfind("started"); }));
  launcher.signal(SIGHUP);
  for (const std::string& close : std::multiset<std::string>(closes)) closes.insert(close);
  ASSERT_TRUE(waitUntil([&] { return closesSoFar() == closes; })) << launcher.errors();
}

TEST(PanelHost, FindsTheLibraryWhateverItsName) {
  struct Row {
    const char* what;
    std::string where;                  // the bundle's folder inside the test folder
    std::string copyTo;                 // where the library goes, "" for nowhere
    std::string variable;               // NATIVE_VIEWS_DYLIB
  } rows[] = {
      {"named by the variable", "", "", kViews},
      {"variable names nothing: the outer application's", "Outer.app/Contents/Helpers",
       "Outer.app/Contents/Frameworks/libViews.dylib", "/nonexistent/views.so"},
  };
  for (const Row& row : rows) {
    PanelApp app;
    auto bundle = app.bundle(row.where);
    if (!row.copyTo.empty()) writeText(app.folder / row.copyTo, readText(kViews));
    Launcher launcher(bundle->executable(), app.options({panel("clip", "update", "blue")},
                                                         {{"NATIVE_VIEWS_DYLIB", row.variable}}));
    EXPECT_TRUE(app.called("clip_update blue")) << row.what << launcher.errors();
    EXPECT_TRUE(app.missing().empty()) << row.what;
  }
}

TEST(PanelHost, ALibraryThatFailsToLoadIsTriedAgain) {
  PanelApp app;
  auto bundle = app.bundle("Outer.app/Contents/Helpers");
  std::string expected = app.folder / "Outer.app/Contents/Frameworks/libViews.dylib";
  // The child asks for the panel again on each line it is told.
  Launcher launcher(bundle->executable(), app.options({panel("clip", "open", "one")}));
  ASSERT_TRUE(waitUntil([&] { return app.missing().size() == 1; })) << launcher.errors();
  Json first = app.missing()[0];
  EXPECT_EQ(first["entry"], "clip_open");
  EXPECT_EQ(first["views"], expected);
  EXPECT_NE(first.value("error", ""), "");

  writeText(expected, readText(kViews));
  // A second child sends the call again.
  std::remove((app.home + "/sent").c_str());
  launcher.signal(SIGHUP);
  EXPECT_TRUE(app.called("clip_open one")) << launcher.errors();
  EXPECT_EQ(app.missing().size(), 1u);
}

}  // namespace
