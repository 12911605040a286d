// The X11 desktop on a private X session (Xvfb, openbox, a private session
// bus): what a user of a Linux desktop sees of the launcher's desktop
// services, checked through the display itself (xdotool, screenshots, a
// second X client, a status-notifier watcher on the bus).
#include "platform/desktop/X11Desktop.h"

#include <cstdlib>
#include <map>
#include <csignal>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/Files.h"
#include "base/Loop.h"
#include "tests/platform/desktop/NotifierWatcher.h"
#include "tests/platform/desktop/XClient.h"
#include "tests/platform/desktop/XSession.h"
#include "tests/support/Wait.h"

namespace {

using desktop::Application;
using desktop::HotKeyID;
using desktop::Notification;
using desktop::X11Desktop;
using desktop::Menu;
using desktop::MenuItem;
using test_support::NotifierWatcher;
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
  struct Row {
    const char* variable;  // null: unset
    bool display;
    bool x11;
  } rows[] = {
      {nullptr, true, true},        {"", true, true},   {"x11", true, true},
      {"headless", true, false},    {nullptr, false, false}, {"warp", true, false},
      {"headless:/nonexistent", true, false},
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
  for (const Row& row : rows) {
    setenv("TARNWELL_DESKTOP", "x11", 1);
    if (row.display) setenv("DISPLAY", row.display, 1);
    else unsetenv("DISPLAY");
    EXPECT_EXIT(desktop::makeDesktop(loop, getpid(), "app.self"),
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

// The ids of a layout's nodes by label, depth first.
void idsByLabel(const base::Json& node, std::map<std::string, int32_t>* ids) {
  if (node["properties"].contains("label")) (*ids)[node["properties"]["label"].get<std::string>()] = node["id"];
  for (const base::Json& child : node["children"]) idsByLabel(child, ids);
}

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
    return watcher.call(
        item, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
        [](sd_bus_message* m) { sd_bus_message_append(m, "iias", 0, -1, 0); },
        [&](sd_bus_message* m) {
          uint32_t revision = 0;
          sd_bus_message_read(m, "u", &revision);
          layout = NotifierWatcher::layoutJson(m);
          layout["revision"] = revision;
        });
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
  idsByLabel(layout, &ids);
  for (const char* label : {"Open__File", "Off", "More", "Deep"})
    ASSERT_TRUE(watcher.call(item, "/MenuBar", "com.canonical.dbusmenu", "Event", [&](sd_bus_message* m) {
      sd_bus_message_append(m, "isvu", ids[label], "clicked", "s", "", 0u);
    })) << label;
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

}  // namespace
