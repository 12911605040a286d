/*
 * The tests play both sides of a headless desktop: they act as the launcher that uses it and as
 * the user and programs around it. Most write scene.json into a temporary folder, build the
 * desktop over that folder, make calls and then compare what handlers and observers were told with
 * the records in journal.jsonl. The scene has to be on disk before the desktop is constructed.
 * Some notifications are queued on the loop and arrive only when a test runs it. The last test
 * sends its events over the control socket from a second thread while the main thread keeps the
 * loop turning.
 */
#include "platform/desktop/Headless.h"

#include <cstdlib>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/Files.h"
#include "base/Loop.h"
#include "tests/support/TempFolder.h"

namespace {

using base::Json;
using desktop::Application;
using desktop::HeadlessDesktop;
using desktop::Notification;

using test_support::TempFolder;

TEST(Headless, SceneFrontAndActivation) {
  TempFolder folder;
  // The entries are uneven on purpose: one complete, one with a policy of the wrong type, one
  // without a pid and one with nothing but a pid.
  base::replaceFile(folder.path() + "/scene.json",
                    Json({{"applications",
                           {{{"bundle", "com.example.a"}, {"name", "A"}, {"pid", 101}, {"policy", 1}},
                            {{"bundle", "com.example.b"}, {"pid", 102}, {"policy", "x"}},
                            {{"bundle", "no pid"}},
                            {{"pid", 103}}}},
                          {"front", "com.example.b"}})
                        .dump());
  base::Loop loop;
  HeadlessDesktop desk(loop, 900, "app.self", folder.path());
  // Asserted, not just expected, because the next lines dereference the result.
  ASSERT_TRUE(desk.frontApplication());
  EXPECT_EQ(desk.frontApplication()->pid, 102);
  EXPECT_EQ(desk.frontApplication()->policy, desktop::ActivationPolicy::regular);  // "x" is not a policy
  auto running = desk.runningApplications();
  ASSERT_EQ(running.size(), 4u);  // the entry without a pid is left out; the launcher is listed last
  // The number 1 in the scene stands for the accessory policy.
  EXPECT_EQ(running[0].policy, desktop::ActivationPolicy::accessory);
  EXPECT_EQ(running[3].bundleIdentifier, "app.self");
  // The scene puts another application in front, so the launcher starts out inactive.
  EXPECT_FALSE(desk.isActive());

  std::vector<std::string> told;
  int token = desk.observe(Notification::applicationActivated, [&](const std::optional<Application>& app) {
    told.push_back(app ? app->bundleIdentifier : "-");
  });
  // Observers are told before activate() returns; this test never runs the loop, yet the names
  // arrive.
  EXPECT_TRUE(desk.activate("com.example.a"));
  EXPECT_TRUE(desk.activate(103));
  EXPECT_FALSE(desk.activate(999));
  EXPECT_TRUE(desk.activate(900));  // the launcher itself: active, nobody told
  EXPECT_TRUE(desk.isActive());
  desk.removeObserver(token);
  desk.activate("com.example.a");
  // The empty string is pid 103, which has no bundle. Pid 999 failed, the launcher itself is not
  // reported to this observer, and the last activation came after the observer was removed.
  EXPECT_EQ(told, (std::vector<std::string>{"com.example.a", ""}));

  desk.setActivationPolicy(desktop::ActivationPolicy::accessory);
  EXPECT_EQ(desk.activationPolicy(), desktop::ActivationPolicy::accessory);
  std::string journal = base::readFile(folder.path() + "/journal.jsonl").value_or("");
  // The first record is already the policy change, so the activations played above left nothing in
  // the journal.
  auto record = base::parseJson(journal.substr(0, journal.find('\n')));
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["op"], "activation-policy");
  EXPECT_EQ((*record)["policy"], "accessory");
  EXPECT_TRUE(record->contains("at"));
}

