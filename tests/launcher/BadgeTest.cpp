// The badge: reading badge messages, finding the front window, placing the
// pill, the plan line, and the owner's show/hide timing on a headless
// desktop.
#include <gtest/gtest.h>

#include "base/Files.h"
#include "launcher/desktop/Badge.h"
#include "platform/desktop/Headless.h"
#include "tests/launcher/Harness.h"
#include "tests/platform/desktop/HeadlessControl.h"

namespace {

using base::Json;
using desktop::Rect;
using desktop::Window;
using namespace launcher;

// Checks the badge from the inside out. The first tests call the pure functions with tables of
// input: a message becomes a badge, a window list gives the front window, and that window gives
// the frame. The fixture then drives the owner on an in-process desktop, reading back the journal
// that desktop writes. The last tests run the built launcher, once for its plan output and then
// with a child that prints badge messages. One window, 800 by 600 at (200, 100), recurs
// throughout, so the same frame is expected at each level.
TEST(Badge, ReadsTheMessage) {
  // The defaults of text and ms are the values a badge must get when its message omits them or
  // gives them the wrong type, so the row with text 5 and ms "long" lists only its pid. Fractions
  // are cut off before the range check: 4242.9 gives 4242, while 0.5 becomes 0 and is refused.
  struct Row {
    const char* message;
    std::optional<pid_t> pid;  // absent: no badge
    std::string text = "";
    int64_t ms = 600;
  } rows[] = {
      {R"({"badge": {"pid": 4242, "text": "Copied", "ms": 900}})", 4242, "Copied", 900},
      {R"({"badge": {"pid": 4242}})", 4242},
      {R"({"badge": {"pid": 4242, "text": 5, "ms": "long"}})", 4242},
      {R"({"badge": {"pid": 4242.9, "ms": 1500.7}})", 4242, "", 1500},
      {R"({"badge": {"pid": 7, "ms": -3}})", 7, "", -3},
      {R"({"badge": {"pid": 2147483647}})", 2147483647},
      {R"({"badge": {"pid": 0}})", std::nullopt},
      {R"({"badge": {"pid": -12}})", std::nullopt},
      {R"({"badge": {"pid": 0.5}})", std::nullopt},
      {R"({"badge": {"pid": 4294967297}})", std::nullopt},  // would wrap to 1
      {R"({"badge": {"pid": 1e300}})", std::nullopt},
      {R"({"badge": {"pid": "4242"}})", std::nullopt},
      {R"({"badge": {"pid": true}})", std::nullopt},
      {R"({"badge": {"text": "x"}})", std::nullopt},
      {R"({"badge": [4242]})", std::nullopt},
      {R"({"pid": 4242})", std::nullopt},
  };
  for (const Row& row : rows) {
    // The parse result is dereferenced unchecked, so each message in the table has to be valid
    // JSON; text that does not parse is covered by the plan's rows instead.
    auto badge = badgeOf(*base::parseJson(row.message));
    // An assertion rather than an expectation, because the lines below dereference both optionals.
    ASSERT_EQ(badge.has_value(), row.pid.has_value()) << row.message;
    if (!badge) continue;
    EXPECT_EQ(badge->pid, *row.pid) << row.message;
    EXPECT_EQ(badge->text, row.text) << row.message;
    EXPECT_EQ(badge->ms, row.ms) << row.message;
    // What crosses to the main queue reads back the same.
    auto again = badgeFromJson(jsonOf(*badge));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->pid, badge->pid);
    EXPECT_EQ(again->text, badge->text);
    EXPECT_EQ(again->ms, badge->ms);
  }
}

// The pill is 150 by 34. In the first row x is 200 + (800 - 150) / 2 = 525 and y is 100 + 52 =
// 152. In the third, 52 + 34 is more than the height of 60, so y becomes 60 - 34 = 26. The last
// window is exactly 86 high, the least that still leaves room for the full offset, and its odd
// width shows that the half point is not rounded away.
TEST(Badge, FrameInsideTheWindow) {
  struct Row {
    Rect window, badge;
  } rows[] = {
      {{200, 100, 800, 600}, {525, 152, 150, 34}},  // centred, 52 below the top
      {{0, 0, 100, 20}, {0, 0, 100, 20}},           // clamped to a small window
      {{0, 0, 800, 60}, {325, 26, 150, 34}},        // too short for 52: at the bottom
      {{-300, 50, 151, 86}, {-299.5, 102, 150, 34}},
  };
  for (const Row& row : rows) EXPECT_EQ(badgeFrame(row.window), row.badge);
}

