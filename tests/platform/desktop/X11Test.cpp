// The X11 desktop on a private X session (Xvfb, openbox, a private session
// bus): what a user of a Linux desktop sees of the launcher's desktop
// services, checked through the display itself (xdotool, screenshots, a
// second X client, a status-notifier watcher on the bus).
#include "platform/desktop/X11Desktop.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <thread>
#include <csignal>
#include <unistd.h>

#include <cairo.h>
#include <gtest/gtest.h>

#include "base/Files.h"
#include "base/Loop.h"
#include "tests/platform/desktop/NotifierWatcher.h"
#include "tests/platform/desktop/Screenshot.h"
#include "tests/platform/desktop/XClient.h"
#include "tests/platform/desktop/XSession.h"
#include "tests/support/TempFolder.h"
#include "tests/support/Wait.h"

namespace {

using desktop::Application;
using desktop::HotKeyID;
using desktop::Notification;
using desktop::X11Desktop;
using desktop::Menu;
using desktop::MenuItem;
using test_support::NotifierWatcher;
using test_support::Screenshot;
using test_support::XSession;

// Runs the loop until `done` holds or `seconds` pass.
bool pump(base::Loop& loop, const std::function<bool()>& done, double seconds = 10) {
  return test_support::waitUntil(
      [&] {
        loop.runOnce(false);
        return done();
      },
      seconds);
}

// A session and a desktop opened on it, as the launcher opens it.
struct X11Fixture : ::testing::Test {
  void SetUp() override {
    ASSERT_TRUE(session.ok()) << session.error();
    session.enter();
    std::string error;
    desk = X11Desktop::open(loop, getpid(), "app.test.self", "", false, &error);
    ASSERT_TRUE(desk) << error;
  }
  void TearDown() override { desk.reset(); }