TEST(Headless, EmptySceneAndRequestsWithoutHandlers) {
  base::Loop loop;
  setenv("TARNWELL_DESKTOP", "warp", 1);  // unknown: the empty headless desktop
  auto desk = desktop::makeDesktop(loop, 900, "app.self");
  EXPECT_FALSE(desk->frontApplication());
  // Only the launcher itself is listed.
  EXPECT_EQ(desk->runningApplications().size(), 1u);
  // makeDesktop returns the general interface, while the calls that play outside events belong to
  // the headless class.
  auto* headless = dynamic_cast<HeadlessDesktop*>(desk.get());
  ASSERT_TRUE(headless);
  EXPECT_EQ(headless->folder(), "");
  // With no delegate to ask, a quit request is granted at once.
  EXPECT_EQ(headless->quit(std::nullopt), desktop::ApplicationDelegate::TerminateReply::now);
  // The result tells whether there was a handler to take the URL.
  EXPECT_FALSE(headless->urlEvent("x:y", std::nullopt));
  std::vector<std::string> urls;
  headless->setURLHandler([&](const std::string& url, std::optional<pid_t>) { urls.push_back(url); });
  EXPECT_TRUE(headless->urlEvent("x:y", 5));
  // A null handler removes the current one, so the next event is refused and its URL never reaches
  // the list.
  headless->setURLHandler(nullptr);
  EXPECT_FALSE(headless->urlEvent("x:z", 5));
  EXPECT_EQ(urls, std::vector<std::string>{"x:y"});
  headless->setActivationPolicy(desktop::ActivationPolicy::prohibited);  // no folder: no journal, no crash
}

}  // namespace