// List order decides, not size: the larger window of process 42 at the end loses to the earlier
// one. Every window before it fails on one point, be it another owner, a layer other than 0, a
// missing layer, missing bounds or an empty width.
TEST(Badge, FrontWindowOfAProcess) {
  std::vector<Window> windows = {
      {std::nullopt, 0, Rect{1, 1, 10, 10}},
      {42, 25, Rect{0, 0, 300, 30}},   // status level
      {42, 0, Rect{0, 0, 0, 100}},     // no width
      {42, 0, std::nullopt},           // no bounds
      {42, std::nullopt, Rect{5, 5, 50, 50}},
      {7, 0, Rect{9, 9, 90, 90}},
      {42, 0, Rect{10, 20, 640, 480}},  // the first that counts
      {42, 0, Rect{0, 0, 1000, 1000}},
  };
  EXPECT_EQ(frontWindowOf(windows, 42), (Rect{10, 20, 640, 480}));
  EXPECT_EQ(frontWindowOf(windows, 7), (Rect{9, 9, 90, 90}));
  EXPECT_EQ(frontWindowOf(windows, 8), std::nullopt);
  EXPECT_EQ(frontWindowOf({}, 42), std::nullopt);
}

// The lines are compared as exact text, so key order and the closing newline count too. A valid
// badge whose process has no window still gets a line, with badge false and null frames, whereas
// an argument that is no badge message gives no line at all.
TEST(Badge, PlanLine) {
  std::vector<Window> windows = {{4242, 0, Rect{200, 100, 800, 600}}, {99, 0, Rect{0, 0, 100.5, 20}}};
  // The windows are handed over as a callable, not as a list.
  auto list = [&] { return windows; };
  struct Row {
    std::string argument;
    std::optional<std::string> line;
  } rows[] = {
      {R"({"badge":{"pid":4242,"text":"hi","ms":900}})",
       R"({"badge":true,"frame":{"height":34,"width":150,"x":525,"y":152},"ignoresMouseEvents":true,"ms":900,)"
       R"("nonactivating":true,"pid":4242,"window":{"height":600,"width":800,"x":200,"y":100}})"
       "\n"},
      {R"({"badge":{"pid":99}})",
       R"({"badge":true,"frame":{"height":20,"width":100.5,"x":0,"y":0},"ignoresMouseEvents":true,"ms":600,)"
       R"("nonactivating":true,"pid":99,"window":{"height":20,"width":100.5,"x":0,"y":0}})"
       "\n"},
      {R"({"badge":{"pid":5}})",
       R"({"badge":false,"frame":null,"ignoresMouseEvents":true,"ms":600,"nonactivating":true,"pid":5,"window":null})"
       "\n"},
      {R"({"badge":{"pid":0}})", std::nullopt},
      {R"([{"badge":{"pid":4242}}])", std::nullopt},
      {R"({"badge":{"pid":4242}} x)", std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(badgePlan(row.argument, list), row.line) << row.argument;
}

Json rect(double x, double y, double width, double height) {
  return {{"x", x}, {"y", y}, {"width", width}, {"height", height}};
}

// The owner on an in-process headless desktop whose journal shows the panel.
class BadgeOwnerTest : public ::testing::Test {
 protected:
  // The scene file has to be in the folder before the desktop is constructed on it, and the owner
  // comes last because it is built from the desktop and the loop.
  void SetUp() override {
    base::replaceFile(folder / "scene.json",
                      Json({{"windows", {{{"pid", 4242}, {"layer", 0}, {"bounds", rect(200, 100, 800, 600)}}}},
                            {"screens", {rect(0, 0, 1728, 1117)}}})
                          .dump());
    desk = std::make_unique<desktop::HeadlessDesktop>(loop, 1, "app.test.hello", folder.path());
    owner = std::make_unique<BadgeOwner>(*desk, loop);
  }
  // Matches by prefix, so "badge" collects the panel, show and hide records together. The journal
  // is read afresh on each call, in the order it was written.
  std::vector<Json> ops(const std::string& prefix) {
    std::vector<Json> found;
    for (const Json& record : harness::readJsonLines(folder / "journal.jsonl"))
      if (record.value("op", "").rfind(prefix, 0) == 0) found.push_back(record);
    return found;
  }
  // Runs the loop until `done` holds; false after `seconds`. A tick wakes
  // the loop often, so a turn never sleeps past the moment `done` holds.
  bool runUntil(const std::function<bool()>& done, double seconds = 5) {
    bool late = false;
    auto deadline = base::delay(loop, seconds, [&] { late = true; });
    base::Timer tick(loop, 0.01, 0.01, [] {});
    while (!done() && !late) loop.runOnce(true);
    // Asks the condition once more instead of reporting the deadline, so a condition met in the
    // same turn as the timeout still counts as success.
    return done();
  }

  // Members are destroyed in reverse order: the owner goes first, then the desktop and the loop it
  // was built on, and the folder last.
  harness::TempFolder folder;
  base::Loop loop;
  std::unique_ptr<desktop::HeadlessDesktop> desk;
  std::unique_ptr<BadgeOwner> owner;
};

TEST_F(BadgeOwnerTest, ShowsInScreenSpaceAndHides) {
  owner->show({4242, "Copied", 20});
  EXPECT_TRUE(desk->badgeVisible());
  auto shown = ops("badge");
  // Two records, the panel and the show, because the loop has not run yet and so the 20 ms hide
  // cannot have happened.
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0]["op"], "badge-panel");
  EXPECT_EQ(shown[1]["op"], "badge-show");
  EXPECT_EQ(shown[1]["text"], "Copied");
  // The journal's frame counts y from the bottom of the screen: the window-list frame has y 152,
  // and 1117 - 152 - 34 = 931.
  EXPECT_EQ(shown[1]["frame"], rect(525, 931, 150, 34));
  EXPECT_TRUE(runUntil([&] { return !desk->badgeVisible(); }));
  EXPECT_EQ(ops("badge-hide").size(), 1u);
}

