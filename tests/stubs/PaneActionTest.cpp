// pane-action run from generated pane bundles, with a stand-in xdg-open first
// on PATH that records the arguments it was given.
#include <functional>
#include <gtest/gtest.h>
#include <optional>

#include "tests/stubs/StubSupport.h"

namespace {

using namespace stubs_test;
using base::Json;

// The built program, which each PaneBundle copies into its own bundle.
const std::string kPaneAction = std::string(TARNWELL_BIN_DIR) + "/pane-action";

class PaneBundle {
 public:
  PaneBundle() {
    // The path has to be set first, since contents() is used right after it to place the program.
    bundle.path = root / "Compose.app";
    copyProgram(kPaneAction, bundle.contents("MacOS/pane-action"));
    // Records each argument followed by a NUL, then exits with the status asked for.
    writeFile(root / "bin/xdg-open",
              "#!/bin/sh\n"
              "printf '%s\\0' \"$@\" >> \"$PANE_TEST_RECORD\"\n"
              "exit \"${PANE_TEST_STATUS:-0}\"\n",
              0755);
  }

  Ran open(const std::string& openerStatus = "0", const std::string& path = "") const {
    Environment environment = {
        {"HOME", root.path()},
        {"PATH", path.empty() ? root / "bin" + ":/usr/bin:/bin" : path},
        {"PANE_TEST_RECORD", record()},
        {"PANE_TEST_STATUS", openerStatus},
    };
    std::string program = bundle.contents("MacOS/pane-action");
    return run(program, {program}, environment);
  }

  std::string record() const { return root / "opened"; }

  // The argument lists xdg-open was called with, flattened; absent when it never ran.
  std::optional<std::vector<std::string>> opened() const {
    // No record file means the opener was never started, which is kept apart from a record with
    // arguments in it.
    auto text = base::readFile(record());
    if (!text) return std::nullopt;
    std::vector<std::string> arguments;
    size_t start = 0;
    // Each argument ends with a NUL, so spaces and line feeds inside one survive. For "a", NUL,
    // "b", NUL the loop finds ends at 1 and 3 and returns "a" and "b".
    for (size_t end; (end = text->find('\0', start)) != std::string::npos; start = end + 1) {
      arguments.push_back(text->substr(start, end - start));
    }
    return arguments;
  }

  TempFolder root;
  BundleFolder bundle;
};

TEST(PaneAction, OpensAnAbsoluteURLAsOneArgument) {
  const std::vector<std::string> urls = {
      "https://example.com/a/b?c=d&e=f#g",
      "tarnwell-notes+x.v2://open?id=1",
      "mailto:someone@example.com",
      // Shell syntax means nothing here: the URL is one argument, never a command line.
      "https://example.com/?q=$(touch${IFS}pwned)&r=`id`;exit|cat>x",
      "https://例え.jp/パス",
  };
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    PaneBundle pane;
    pane.bundle.info({{"CFBundleIdentifier", "app.tarnwell.pane.compose"}, {"TarnwellPaneURL", url}});
    Ran ran = pane.open();
    EXPECT_EQ(ran.status, 0) << ran.err;
    // Comparing the whole list shows both that the URL arrived unchanged and that nothing else was
    // passed with it.
    EXPECT_EQ(pane.opened(), std::vector<std::string>{url});
    EXPECT_FALSE(base::fileExists(pane.root / "pwned"));
  }
}

TEST(PaneAction, RefusesAnythingButAnAbsoluteURLWithoutOpeningIt) {
  // The first three values have the wrong type, though two of them contain a good URL. The others
  // are strings with a bad scheme, a space or a control character.
  const std::vector<std::pair<const char*, Json>> values = {
      {"a number", 42},
      {"an array", Json::array({"https://example.com"})},
      {"a dictionary", Json{{"url", "https://example.com"}}},
      {"empty", ""},
      {"no scheme", "example.com/path"},
      {"an empty scheme", "://example.com"},
      {"a scheme starting with a digit", "1http://example.com"},
      {"a leading dash (an option to the opener)", "-https://example.com"},
      {"a scheme with a space", "ht tp://example.com"},
      {"a space", "https://example.com/a b"},
      {"a leading space", " https://example.com"},
      {"a tab", "https://example.com/\t"},
      {"a line feed", "https://example.com/\nrm -rf ~"},
      {"DEL", "https://example.com/\x7f"},
      {"a C1 control", "https://example.com/\u0085"},
  };
  for (const auto& [what, value] : values) {
    SCOPED_TRACE(what);
    PaneBundle pane;
    pane.bundle.info({{"CFBundleIdentifier", "app.tarnwell.pane.compose"}, {"TarnwellPaneURL", value}});
    Ran ran = pane.open();
    EXPECT_EQ(ran.status, 1);
    // The status alone would not prove a refusal, because a failing opener also gives 1. The
    // absent record shows that the URL was not handed on.
    EXPECT_EQ(pane.opened(), std::nullopt);
  }
}

TEST(PaneAction, ExitsWith1WhenTheBundleOrTheOpenerFails) {
  // set prepares the bundle before the run, and openerRuns tells whether a record should exist
  // afterwards.
  struct Case {
    const char* what;
    std::function<void(PaneBundle&)> set;
    std::string openerStatus;
    bool openerRuns;
  };
  // The last case captures this by reference, so it has to outlive the loop that calls set.
  const Json good = {{"TarnwellPaneURL", "https://example.com/"}};
  const std::vector<Case> cases = {
      {"no Info.plist", [](PaneBundle&) {}, "0", false},
      {"no TarnwellPaneURL", [](PaneBundle& p) { p.bundle.info({{"CFBundleName", "Compose"}}); }, "0", false},
      {"a malformed Info.plist",
       [](PaneBundle& p) { writeFile(p.bundle.contents("Info.plist"), "<plist><dict><key>TarnwellPaneURL</key>"); },
       "0", false},
      {"an Info.plist that is not a dictionary",
       [](PaneBundle& p) { p.bundle.info(Json::array({"https://example.com/"})); }, "0", false},
      {"the opener fails", [&](PaneBundle& p) { p.bundle.info(good); }, "4", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PaneBundle pane;
    c.set(pane);
    Ran ran = pane.open(c.openerStatus);
    // The opener's own status is not passed on: its 4 becomes 1 here.
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(pane.opened().has_value(), c.openerRuns);
  }

  SCOPED_TRACE("no opener on PATH");
  PaneBundle pane;
  pane.bundle.info(good);
  // PATH is this one empty folder, so no xdg-open can be found although the URL is good.
  base::makeFolders(pane.root / "empty");
  EXPECT_EQ(pane.open("0", pane.root / "empty").status, 1);
  EXPECT_EQ(pane.opened(), std::nullopt);
}

}  // namespace