namespace {

using desktop::HotKeyID;
using desktop::Menu;
using desktop::MenuItem;

// A missing journal gives an empty list. Each line has to parse, because its value is taken
// without a check.
std::vector<Json> journalOf(const std::string& folder) {
  std::vector<Json> records;
  std::string text = base::readFile(folder + "/journal.jsonl").value_or("");
  for (std::string_view line : base::splitLines(text, false)) records.push_back(*base::parseJson(line));
  return records;
}

TEST(Headless, SceneGeometryKeyboardAndAlert) {
  TempFolder folder;
  // The second window has a layer of the wrong type and bounds with only one of four members, to
  // show how broken descriptions are read.
  base::replaceFile(folder.path() + "/scene.json",
                    Json({{"windows",
                           {{{"pid", 7}, {"layer", 0}, {"bounds", {{"x", 200}, {"y", 100}, {"width", 800}, {"height", 600}}}},
                            {{"layer", "x"}, {"bounds", {{"x", 1}}}}}},
                          {"screens", {{{"x", 0}, {"y", 0}, {"width", 1728}, {"height", 1117}}}},
                          {"pointer", {{"x", 12.5}, {"y", 40}}},
                          {"keyboard", "iso"},
                          {"alert", 1}})
                        .dump());
  base::Loop loop;
  HeadlessDesktop desk(loop, 900, "app.self", folder.path());
  auto windows = desk.onScreenWindows();
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(windows[0].ownerPid, 7);
  EXPECT_EQ(windows[0].layer, 0);
  EXPECT_EQ(windows[0].bounds, (desktop::Rect{200, 100, 800, 600}));
  EXPECT_FALSE(windows[1].ownerPid);  // every value of a description may be missing
  // A value of the wrong type counts as missing.
  EXPECT_FALSE(windows[1].layer);
  // Incomplete bounds are dropped as a whole instead of being filled up with zeros.
  EXPECT_FALSE(windows[1].bounds);
  EXPECT_EQ(desk.screens(), (std::vector<desktop::Rect>{{0, 0, 1728, 1117}}));
  EXPECT_EQ(desk.pointerLocation(), (desktop::Point{12.5, 40}));
  EXPECT_EQ(desk.keyboardType(), desktop::KeyboardType::iso);
  // The scene's answer is a button index counted from zero, so 1 picks "Cancel".
  EXPECT_EQ(desk.runModalAlert({"Quit X?", "Every window…", {"Quit", "Cancel"}}), 1u);
  EXPECT_EQ(desk.runModalAlert({"One", "", {"OK"}}), 0u);  // an answer beyond the buttons takes the last
  desk.updateScene({{"screens", Json::array()}, {"alert", 0}, {"keyboard", "ansi"}});
  // An empty list really means no screens; the single default screen is for a scene that does not
  // mention them.
  EXPECT_TRUE(desk.screens().empty());
  EXPECT_EQ(desk.keyboardType(), desktop::KeyboardType::ansi);
  EXPECT_EQ(desk.onScreenWindows().size(), 2u);  // members not given stay
  auto alerts = journalOf(folder.path());
  // Only the two alerts are recorded; reading the geometry and updating the scene leave no trace.
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_EQ(alerts[0]["op"], "alert");
  EXPECT_EQ(alerts[0]["buttons"], Json({"Quit", "Cancel"}));
  EXPECT_EQ(alerts[0]["answer"], 1);

  // Without a scene: one screen, the pointer at the origin, an ANSI keyboard.
  HeadlessDesktop empty(loop, 900, "app.self", "");
  EXPECT_EQ(empty.screens().size(), 1u);
  EXPECT_TRUE(empty.onScreenWindows().empty());
}

TEST(Headless, HotKeysTakenRegisteredPressedAndReleased) {
  TempFolder folder;
  // Key code 1 with modifiers 256 plays a combination that another program already holds.
  base::replaceFile(folder.path() + "/scene.json", Json({{"takenHotKeys", {{{"code", 1}, {"modifiers", 256}}}}}).dump());
  base::Loop loop;
  HeadlessDesktop desk(loop, 900, "app.self", folder.path());
  HotKeyID declared{desktop::fourCharCode("TwHK"), 0}, fromChild{desktop::fourCharCode("TwCK"), 0};
  // The first character lands in the highest byte: T, w, H and K are 54, 77, 48 and 4B in
  // hexadecimal.
  EXPECT_EQ(declared.signature, 0x5477484Bu);
  EXPECT_EQ(desktop::fourCharText(declared.signature), "TwHK");

  EXPECT_EQ(desk.registerHotKey(1, 256, declared, 0).status, desktop::kHotKeyExists);  // another program has it
  auto first = desk.registerHotKey(40, 768, declared, 0);
  ASSERT_EQ(first.status, desktop::kNoError);
  // Handle 0 is kept for failed registrations, as the journal check below shows.
  EXPECT_NE(first.handle, 0u);
  // Uniqueness goes by key code and modifiers; a different identifier does not help.
  EXPECT_EQ(desk.registerHotKey(40, 768, fromChild, 0).status, desktop::kHotKeyExists);  // ours already
  // The same key with other modifiers is a combination of its own.
  auto second = desk.registerHotKey(40, 256, fromChild, 0);
  ASSERT_EQ(second.status, desktop::kNoError);

  // Handlers are asked newest first; "not handled" passes the press on.
  std::vector<std::string> asked;
  desk.addHotKeyHandler([&](HotKeyID id) {
    asked.push_back("older " + desktop::fourCharText(id.signature));
    return id.signature == declared.signature ? desktop::kNoError : desktop::kEventNotHandled;
  });
  int newer = desk.addHotKeyHandler([&](HotKeyID id) {
    asked.push_back("newer " + desktop::fourCharText(id.signature));
    return id.signature == fromChild.signature ? desktop::kNoError : desktop::kEventNotHandled;
  });
  // The newer handler declines this identifier, so the older one is asked and its status becomes
  // the result.
  EXPECT_EQ(desk.pressHotKey(40, 768), desktop::kNoError);
  // A press can also be given by identifier. The newer handler takes this one, so the older is not
  // asked, which leaves three entries in the list.
  EXPECT_EQ(desk.pressHotKey(fromChild), desktop::kNoError);
  EXPECT_EQ(asked, (std::vector<std::string>{"newer TwHK", "older TwHK", "newer TwCK"}));
  desk.removeHotKeyHandler(newer);
  // The combination is still registered, but the only remaining handler declines it. That differs
  // from the next line, where nothing is registered and no status comes back at all.
  EXPECT_EQ(desk.pressHotKey(40, 256), desktop::kEventNotHandled);
  // This tests for an absent result; a status of 0 would count as present.
  EXPECT_FALSE(desk.pressHotKey(1, 256));  // not ours

  EXPECT_EQ(desk.unregisterHotKey(first.handle), desktop::kNoError);
  // A handle is good for one release; using it again is an error, not a silent success.
  EXPECT_EQ(desk.unregisterHotKey(first.handle), desktop::kHotKeyInvalid);
  EXPECT_FALSE(desk.pressHotKey(40, 768));
  EXPECT_EQ(desk.registerHotKey(40, 768, declared, 0).status, desktop::kNoError);  // free again

  auto records = journalOf(folder.path());
  // Five registrations, failed ones included, and two releases. Presses are not recorded.
  ASSERT_EQ(records.size(), 7u);
  // The time varies, so it is copied from the record itself. All other members are compared as a
  // whole, and an unexpected extra one fails the test.
  EXPECT_EQ(records[1], Json({{"at", records[1]["at"]}, {"op", "hotkey-register"}, {"code", 40}, {"modifiers", 768},
                              {"signature", "TwHK"}, {"id", 0}, {"options", 0}, {"status", 0},
                              {"handle", first.handle}}));
  EXPECT_EQ(records[0]["status"], -9878);
  EXPECT_EQ(records[0]["handle"], 0);
  EXPECT_EQ(records[4]["op"], "hotkey-unregister");
  // The release was given only a handle, so the desktop looks up the key code and signature from
  // the registration.
  EXPECT_EQ(records[4]["code"], 40);
  EXPECT_EQ(records[4]["signature"], "TwHK");
  EXPECT_EQ(records[4]["status"], 0);
  EXPECT_EQ(records[5]["status"], desktop::kHotKeyInvalid);
}

// Notes what a menu reports: for a pick the represented value, or the identifier when there is
// none, and for openings just a count.
struct Picks : desktop::MenuHandler {
  std::vector<std::string> ids;
  int opened = 0;
  void picked(const MenuItem& item) override { ids.push_back(item.representedValue.value_or(item.identifier)); }
  void menuWillOpen() override { opened++; }
};

TEST(Headless, MenuStatusItemPickAndPopUp) {
  TempFolder folder;
  base::replaceFile(folder.path() + "/scene.json",
                    Json({{"symbols", {"gear"}}, {"pointer", {{"x", 10}, {"y", 20}}}}).dump());
  base::Loop loop;
  HeadlessDesktop desk(loop, 900, "app.self", folder.path());
  EXPECT_TRUE(desk.hasSymbol("gear"));
  EXPECT_FALSE(desk.hasSymbol("rectangle.grid.2x2"));  // the scene lists the known symbols
  EXPECT_FALSE(desk.hasSymbol(""));

  MenuItem a;
  a.title = "A";
  a.identifier = "row-a";
  a.representedValue = "a";
  a.enabled = a.pickable = true;
  a.keyEquivalent = "k";
  a.modifierMask = desktop::kMenuCommand | desktop::kMenuShift;
  a.image = desktop::Image{{"gear", "", 13.0, desktop::kFontWeightRegular}, std::nullopt, true};
  a.prefersImageVisible = true;
  // The copy keeps the identifier "row-a", so only the title and represented value tell the two
  // rows apart.
  MenuItem off = a;
  off.title = "Off";
  off.representedValue = "off";
  off.enabled = false;
  MenuItem separator;
  separator.separator = true;
  MenuItem deep;
  deep.title = "Deep";
  deep.identifier = "deep";  // no represented value: picked by identifier
  deep.enabled = deep.pickable = true;
  MenuItem parent;
  parent.title = "More";
  parent.representedValue = "more";
  parent.hasSubmenu = true;
  parent.submenuTitle = "More";
  parent.submenu = {deep};
  // This is what writes the journal's first record; the items are read back from it further down.
  desk.setMenu(Menu{{a, off, separator, parent}});

  Picks picks;
  // Without a handler a pick fails even though the item exists and is enabled.
  EXPECT_FALSE(desk.pick("a"));  // nobody to tell yet
  desk.setMenuHandler(&picks);
  EXPECT_TRUE(desk.pick("a"));
  EXPECT_FALSE(desk.pick("off"));   // disabled
  EXPECT_FALSE(desk.pick("more"));  // a submenu has no action
  // The search goes down into submenus.
  EXPECT_TRUE(desk.pick("deep"));
  EXPECT_TRUE(desk.pickTitled("A"));
  // The second "a" comes from the pick by title, which still reports the represented value.
  EXPECT_EQ(picks.ids, (std::vector<std::string>{"a", "deep", "a"}));
  EXPECT_TRUE(desk.openMenu());
  desk.popUpMenu(desk.pointerLocation());
  // One opening from openMenu() and one from popUpMenu().
  EXPECT_EQ(picks.opened, 2);  // a popped-up menu opens too

  EXPECT_FALSE(desk.hasStatusItem());
  desk.createStatusItem("app.self");
  desk.createStatusItem("again");  // once
  EXPECT_TRUE(desk.hasStatusItem());
  desktop::Image icon{{"gear", "Title", 18.0, 0.4}, desktop::Symbol{"exclamationmark", "Title", 8.0, 0.4}, true};
  desk.setStatusButton({icon, "", "Title", "Title"});

  auto records = journalOf(folder.path());
  // The menu, the pop-up, one status item and its button. Picks and openMenu() are not recorded,
  // and neither is the second attempt to create a status item.
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0]["op"], "menu");
  Json items = records[0]["items"];
  ASSERT_EQ(items.size(), 4u);
  // The modifiers are command and shift combined. The regular weight is written as 0, and an image
  // without a badge has no member for it.
  EXPECT_EQ(items[0], Json({{"title", "A"}, {"identifier", "row-a"}, {"represented", "a"}, {"enabled", true},
                            {"action", true}, {"key", "k"}, {"modifiers", 0x120000},
                            {"image", {{"symbol", "gear"}, {"description", ""}, {"pointSize", 13}, {"weight", 0},
                                       {"template", true}}},
                            {"imageVisible", true}}));
  // A separator is written with this one member and nothing else, not even an empty title.
  EXPECT_EQ(items[2], Json({{"separator", true}}));
  EXPECT_EQ(items[3]["submenu"]["title"], "More");
  EXPECT_EQ(items[3]["submenu"]["items"][0]["identifier"], "deep");
  EXPECT_EQ(items[3]["represented"], "more");
  // The parent never asked for its image to be visible, and the member is then left out, not
  // written as false.
  EXPECT_FALSE(items[3].contains("imageVisible"));
  // The coordinates are the scene's pointer, handed on through pointerLocation().
  EXPECT_EQ(records[1], Json({{"at", records[1]["at"]}, {"op", "menu-pop-up"}, {"x", 10}, {"y", 20}}));
  EXPECT_EQ(records[2]["op"], "status-item");
  EXPECT_EQ(records[2]["autosaveName"], "app.self");
  // The image's second symbol is written as a badge inside the image, with the same members as a
  // main symbol.
  EXPECT_EQ(records[3]["image"]["badge"], Json({{"symbol", "exclamationmark"}, {"description", "Title"},
                                                {"pointSize", 8}, {"weight", 0.4}}));
  EXPECT_EQ(records[3]["toolTip"], "Title");
}