TEST_F(BadgeOwnerTest, ANewerBadgeKeepsThePanelUpForItsOwnTime) {
  owner->show({4242, "first", 0});
  owner->show({4242, "second", 300});
  // Timers fire in deadline order: once this one has, the first badge's
  // time is over.
  bool passed = false;
  // The marker at 50 ms lies between the two badges' times, 0 and 300 ms. If the first badge's
  // timer still hid the panel, it would be gone by now; keep this order when changing the numbers.
  auto marker = base::delay(loop, 0.05, [&] { passed = true; });
  ASSERT_TRUE(runUntil([&] { return passed; }));
  EXPECT_TRUE(desk->badgeVisible());
  EXPECT_TRUE(ops("badge-hide").empty());
  EXPECT_TRUE(runUntil([&] { return !desk->badgeVisible(); }));
  EXPECT_EQ(ops("badge-show").size(), 2u);
  EXPECT_EQ(ops("badge-panel").size(), 1u);  // made once
  EXPECT_EQ(owner->generation(), 2u);
}

TEST_F(BadgeOwnerTest, NothingWithoutAWindowOrAScreen) {
  owner->show({777, "nobody", 0});
  // Process 4242 does have a window, so removing the screens leaves the missing screen as the only
  // reason to show nothing.
  desk->updateScene({{"screens", Json::array()}});
  owner->show({4242, "no screen", 0});
  EXPECT_FALSE(desk->badgeVisible());
  EXPECT_TRUE(ops("badge").empty());
  // A badge that cannot be placed does not advance the generation, and the empty journal above
  // shows that no panel was made for it either.
  EXPECT_EQ(owner->generation(), 0u);
}

}  // namespace

