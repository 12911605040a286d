// The X11 desktop on a private X session (Xvfb, openbox, a private session
// bus): what a user of a Linux desktop sees of the launcher's desktop
// services, checked through the display itself (xdotool, screenshots, a
// second X client, a status-notifier watcher on the bus).
#include "platform/desktop/X11Desktop.h"

#include <cstdlib>
#include <csignal>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/Files.h"
#include "base/Loop.h"
#include "tests/platform/desktop/XClient.h"
#include "tests/platform/desktop/XSession.h"
#include "tests/support/Wait.h"

namespace {

using desktop::Application;
using desktop::HotKeyID;
using desktop::Notification;
using desktop::X11Desktop;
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

}  // namespace