TEST(Headless, ApplicationsLaunchTerminateHideAndActivation) {
  TempFolder folder;
  // Both applications own a window, and the second refuses to come to the front.
  base::replaceFile(folder.path() + "/scene.json",
                    Json({{"applications", {{{"bundle", "com.example.a"}, {"pid", 101}},
                                            {{"bundle", "com.example.no"}, {"pid", 102}}}},
                          {"windows", {{{"pid", 101}, {"layer", 0}}, {{"pid", 102}, {"layer", 0}}}},
                          {"refusesActivation", {"com.example.no"}},
                          {"front", "app.self"}})
                        .dump());
  base::Loop loop;
  HeadlessDesktop desk(loop, 900, "app.self", folder.path());
  EXPECT_TRUE(desk.isActive());  // the scene may put the launcher in front
  std::vector<std::string> told;
  // Makes an observer that notes its label and the pid, with an "x" for an application marked as
  // terminated, as in "terminated 101x". The label is copied into the inner lambda because the
  // parameter is gone once this call returns.
  auto record = [&](const char* what) {
    return [&told, what](const std::optional<Application>& app) {
      told.push_back(std::string(what) + " " + (app ? std::to_string(app->pid) + (app->terminated ? "x" : "") : "-"));
    };
  };
  desk.observe(Notification::applicationActivated, record("activated"));
  desk.observe(Notification::applicationLaunched, record("launched"));
  desk.observe(Notification::applicationTerminated, record("terminated"));
  desk.observe(Notification::applicationHidden, record("hidden"));
  desk.observe(Notification::applicationUnhidden, record("unhidden"));
  desk.observe(Notification::launcherBecameActive, record("self"));

  EXPECT_FALSE(desk.activateApplication(102));  // refuses
  EXPECT_FALSE(desk.activateApplication(555));  // no such application
  EXPECT_TRUE(desk.activateApplication(101));
  // The state changes at once; only the news of it is delayed.
  EXPECT_FALSE(desk.isActive());
  EXPECT_TRUE(told.empty());  // the notification comes later, from the main queue
  // One turn of the loop delivers the queued notification.
  loop.runOnce(false);
  EXPECT_EQ(told, std::vector<std::string>{"activated 101"});
  // Yielding shows up only in the journal; no observer is told.
  desk.yieldActivation(101);

  Application launched;
  launched.pid = 103;
  launched.bundleIdentifier = "com.example.new";
  EXPECT_TRUE(desk.launch(launched));
  // The pid is already listed, so the second launch is refused and not announced.
  EXPECT_FALSE(desk.launch(launched));  // already running
  EXPECT_TRUE(desk.hide(103, true));
  EXPECT_TRUE(desk.hide(103, true));  // already hidden: nobody told
  EXPECT_TRUE(desk.hide(103, false));
  EXPECT_TRUE(desk.activate(101));  // already in front: nobody told
  // The launcher coming to the front is told through its own notification, so the list gets "self
  // 900" and no "activated 900".
  EXPECT_TRUE(desk.activate(900));
  EXPECT_TRUE(desk.isActive());
  EXPECT_TRUE(desk.terminate(101));
  EXPECT_FALSE(desk.terminate(101));
  EXPECT_FALSE(desk.applicationOf(101));
  // Of the two windows the one of pid 102 is left.
  EXPECT_EQ(desk.onScreenWindows().size(), 1u);  // its windows went with it
  desk.activateIgnoringOtherApps();               // already active: nothing to tell
  loop.runOnce(false);
  // The second hide and the repeated activation of 101 are missing here, since neither changed
  // anything. The terminated application is still passed to its observer, marked as such.
  EXPECT_EQ(told, (std::vector<std::string>{"activated 101", "launched 103", "hidden 103", "unhidden 103", "self 900",
                                            "terminated 101x"}));

  auto records = journalOf(folder.path());
  // Three activation requests, the yield and the final activation of the launcher. Events played
  // from outside, such as launch, hide and terminate, are not recorded.
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[0]["op"], "activate-application");
  EXPECT_EQ(records[0]["result"], false);
  EXPECT_EQ(records[0]["application"], Json({{"pid", 102}, {"bundle", "com.example.no"}}));
  // Pid 555 is unknown, so the record holds null in place of an application.
  EXPECT_EQ(records[1]["application"], nullptr);
  EXPECT_EQ(records[2]["result"], true);
  EXPECT_EQ(records[3]["op"], "yield-activation");
  EXPECT_EQ(records[3]["pid"], 101);
  EXPECT_EQ(records[4]["op"], "activate-launcher");
}