  XSession session;
  base::Loop loop;
  std::unique_ptr<X11Desktop> desk;
};

struct Picks : desktop::MenuHandler {
  std::vector<std::string> ids;
  int opened = 0;
  void picked(const MenuItem& item) override { ids.push_back(item.representedValue.value_or(item.identifier)); }
  void menuWillOpen() override { opened++; }
};

MenuItem row(const std::string& title, const std::string& id, bool enabled = true) {
  MenuItem item;
  item.title = title;
  item.representedValue = id;
  item.enabled = enabled;
  item.pickable = true;
  return item;
}

// Open (⌘⇧K, a star), Off (disabled), a separator, More (a submenu with
// Deep), Quit (⌘Q).
Menu sampleMenu() {
  MenuItem open = row("Open_File", "open");
  open.keyEquivalent = "k";
  open.modifierMask = desktop::kMenuCommand | desktop::kMenuShift;
  open.image = desktop::Image{{"star", "", 13.0, 0.0}, std::nullopt, true};
  MenuItem separator;
  separator.separator = true;
  MenuItem more = row("More", "more");
  more.pickable = false;
  more.hasSubmenu = true;
  more.submenuTitle = "More";
  more.submenu = {row("Deep", "deep")};
  MenuItem quit = row("Quit", "quit");
  quit.keyEquivalent = "q";
  quit.modifierMask = desktop::kMenuCommand;
  return Menu{{open, row("Off", "off", false), separator, more, quit}};
}

// ---------------------------------------------------------------- choosing the backend

TEST(X11Choice, TheVariableAndDisplayChooseTheBackend) {
  XSession session;
  ASSERT_TRUE(session.ok()) << session.error();
  base::Loop loop;
  // A headless desktop given a folder makes it: never one outside the test's own.
  test_support::TempFolder scratch;
  const std::string headlessInFolder = "headless:" + scratch.path() + "/desktop";
  struct Row {
    const char* variable;  // null: unset
    bool display;
    bool x11;
  } rows[] = {
      {nullptr, true, true},        {"", true, true},   {"x11", true, true},
      {"headless", true, false},    {nullptr, false, false}, {"warp", true, false},
      {headlessInFolder.c_str(), true, false},
  };
  for (const Row& row : rows) {
    if (row.variable) setenv("TARNWELL_DESKTOP", row.variable, 1);
    else unsetenv("TARNWELL_DESKTOP");
    if (row.display) setenv("DISPLAY", session.display().c_str(), 1);
    else unsetenv("DISPLAY");
    auto desk = desktop::makeDesktop(loop, getpid(), "app.self");
    bool isX11 = dynamic_cast<X11Desktop*>(desk.get()) != nullptr;
    EXPECT_EQ(isX11, row.x11) << (row.variable ? row.variable : "(unset)") << " display " << row.display;
    auto looks = desktop::inspectDesktop(loop);
    EXPECT_EQ(dynamic_cast<X11Desktop*>(looks.get()) != nullptr, row.x11);
  }
  unsetenv("TARNWELL_DESKTOP");
}

TEST(X11Choice, AMissingDisplayEndsWithOneLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  base::Loop loop;
  struct Row {
    const char* display;  // null: unset
    const char* line;
  } rows[] = {
      {nullptr, "^display is unavailable: DISPLAY is not set\n$"},
      {":1999", "^display is unavailable: cannot open the X display \":1999\"\n$"},
  };
  // The process's exit handlers do not run: the launcher's services are
  // not all in a state to be torn down at that point.
  struct EndsOtherwise {
    ~EndsOtherwise() { _exit(5); }
  };
  for (const Row& row : rows) {
    setenv("TARNWELL_DESKTOP", "x11", 1);
    if (row.display) setenv("DISPLAY", row.display, 1);
    else unsetenv("DISPLAY");
    EXPECT_EXIT(
        {
          static EndsOtherwise handler;
          desktop::makeDesktop(loop, getpid(), "app.self");
        },
        ::testing::ExitedWithCode(desktop::kDisplayUnavailableStatus), row.line);
    EXPECT_EXIT(desktop::inspectDesktop(loop), ::testing::ExitedWithCode(desktop::kDisplayUnavailableStatus),
                row.line);
  }
  unsetenv("TARNWELL_DESKTOP");
}

// ---------------------------------------------------------------- screens, pointer, keyboard

TEST_F(X11Fixture, ScreensPointerAndKeyboard) {
  EXPECT_EQ(desk->screens(), (std::vector<desktop::Rect>{{0, 0, 1280, 800}}));
  ASSERT_EQ(session.run({"xdotool", "mousemove", "100", "200"}), 0);
  // Screen space has its origin at the bottom left.
  EXPECT_EQ(desk->pointerLocation(), (desktop::Point{100, 600}));
  EXPECT_EQ(desk->keyboardType(), desktop::KeyboardType::ansi);  // Xvfb: pc105, us
}

// ---------------------------------------------------------------- hot keys

TEST_F(X11Fixture, HotKeysArePressedWithAnyLockAndTakenOnesAreRefused) {
  std::vector<uint32_t> pressed;
  desk->addHotKeyHandler([&](HotKeyID id) {
    pressed.push_back(id.id);
    return desktop::kNoError;
  });
  HotKeyID first{desktop::fourCharCode("TwHK"), 0};
  struct Row {
    uint32_t code, modifiers;
    const char* keys;  // as xdotool presses them
  } rows[] = {
      {40, 256 | 512, "super+shift+k"},  // ⌘⇧K
      {38, 4096 | 2048, "ctrl+alt+j"},   // ⌃⌥J
      {49, 2048, "alt+space"},           // ⌥Space
      {96, 256, "super+F5"},             // ⌘F5
      {18, 4096 | 512, "ctrl+shift+1"},  // ⌃⇧1
  };
  std::vector<desktop::HotKeyHandle> handles;
  for (uint32_t i = 0; i < std::size(rows); i++) {
    auto registration = desk->registerHotKey(rows[i].code, rows[i].modifiers, {first.signature, i}, 0);
    ASSERT_EQ(registration.status, desktop::kNoError) << rows[i].keys;
    handles.push_back(registration.handle);
  }
  EXPECT_EQ(desk->registerHotKey(40, 768, {first.signature, 9}, 0).status, desktop::kHotKeyExists);  // ours
  EXPECT_EQ(desk->registerHotKey(300, 256, {first.signature, 9}, 0).status, desktop::kHotKeyInvalid);

  for (uint32_t i = 0; i < std::size(rows); i++) {
    ASSERT_EQ(session.run({"xdotool", "key", rows[i].keys}), 0);
    EXPECT_TRUE(pump(loop, [&] { return pressed.size() == i + 1; })) << rows[i].keys;
  }
  // The same keys with Caps Lock and then Num Lock on.
  ASSERT_EQ(session.run({"xdotool", "key", "Caps_Lock", "super+shift+k", "Caps_Lock"}), 0);
  ASSERT_EQ(session.run({"xdotool", "key", "Num_Lock", "ctrl+alt+j", "Num_Lock"}), 0);
  EXPECT_TRUE(pump(loop, [&] { return pressed.size() == std::size(rows) + 2; }));
  EXPECT_EQ(pressed, (std::vector<uint32_t>{0, 1, 2, 3, 4, 0, 1}));

  // A released key no longer comes; the next one still does.
  EXPECT_EQ(desk->unregisterHotKey(handles[0]), desktop::kNoError);
  EXPECT_EQ(desk->unregisterHotKey(handles[0]), desktop::kHotKeyInvalid);
  ASSERT_EQ(session.run({"xdotool", "key", "super+shift+k", "alt+space"}), 0);
  EXPECT_TRUE(pump(loop, [&] { return pressed.size() == std::size(rows) + 3; }));
  EXPECT_EQ(pressed.back(), 2u);

  // Another client holds ⌃⌥L: registering it is refused, and the key stays
  // with that client.
  test_support::XClient other(session.display());
  ASSERT_TRUE(other.grabKey('l', XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1));
  EXPECT_EQ(desk->registerHotKey(37, 4096 | 2048, {first.signature, 7}, 0).status, desktop::kHotKeyExists);
  EXPECT_EQ(desk->registerHotKey(37, 4096, {first.signature, 8}, 0).status, desktop::kNoError);  // ⌃L is free
}

// ---------------------------------------------------------------- status item

TEST_F(X11Fixture, StatusNotifierItemShowsTheButtonAndServesTheMenu) {
  Picks picks;
  desk->setMenuHandler(&picks);
  desk->setMenu(sampleMenu());
  NotifierWatcher watcher([&] { loop.runOnce(false); });
  desk->createStatusItem("app.test.self");
  desktop::Image icon{{"gear", "Hello", 18.0, 0.4}, desktop::Symbol{"exclamationmark", "Hello", 8.0, 0.4}, true};
  desk->setStatusButton({icon, "", "Hello", "Hello"});
  ASSERT_TRUE(watcher.waitFor([&] { return !watcher.registered().empty(); }));
  std::string item = watcher.registered()[0];
  EXPECT_EQ(item, desk->notifier()->busName());
  EXPECT_EQ(desk->statusItemShown(), X11Desktop::StatusItemShown::notifierItem);

  const char* path = "/StatusNotifierItem";
  const char* sni = "org.kde.StatusNotifierItem";
  struct Row {
    const char* property;
    const char* value;
  } rows[] = {{"Id", "app.test.self"}, {"Title", "Hello"}, {"Category", "ApplicationStatus"},
              {"Status", "Active"},    {"Menu", "/MenuBar"}};
  for (const Row& row : rows) EXPECT_EQ(watcher.stringProperty(item, path, sni, row.property), row.value);
  struct Pixmap {
    int32_t width, height;
    std::string argb;
  };
  std::vector<Pixmap> pixmaps;
  ASSERT_TRUE(watcher.property(item, path, sni, "IconPixmap", [&](sd_bus_message* m) {
    sd_bus_message_enter_container(m, 'a', "(iiay)");
    while (sd_bus_message_enter_container(m, 'r', "iiay") > 0) {
      Pixmap pixmap;
      const void* data = nullptr;
      size_t size = 0;
      sd_bus_message_read(m, "ii", &pixmap.width, &pixmap.height);
      sd_bus_message_read_array(m, 'y', &data, &size);
      pixmap.argb.assign(static_cast<const char*>(data), size);
      pixmaps.push_back(pixmap);
      sd_bus_message_exit_container(m);
    }
  }));
  ASSERT_FALSE(pixmaps.empty());
  EXPECT_EQ(pixmaps[0].height, 16);
  EXPECT_EQ(pixmaps[0].width, 20);  // 16 + 0.45 x the badge's 8 points at 16/18 scale, rounded up
  EXPECT_EQ(pixmaps[0].argb.size(), size_t(pixmaps[0].width * pixmaps[0].height * 4));
  size_t light = 0;  // alpha first (network order), then red: the gear's light strokes are drawn
  for (size_t i = 0; i < pixmaps[0].argb.size(); i += 4)
    light += uint8_t(pixmaps[0].argb[i]) >= 128 && uint8_t(pixmaps[0].argb[i + 1]) >= 200;
  EXPECT_GT(light, 30u);

  base::Json layout;
  auto getLayout = [&] {
    layout = watcher.menuLayout(item);
    return !layout.is_null();
  };
  ASSERT_TRUE(getLayout());
  base::Json children = layout["children"];
  ASSERT_EQ(children.size(), 5u) << layout.dump();
  EXPECT_EQ(layout["properties"], base::Json({{"children-display", "submenu"}}));
  EXPECT_EQ(children[0]["properties"], base::Json({{"label", "Open__File"}, {"enabled", true}, {"icon-data", "png"},
                                                   {"shortcut", {{"Shift", "Super", "k"}}}}));
  EXPECT_EQ(children[1]["properties"], base::Json({{"label", "Off"}, {"enabled", false}}));
  EXPECT_EQ(children[2]["properties"], base::Json({{"type", "separator"}}));
  EXPECT_EQ(children[3]["properties"]["children-display"], "submenu");
  EXPECT_EQ(children[3]["children"][0]["properties"]["label"], "Deep");
  EXPECT_EQ(children[4]["properties"]["shortcut"], base::Json::array({base::Json::array({"Super", "q"})}));

  // Clicks: a pickable row is picked, a disabled row and a submenu row are not.
  std::map<std::string, int32_t> ids;
  NotifierWatcher::idsByLabel(layout, &ids);
  for (const char* label : {"Open__File", "Off", "More", "Deep"}) ASSERT_TRUE(watcher.click(item, ids[label])) << label;
  EXPECT_TRUE(watcher.waitFor([&] { return picks.ids.size() == 2; }));
  EXPECT_EQ(picks.ids, (std::vector<std::string>{"open", "deep"}));
  ASSERT_TRUE(watcher.call(item, "/MenuBar", "com.canonical.dbusmenu", "AboutToShow",
                           [](sd_bus_message* m) { sd_bus_message_append(m, "i", 0); }));
  EXPECT_TRUE(watcher.waitFor([&] { return picks.opened == 1; }));
  std::string label;
  ASSERT_TRUE(watcher.call(
      item, "/MenuBar", "com.canonical.dbusmenu", "GetProperty",
      [&](sd_bus_message* m) { sd_bus_message_append(m, "is", ids["Open__File"], "label"); },
      [&](sd_bus_message* m) { label = NotifierWatcher::variantJson(m).get<std::string>(); }));
  EXPECT_EQ(label, "Open__File");

  // A new menu: the layout is announced again with a later revision.
  uint32_t announced = 0;
  sd_bus_match_signal(
      watcher.bus(), nullptr, nullptr, "/MenuBar", "com.canonical.dbusmenu", "LayoutUpdated",
      [](sd_bus_message* m, void* data, sd_bus_error*) {
        sd_bus_message_read(m, "u", static_cast<uint32_t*>(data));
        return 0;
      },
      &announced);
  uint32_t before = layout["revision"];
  desk->setMenu(Menu{{row("Only", "only")}});
  EXPECT_TRUE(watcher.waitFor([&] { return announced > before; }));
  ASSERT_TRUE(getLayout());
  EXPECT_EQ(layout["revision"], announced);
  ASSERT_EQ(layout["children"].size(), 1u);
  EXPECT_EQ(layout["children"][0]["properties"]["label"], "Only");
}

TEST_F(X11Fixture, TheItemRegistersWithEachNewWatcherAndPopsUpOnRequest) {
  Picks picks;
  desk->setMenuHandler(&picks);
  desk->setMenu(sampleMenu());
  desk->createStatusItem("app.test.self");
  loop.runOnce(false);
  EXPECT_EQ(desk->statusItemShown(), X11Desktop::StatusItemShown::nothing);  // no watcher, no tray
  auto watcher = std::make_unique<NotifierWatcher>([&] { loop.runOnce(false); });
  ASSERT_TRUE(watcher->waitFor([&] { return watcher->registered().size() == 1; }));
  EXPECT_EQ(desk->statusItemShown(), X11Desktop::StatusItemShown::notifierItem);
  watcher.reset();
  EXPECT_TRUE(pump(loop, [&] { return desk->statusItemShown() == X11Desktop::StatusItemShown::nothing; }));
  watcher = std::make_unique<NotifierWatcher>([&] { loop.runOnce(false); });
  ASSERT_TRUE(watcher->waitFor([&] { return watcher->registered().size() == 1; }));

  // A host that asks the item to show its menu gets it popped up there.
  std::string item = watcher->registered()[0];
  ASSERT_TRUE(watcher->call(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "ContextMenu",
                            [](sd_bus_message* m) { sd_bus_message_append(m, "ii", 300, 200); }));
  ASSERT_TRUE(watcher->waitFor([&] { return desk->popUp().isOpen(); }));
  EXPECT_EQ(picks.opened, 1);
  ASSERT_EQ(session.run({"xdotool", "key", "Down", "Down", "Return"}), 0);
  EXPECT_TRUE(pump(loop, [&] { return !picks.ids.empty(); }));
  EXPECT_EQ(picks.ids, std::vector<std::string>{"deep"});  // Off is skipped, More is a heading
  EXPECT_FALSE(desk->popUp().isOpen());
}

TEST_F(X11Fixture, WithoutAWatcherTheIconDocksInATrayAndAClickPopsTheMenuUp) {
  Picks picks;
  desk->setMenuHandler(&picks);
  desk->setMenu(sampleMenu());
  desk->createStatusItem("app.test.self");
  desk->setStatusButton({std::nullopt, "Hello", "Hello", "Hello"});  // a title: its first letter shows
  EXPECT_EQ(desk->statusItemShown(), X11Desktop::StatusItemShown::nothing);
  // A tray that starts later is found (its MANAGER message).
  test_support::XClient tray(session.display());
  tray.becomeATray(600, 0);
  xcb_window_t icon = XCB_NONE;
  ASSERT_TRUE(pump(loop, [&] { return (icon = tray.serveTheTray()) != XCB_NONE && tray.viewable(icon); }));
  EXPECT_EQ(desk->statusItemShown(), X11Desktop::StatusItemShown::trayIcon);

  // The icon sits at (604, 4) in the tray; a click there pops the menu up.
  ASSERT_EQ(session.run({"xdotool", "mousemove", "612", "12", "click", "1"}), 0);
  ASSERT_TRUE(pump(loop, [&] { return desk->popUp().isOpen(); }));
  EXPECT_EQ(picks.opened, 1);
  // A click on the first row picks it (rows are 24 pixels, below a 4-pixel edge).
  ASSERT_EQ(session.run({"xdotool", "mousemove", "650", "28", "click", "1"}), 0);
  EXPECT_TRUE(pump(loop, [&] { return !picks.ids.empty(); }));
  EXPECT_EQ(picks.ids, std::vector<std::string>{"open"});
  // A click elsewhere closes the menu without a pick.
  desk->popUpMenu({100, 700});
  ASSERT_TRUE(pump(loop, [&] { return desk->popUp().isOpen(); }));
  ASSERT_EQ(session.run({"xdotool", "mousemove", "1000", "600", "click", "1"}), 0);
  EXPECT_TRUE(pump(loop, [&] { return !desk->popUp().isOpen(); }));
  EXPECT_EQ(picks.ids.size(), 1u);
  EXPECT_EQ(picks.opened, 2);
}

// ---------------------------------------------------------------- badge

TEST_F(X11Fixture, TheBadgeShowsAtItsFrameAndLetsClicksThrough) {
  // Another application's white window; the badge goes over it.
  test_support::XClient other(session.display());
  xcb_window_t below = other.window(100, 100, 400, 300, false);
  ASSERT_TRUE(test_support::waitUntil([&] { return Screenshot(session).brightness(300, 250) == 255; }));
  desk->makeBadgePanel(desktop::BadgeLook{});
  // Root (225, 152) is (225, 800 - 152 - 34) in screen space.
  desk->showBadgePanel("Hi there", {225, 614, 150, 34});
  EXPECT_TRUE(desk->badge()->visible());
  std::unique_ptr<Screenshot> shot;
  ASSERT_TRUE(pump(loop, [&] {
    // The window's background shows before the pill is drawn into it.
    shot = std::make_unique<Screenshot>(session);
    return shot->brightness(235, 169) < 40 && shot->brighter(245, 160, 110, 18, 200) > 30;
  })) << "the pill and its text show";
  // Exactly at its frame: x 225 to 374 at mid-height, y 152 to 185 mid-width.
  struct Pixel {
    int x, y;
    bool dark;
  } pixels[] = {{225, 169, true}, {224, 169, false}, {374, 169, true},  {375, 169, false},
                {300, 152, true}, {300, 151, false}, {300, 185, true},  {300, 186, false},
                {226, 153, false} /* the rounded corner is cut: the window below shows */};
  for (const Pixel& pixel : pixels)
    EXPECT_EQ(shot->brightness(pixel.x, pixel.y) < 40, pixel.dark) << pixel.x << ", " << pixel.y;
  // A click on the badge reaches the window below.
  other.sawButtonPress(below);
  ASSERT_EQ(session.run({"xdotool", "mousemove", "300", "169", "click", "1"}), 0);
  EXPECT_TRUE(test_support::waitUntil([&] { return other.sawButtonPress(below); }));

  desk->hideBadgePanel();
  EXPECT_FALSE(desk->badge()->visible());
  EXPECT_TRUE(pump(loop, [&] { return Screenshot(session).brightness(235, 169) == 255; }));
}

// ---------------------------------------------------------------- applications and windows

// The window of a client, by its WM_CLASS instance name.
xcb_window_t windowNamed(XSession& session, const std::string& instance) {
  std::string output;
  if (session.run({"xdotool", "search", "--sync", "--classname", "^" + instance + "$"}, &output) != 0) return 0;
  return xcb_window_t(std::strtoul(output.c_str(), nullptr, 10));
}

// Activates a window as the user would; retried, since activation fails
// until the window manager has taken a new window.
bool activate(XSession& session, xcb_window_t window) {
  return test_support::waitUntil(
      [&] { return session.run({"xdotool", "windowactivate", "--sync", std::to_string(window)}) == 0; });
}

const Application* withPid(const std::vector<Application>& applications, pid_t pid) {
  for (const Application& application : applications)
    if (application.pid == pid) return &application;
  return nullptr;
}

TEST_F(X11Fixture, ApplicationsWindowsAndTheFrontComeFromTheWindowManager) {
  std::string entry = session.dataHome() + "/applications/org.example.Noted.desktop";
  base::replaceFile(entry, "[Desktop Entry]\nType=Application\nName=Noted\nExec=xmessage\nStartupWMClass=noted\n");
  std::vector<std::string> told;
  auto record = [&](const char* what) {
    return [&told, what](const std::optional<Application>& app) {
      told.push_back(std::string(what) + " " + app->bundleIdentifier + " " + std::to_string(app->pid) +
                     (app->terminated ? " ended" : ""));
    };
  };
  desk->observe(Notification::applicationLaunched, record("launched"));
  desk->observe(Notification::applicationActivated, record("activated"));
  desk->observe(Notification::applicationTerminated, record("terminated"));
  desk->observe(Notification::applicationHidden, record("hidden"));
  desk->observe(Notification::launcherBecameActive, record("self"));
  auto saw = [&](const std::string& line) { return std::find(told.begin(), told.end(), line) != told.end(); };
  auto last = [&](const std::string& line) { return !told.empty() && told.back() == line; };

  // xmessage sets no _NET_WM_PID: the server knows its process all the same.
  pid_t plain = session.start({"xmessage", "-name", "plain", "-geometry", "+50+50", "plain one"});
  pid_t noted = session.start({"xmessage", "-name", "noted", "-geometry", "+500+300", "noted one"});
  std::string p = std::to_string(plain), n = std::to_string(noted);
  ASSERT_TRUE(pump(loop, [&] { return saw("launched Xmessage " + p) && saw("launched org.example.Noted " + n); }));
  auto running = desk->runningApplications();
  ASSERT_TRUE(withPid(running, plain) && withPid(running, noted));
  EXPECT_EQ(withPid(running, plain)->name, "Xmessage");
  EXPECT_EQ(withPid(running, plain)->path, "");
  EXPECT_EQ(withPid(running, noted)->name, "Noted");
  EXPECT_EQ(withPid(running, noted)->path, entry);
  EXPECT_EQ(running.back().bundleIdentifier, "app.test.self");  // the launcher itself, last
  EXPECT_EQ(desk->applicationOf(noted)->bundleIdentifier, "org.example.Noted");

  // The user activates a window; then the launcher activates another.
  xcb_window_t plainWindow = windowNamed(session, "plain"), notedWindow = windowNamed(session, "noted");
  // The window manager may still be giving focus to the newer window when the
  // user's activation arrives: activate until the front stays put.
  auto plainInFront = [&] { return last("activated Xmessage " + p); };
  ASSERT_TRUE(test_support::waitUntil([&] {
    if (!activate(session, plainWindow)) return false;
    pump(loop, plainInFront, 2);
    pump(loop, [] { return false; }, 0.3);
    return plainInFront();
  }));
  EXPECT_EQ(desk->frontApplication()->pid, plain);
  EXPECT_FALSE(desk->isActive());
  auto windows = desk->onScreenWindows();
  ASSERT_GE(windows.size(), 2u);
  EXPECT_EQ(windows[0].ownerPid, plain);  // front to back
  EXPECT_EQ(windows[0].layer, 0);
  ASSERT_TRUE(windows[0].bounds);
  EXPECT_GT(windows[0].bounds->width, 0);
  EXPECT_TRUE(desk->activateApplication(noted));
  EXPECT_FALSE(desk->activateApplication(99999));
  ASSERT_TRUE(pump(loop, [&] { return last("activated org.example.Noted " + n); }));
  EXPECT_EQ(desk->frontApplication()->pid, noted);

  // Minimised, it is hidden and off screen; ended, it is gone.
  ASSERT_EQ(session.run({"xdotool", "windowminimize", "--sync", std::to_string(notedWindow)}), 0);
  ASSERT_TRUE(pump(loop, [&] { return saw("hidden org.example.Noted " + n); }));
  EXPECT_TRUE(desk->applicationOf(noted)->hidden);
  for (const desktop::Window& window : desk->onScreenWindows()) EXPECT_NE(window.ownerPid, noted);
  session.end(plain);
  ASSERT_TRUE(pump(loop, [&] { return saw("terminated Xmessage " + p + " ended"); }));
  EXPECT_FALSE(desk->applicationOf(plain));

  // A window of the launcher's own process makes the launcher active.
  test_support::XClient own(session.display());
  xcb_window_t panel = own.window(200, 200, 120, 80, true, "panel");
  ASSERT_TRUE(activate(session, panel));
  ASSERT_TRUE(pump(loop, [&] { return saw("self app.test.self " + std::to_string(getpid())); }));
  EXPECT_TRUE(desk->isActive());
}

// ---------------------------------------------------------------- alert

TEST_F(X11Fixture, TheAlertWaitsForItsAnswer) {
  struct Row {
    std::vector<std::string> keys;
    size_t answer;
  } rows[] = {{{"Return"}, 0}, {{"Escape"}, 1}, {{"Tab", "space"}, 1}, {{"Tab", "Tab", "space"}, 0}};
  desktop::Alert alert{"Quit Hello?", "Every window and helper process of Hello will close.", {"Quit", "Cancel"}};
  for (const Row& row : rows) {
    // Someone at the display answers once the dialog is in front.
    std::vector<std::string> keys = {"xdotool", "key"};
    keys.insert(keys.end(), row.keys.begin(), row.keys.end());
    int found = -1, typed = -1;
    std::thread user([&] {
      std::vector<std::string> search = {"xdotool", "search", "--onlyvisible", "--name", "^Quit Hello\\?$"};
      // Typed only once the dialog has the keyboard focus: the window
      // manager takes a moment to manage a new window.
      found = test_support::waitUntil([&] {
                std::string window, focus;
                if (session.run(search, &window) != 0) return false;
                window = window.substr(0, window.find('\n'));
                session.run({"xdotool", "windowactivate", "--sync", window});
                session.run({"xdotool", "getwindowfocus", "-f"}, &focus);
                return focus.substr(0, focus.find('\n')) == window;
              })
                  ? 0
                  : 1;
      typed = session.run(keys);
      // A dialog that did not take the keys is closed, so that the test
      // fails instead of waiting for ever.
      if (!test_support::waitUntil([&] { return session.run(search) != 0; }, 10)) {
        search.push_back("windowclose");
        session.run(search);
      }
    });
    size_t chosen = desk->runModalAlert(alert);
    user.join();
    EXPECT_EQ(found, 0);
    EXPECT_EQ(typed, 0);
    EXPECT_EQ(chosen, row.answer) << row.keys.back();
  }
}

// ---------------------------------------------------------------- a display that goes away

struct Quits : desktop::ApplicationDelegate {
  std::vector<std::string> calls;
  TerminateReply reply = TerminateReply::cancel;
  void openURLs(const std::vector<std::string>&, std::optional<pid_t>) override {}
  bool shouldHandleReopen(bool) override { return false; }
  TerminateReply shouldTerminate(std::optional<uint32_t> reason) override {
    calls.push_back("quit " + (reason ? desktop::fourCharText(*reason) : std::string("-")));
    return reply;
  }
};

TEST_F(X11Fixture, ALostDisplayEndsTheSessionAndLaterCallsDoNothing) {
  Quits delegate;
  desk->setDelegate(&delegate);
  desk->setMenu(sampleMenu());
  desk->makeBadgePanel(desktop::BadgeLook{});
  ASSERT_EQ(desk->registerHotKey(40, 768, {desktop::fourCharCode("TwHK"), 0}, 0).status, desktop::kNoError);
  session.endTheServer();
  ASSERT_TRUE(pump(loop, [&] { return !delegate.calls.empty(); }));
  EXPECT_EQ(delegate.calls, std::vector<std::string>{"quit logo"});  // as at a logout
  EXPECT_TRUE(desk->displayLost());
  EXPECT_TRUE(desk->screens().empty());
  EXPECT_TRUE(desk->onScreenWindows().empty());
  EXPECT_FALSE(desk->frontApplication());
  desk->showBadgePanel("late", {0, 0, 150, 34});
  desk->popUpMenu({10, 10});
  EXPECT_FALSE(desk->popUp().isOpen());
  EXPECT_EQ(desk->runModalAlert({"Quit?", "", {"Quit", "Cancel"}}), 1u);
  desk->registerHotKey(41, 768, {desktop::fourCharCode("TwHK"), 1}, 0);
  loop.runOnce(false);
  EXPECT_EQ(delegate.calls.size(), 1u);  // told once
}

TEST_F(X11Fixture, ADisplayLostBeforeTheDelegateIsSetStillEndsTheSession) {
  session.endTheServer();
  ASSERT_TRUE(pump(loop, [&] { return desk->displayLost(); }));
  Quits delegate;
  desk->setDelegate(&delegate);
  ASSERT_TRUE(pump(loop, [&] { return !delegate.calls.empty(); }));
  EXPECT_EQ(delegate.calls, std::vector<std::string>{"quit logo"});
  desk->setDelegate(&delegate);
  loop.runOnce(false);
  EXPECT_EQ(delegate.calls.size(), 1u);  // told once
}

TEST_F(X11Fixture, ALostDisplayEndsTheProcessWhenTheApplicationMayQuitNow) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Quits delegate;
  delegate.reply = desktop::ApplicationDelegate::TerminateReply::now;
  desk->setDelegate(&delegate);
  EXPECT_EXIT(
      {
        // This process ends without its destructors: its scratch folder goes first.
        test_support::removeTree(session.folder().path());
        session.endTheServer();
        pump(loop, [] { return false; }, 10);
        _exit(3);  // not reached: the desktop ends the process first
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