namespace {

using namespace harness;

const std::string kUsage = "usage: --badge-plan '{\"badge\":{\"pid\":<pid>,\"text\":<text>,\"ms\":<ms>}}'\n";

Json sceneWithAWindow() {
  return {{"windows", {{{"pid", 4242}, {"layer", 0}, {"bounds", rect(200, 100, 800, 600)}}}},
          {"screens", {rect(0, 0, 1728, 1117)}}};
}

TEST(BadgePlan, PrintsWhereTheBadgeWouldGo) {
  TempFolder folder;
  headless::Desktop desk(folder / "desktop");
  desk.scene(sceneWithAWindow());
  Bundle bundle(folder.path());
  // No runtime description: the plan answers before one is needed.
  bundle.info({{"CFBundleIdentifier", "app.test.hello"}});
  struct Row {
    std::vector<std::string> arguments;
    int status;
    std::string output, errors;
  } rows[] = {
      {{"--badge-plan", R"({"badge":{"pid":4242,"text":"hi"}})"},
       0,
       R"({"badge":true,"frame":{"height":34,"width":150,"x":525,"y":152},"ignoresMouseEvents":true,"ms":600,)"
       R"("nonactivating":true,"pid":4242,"window":{"height":600,"width":800,"x":200,"y":100}})"
       "\n",
       ""},
      {{"--badge-plan", R"({"badge":{"pid":31337,"ms":20}})"},
       0,
       R"({"badge":false,"frame":null,"ignoresMouseEvents":true,"ms":20,"nonactivating":true,"pid":31337,"window":null})"
       "\n",
       ""},
      {{"--badge-plan"}, 1, "", kUsage},
      {{"--badge-plan", R"({"badge":{"pid":4242}})", "x"}, 1, "", kUsage},
      {{"--badge-plan", "not json"}, 1, "", kUsage},
      {{"--badge-plan", R"({"badge":{"pid":0}})"}, 1, "", kUsage},
  };
  // A process without a window is an answer and exits with 0; a missing, extra or unusable
  // argument exits with 1 and prints only the usage text, on the error stream.
  for (const Row& row : rows) {
    Options options;
    options.home = folder / "home";
    options.arguments = row.arguments;
    options.environment = {{"TARNWELL_DESKTOP", desk.variable()}};
    Result result = runToEnd(bundle.executable(), options);
    EXPECT_EQ(result.status, row.status) << row.arguments.size();
    EXPECT_EQ(result.output, row.output);
    EXPECT_EQ(result.errors, row.errors);
  }
  // The plan only looked: it took no control socket and journaled nothing.
  EXPECT_FALSE(base::fileExists(desk.socketPath()));
  EXPECT_TRUE(desk.journal().empty());
}

// Sends the badge messages of ~/badges.json and stays.
const char* kBadgeChild = R"(
const fs = require("fs");
for (const badge of JSON.parse(fs.readFileSync(process.env.HOME + "/badges.json", "utf8"))) console.log(JSON.stringify(badge));
setInterval(() => {}, 1000);
)";

TEST(BadgeFromTheChild, ShownOverTheWindowThenHidden) {
  Json badges = {
      {{"badge", {{"pid", 0}, {"text", "no pid"}}}},  // not a badge: ordinary output
      {{"badge", {{"pid", 777}, {"text", "no window"}}}},
      {{"badge", {{"pid", 4242}, {"text", "Copied"}, {"ms", 50}}}},
  };
  struct Row {
    bool menuByTheChild;
  } rows[] = {{true}, {false}};
  for (const Row& row : rows) {
    TempFolder folder;
    headless::Desktop desk(folder / "desktop");
    desk.scene(sceneWithAWindow());
    Bundle bundle(folder.path());
    makeScriptBundle(bundle, kBadgeChild, kNode, row.menuByTheChild ? Json{{"menu", "child"}} : Json::object());
    Options options;
    options.home = folder / "home";
    options.environment = {{"TARNWELL_DESKTOP", desk.variable()}};
    // Written before the launcher starts, since the child reads this file from its home folder as
    // soon as it runs.
    writeText(options.home + "/badges.json", badges.dump());
    Launcher launcher(bundle.executable(), options);
    if (!row.menuByTheChild) {
      // Badges are the menu-drawing child's: all three lines pass through.
      for (const Json& badge : badges) EXPECT_TRUE(launcher.outputHas(badge.dump() + "\n")) << launcher.errors();
      EXPECT_TRUE(desk.ops("badge-show").empty());
      continue;
    }
    // The hide ends the sequence for the last badge, so once it is journaled the panel and show
    // records are there to be counted.
    ASSERT_TRUE(desk.waitForOp("badge-hide")) << launcher.errors();
    auto shown = desk.ops("badge-show");
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0]["text"], "Copied");
    EXPECT_EQ(shown[0]["frame"], rect(525, 931, 150, 34));
    auto made = desk.ops("badge-panel");
    ASSERT_EQ(made.size(), 1u);
    // Compares key by key, so the record may carry other members such as its op. The corner radius
    // of 17 is half the height of 34, which makes the ends round.
    for (const char* key : {"width", "height", "level", "collectionBehavior", "cornerRadius", "fontSize", "labelHeight"})
      EXPECT_EQ(made[0][key], (Json{{"width", 150}, {"height", 34}, {"level", 25}, {"collectionBehavior", 73},
                                    {"cornerRadius", 17}, {"fontSize", 14}, {"labelHeight", 18}})[key])
          << key;
    // Only the message with pid 0 is printed. The one for process 777 is swallowed although
    // nothing was shown for it: being a valid badge is what takes a line out of the output.
    EXPECT_EQ(launcher.output(), badges[0].dump() + "\n");
  }
}

}  // namespace