TEST(Headless, FileURLs) {
  // Escapes work on UTF-8 bytes, so the one letter "ü" becomes %C3%BC. Slashes stay as they are
  // because they separate the path's parts.
  struct Row {
    std::string path, url;
  } rows[] = {
      {"/a b/c.txt", "file:///a%20b/c.txt"},
      {"/x/ü?#%", "file:///x/%C3%BC%3F%23%25"},
      {"/", "file:///"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(desktop::fileURLOf(row.path), row.url);
    EXPECT_EQ(desktop::pathOfFileURL(row.url), row.path);
  }
  // The host "localhost" is accepted like an empty one, and an escape cut short is kept as literal
  // text.
  EXPECT_EQ(desktop::pathOfFileURL("file://localhost/tmp/a%2"), "/tmp/a%2");
  // Another scheme or another host gives no path at all.
  EXPECT_FALSE(desktop::pathOfFileURL("http://x/y"));
  EXPECT_FALSE(desktop::pathOfFileURL("file://otherhost/y"));
}

}  // namespace

#include "tests/platform/desktop/HeadlessControl.h"

namespace {

// Writes each request down as one line of text, with "-" for a missing sender or reason.
struct Delegate : desktop::ApplicationDelegate {
  std::vector<std::string> calls;
  void openURLs(const std::vector<std::string>& urls, std::optional<pid_t> sender) override {
    std::string call = "open";
    for (const auto& url : urls) call += " " + url;
    calls.push_back(call + " from " + (sender ? std::to_string(*sender) : "-"));
  }
  bool shouldHandleReopen(bool) override {
    calls.push_back("reopen");
    return true;
  }
  TerminateReply shouldTerminate(std::optional<uint32_t> reason) override {
    calls.push_back("quit " + (reason ? desktop::fourCharText(*reason) : std::string("-")));
    // Refusing is also what lets the test tell this reply from the "now" given when there is no
    // delegate.
    return TerminateReply::cancel;
  }
};

TEST(Headless, ControlSocketEventsAndAcknowledgements) {
  TempFolder folder;
  // Uses the same folder as the desktop below, which is how the two find the same scene and
  // socket.
  headless::Desktop control(folder.path());
  control.scene({{"applications", {{{"bundle", "com.example.a"}, {"pid", 101}}}}});
  base::Loop loop;
  HeadlessDesktop desk(loop, 900, "app.self", folder.path());
  Delegate delegate;
  desk.setDelegate(&delegate);
  std::vector<std::string> seen;
  // Atomic because the loop's work sets it while the client thread reads it.
  std::atomic<bool> followUpRan{false};
  desk.observe(Notification::applicationActivated, [&](const std::optional<Application>& app) {
    seen.push_back("activated " + app->bundleIdentifier);
    // The acknowledgement should come only after such queued work has run; the first row checks
    // this.
    loop.post([&] { followUpRan = true; });  // work the launcher queues while handling the event
  });
  desk.setURLHandler([&](const std::string& url, std::optional<pid_t> sender) {
    seen.push_back("url " + url + " from " + std::to_string(sender.value_or(0)));
  });
  // Returning a text reports an error to the caller; returning nothing means success. Files are
  // read with at(0), so rows with user data must name at least one.
  desk.setServicesProvider([&](const std::vector<std::string>& files, const std::string& data) -> std::optional<std::string> {
    if (data.empty()) return std::string("No file for the service");
    seen.push_back("services " + files.at(0) + " " + data);
    return std::nullopt;
  });
  desk.setDisplayCallback([&](uint32_t flags) { seen.push_back("display " + std::to_string(flags)); });
  // The id 2 is what both hot key rows should deliver, one by key code and one by signature.
  auto registered = desk.registerHotKey(40, 768, {desktop::fourCharCode("TwHK"), 2}, 0);
  desk.addHotKeyHandler([&](desktop::HotKeyID id) {
    seen.push_back("hotkey " + std::to_string(id.id));
    return desktop::kNoError;
  });
  ASSERT_EQ(registered.status, 0);
  Picks picks;
  desk.setMenuHandler(&picks);
  MenuItem item;
  item.title = "Hi";
  item.representedValue = "hi";
  item.enabled = item.pickable = true;
  desk.setMenu(Menu{{item}});

  // Only the members named in a row are compared, so an acknowledgement may hold more.
  struct Row {
    Json event;
    Json expected;  // members the acknowledgement must hold
  };
  std::vector<Row> rows = {
      {{{"event", "activate"}, {"bundle", "com.example.a"}}, {{"ack", "activate"}, {"ok", true}, {"followUpRan", true}}},
      {{{"event", "activate"}, {"pid", 4}}, {{"ok", false}, {"error", "no such application"}}},
      {{{"event", "press-hotkey"}, {"code", 40}, {"modifiers", 768}}, {{"ok", true}, {"status", 0}}},
      {{{"event", "press-hotkey"}, {"signature", "TwHK"}, {"id", 2}}, {{"ok", true}, {"status", 0}}},
      {{{"event", "press-hotkey"}, {"code", 41}, {"modifiers", 768}}, {{"ok", false}}},
      {{{"event", "pick"}, {"item", "hi"}}, {{"ok", true}}},
      {{{"event", "pick"}, {"item", "nope"}}, {{"ok", false}}},
      {{{"event", "open-menu"}}, {{"ok", true}, {"handled", true}}},
      {{{"event", "reopen"}}, {{"handled", true}}},
      {{{"event", "quit"}, {"reason", "logo"}}, {{"ok", true}, {"reply", "cancel"}}},
      {{{"event", "quit"}}, {{"reply", "cancel"}}},
      {{{"event", "quit"}, {"reason", "toolong"}}, {{"ok", false}}},
      {{{"event", "open-urls"}, {"urls", {"hello:a"}}, {"files", {"/tmp/a b.link"}}, {"sender", 77}}, {{"ok", true}}},
      {{{"event", "url"}, {"url", "hello:x"}, {"sender", 55}}, {{"handled", true}}},
      {{{"event", "services"}, {"files", {"/f"}}, {"userData", "host"}}, {{"serviceError", nullptr}}},
      {{{"event", "services"}, {"files", {"/f"}}}, {{"serviceError", "No file for the service"}}},
      {{{"event", "display-change"}, {"flags", 1}}, {{"handled", true}}},
      {{{"event", "launch"}, {"bundle", "com.example.b"}, {"pid", 102}, {"activate", true}}, {{"ok", true}}},
      {{{"event", "hide"}, {"bundle", "com.example.b"}}, {{"ok", true}}},
      {{{"event", "terminate"}, {"pid", 900}}, {{"ok", false}}},  // not the launcher itself
      {{{"event", "scene"}, {"pointer", {{"x", 3}, {"y", 4}}}}, {{"ok", true}}},
      {{{"event", "warp"}}, {{"ack", "warp"}, {"ok", false}, {"error", "unknown event"}}},
      {{{"no", "event"}}, {{"ack", nullptr}, {"ok", false}}},
  };

  std::vector<std::optional<Json>> acks;
  std::atomic<bool> done{false};
  // send() blocks until the acknowledgement arrives, and that needs the loop to turn. Both on one
  // thread would wait for each other until the timeout, so the client gets its own.
  std::thread client([&] {
    for (const Row& row : rows) {
      auto ack = control.send(row.event, 5);
      // This member is not part of the acknowledgement. The client adds the flag's value as it
      // stood when the acknowledgement arrived, so that the row can be compared like the others.
      if (ack && row.expected.contains("followUpRan")) (*ack)["followUpRan"] = followUpRan.load();
      acks.push_back(ack);
    }
    // Bytes that are not JSON get an acknowledgement too.
    headless::Desktop raw(folder.path());
    // A second connection while the first is still open. send() dumps its argument, so the text
    // travels as a quoted JSON string.
    acks.push_back(raw.send("not json", 5));
    done = true;
  });
  while (!done) loop.runOnce(false), std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The results are read only after the join, so the list needs no lock.
  client.join();

  // One more than the table, for the event sent over the second connection.
  ASSERT_EQ(acks.size(), rows.size() + 1);
  for (size_t i = 0; i < rows.size(); i++) {
    ASSERT_TRUE(acks[i]) << rows[i].event;
    // Indexing a missing member yields null, so an expected null holds whether the member is null
    // or absent.
    for (auto& [key, value] : rows[i].expected.items()) EXPECT_EQ((*acks[i])[key], value) << rows[i].event << " " << key;
  }
  ASSERT_TRUE(acks.back());
  EXPECT_EQ((*acks.back())["ok"], false);  // a JSON string, not an object
  // The failed rows leave nothing here: pid 4, key code 41 and the service call without user data.
  // The last entry comes from the launch row, which also asked for activation.
  EXPECT_EQ(seen, (std::vector<std::string>{"activated com.example.a", "hotkey 2", "hotkey 2", "url hello:x from 55",
                                            "services /f host", "display 1", "activated com.example.b"}));
  EXPECT_EQ(picks.ids, std::vector<std::string>{"hi"});
  // Here "open-urls" goes to the delegate, with files turned into file URLs after the plain ones,
  // while "url" went to the URL handler. The reason "toolong" is not four characters and was
  // refused before the delegate was asked.
  EXPECT_EQ(delegate.calls, (std::vector<std::string>{"reopen", "quit logo", "quit -",
                                                      "open hello:a file:///tmp/a%20b.link from 77"}));
  // The hide event named only the bundle, which was resolved to pid 102.
  EXPECT_TRUE(desk.applicationOf(102)->hidden);
  // The scene event changed the running desktop without a restart.
  EXPECT_EQ(desk.pointerLocation(), (desktop::Point{3, 4}));
}

}  // namespace
