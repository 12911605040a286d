// The X11 backend's pure parts: the key table, modifiers, keyboard types,
// coordinate spaces, desktop entries, shortcut names and symbol images.
#include <cctype>

#include <gtest/gtest.h>

#include "base/Files.h"
#include "platform/desktop/DBusMenu.h"
#include "platform/desktop/DesktopEntries.h"
#include "platform/desktop/SymbolImages.h"
#include "platform/desktop/X11Keys.h"
#include "platform/desktop/X11Screens.h"
#include "tests/support/TempFolder.h"

namespace {

using namespace desktop;
using namespace desktop::x11;

// Checks the table both ways: from a virtual key code to its key, and from a character back to the
// code. Code 0 is a real key here, the A, so a zero code must not be taken for "no key".
TEST(X11Keys, TheDeclaredKeysSitWhereTheirLettersAre) {
  // The characters of declared hot keys and their virtual key codes.
  struct Row {
    const char* characters;
    // codes[i] belongs to characters[i], and the loop below runs over the codes: a missing code
    // leaves a character untested, an extra one reads past the string.
    std::vector<uint32_t> codes;
  } rows[] = {
      {"ABCDEFGHIJKLM", {0, 11, 8, 2, 14, 3, 5, 4, 34, 38, 40, 37, 46}},
      {"NOPQRSTUVWXYZ", {45, 31, 35, 12, 15, 1, 17, 32, 9, 13, 7, 16, 6}},
      {"0123456789", {29, 18, 19, 20, 21, 23, 22, 26, 28, 25}},
      {"`", {50}},
  };
  for (const Row& row : rows)
    for (size_t i = 0; i < row.codes.size(); i++) {
      char c = row.characters[i];
      const KeyPosition* position = keyPositionOf(row.codes[i]);
      // Stops the test before a null position is dereferenced below.
      ASSERT_TRUE(position) << c;
      // The keysym is that of the unshifted key: K (75) is looked up by code 40 and gives 107,
      // "k". Digits and the backquote pass through tolower unchanged.
      EXPECT_EQ(position->keysym, uint32_t(tolower(c))) << c;
      EXPECT_EQ(virtualKeyOf(uint32_t(c)), row.codes[i]) << c;
    }
  // Positions: evdev keycodes of K, the ISO section key (top left) and F5.
  EXPECT_EQ(keyPositionOf(40)->keycode, 45);
  // X keycodes are the kernel's key codes plus 8: K is 37 + 8 = 45, this key 41 + 8 = 49, and F5
  // 63 + 8 = 71.
  EXPECT_EQ(keyPositionOf(10)->keycode, 49);
  EXPECT_EQ(keyPositionOf(10)->keysym, 0u);  // known by its position only
  EXPECT_EQ(keyPositionOf(96)->keycode, 71);
  EXPECT_FALSE(keyPositionOf(52));  // no key has that code
  EXPECT_FALSE(virtualKeyOf(0));
}

// Each bit maps on its own and the results are joined: 768 is 256 + 512, so it gives Mod4 with
// Shift. Bits without a counterpart are dropped and do not make the conversion fail.
TEST(X11Keys, HotKeyModifiersAsXModifiers) {
  struct Row {
    uint32_t carbon;
    uint16_t x;
  } rows[] = {
      {256, XCB_MOD_MASK_4},
      {512, XCB_MOD_MASK_SHIFT},
      {2048, XCB_MOD_MASK_1},
      {4096, XCB_MOD_MASK_CONTROL},
      {768, XCB_MOD_MASK_4 | XCB_MOD_MASK_SHIFT},
      {6144, XCB_MOD_MASK_1 | XCB_MOD_MASK_CONTROL},
      {1024 | 128, 0},  // caps lock and other bits are not hot-key modifiers
  };
  for (const Row& row : rows) EXPECT_EQ(xModifiersOf(row.carbon), row.x) << row.carbon;
}

// Neither string decides alone. A jp layout gives jis even on a pc105, while gb gives iso on a
// pc105 but ansi on a pc104. With us, a pc105 is still ansi, but macintosh_iso stays iso. Two
// empty strings fall back to ansi.
TEST(X11Keys, KeyboardTypesFromTheServersDescription) {
  struct Row {
    const char* model;
    const char* layout;
    KeyboardType type;
  } rows[] = {
      {"pc105", "us", KeyboardType::ansi}, {"pc104", "us", KeyboardType::ansi}, {"pc105", "de", KeyboardType::iso},
      {"pc105", "gb,us", KeyboardType::iso}, {"pc104", "gb", KeyboardType::ansi}, {"pc102", "fr", KeyboardType::iso},
      {"jp106", "jp", KeyboardType::jis},  {"pc105", "jp", KeyboardType::jis},   {"macintosh_iso", "us", KeyboardType::iso},
      {"", "", KeyboardType::ansi},
  };
  for (const Row& row : rows) EXPECT_EQ(keyboardTypeOf(row.model, row.layout), row.type) << row.model << " " << row.layout;
}

TEST(X11Screens, CoordinateSpacesMeetAtTheFirstScreen) {
  struct Row {
    // Both spaces have their origin at a corner of `first`: windowServer at the top left with y
    // down, screen at the bottom left with y up. In the second row y is 200 - 100 = 100 from the
    // top, and 800 - (100 + 50) = 650 from the bottom. Outside `first`, coordinates may be
    // negative.
    RootRect first, window;
    Rect windowServer, screen;
  } rows[] = {
      {{0, 0, 1280, 800}, {225, 152, 150, 34}, {225, 152, 150, 34}, {225, 614, 150, 34}},
      // A primary monitor right of another one, lower down.
      {{1920, 100, 1280, 800}, {2000, 200, 100, 50}, {80, 100, 100, 50}, {80, 650, 100, 50}},
      {{1920, 100, 1280, 800}, {0, 0, 1920, 1080}, {-1920, -100, 1920, 1080}, {-1920, -180, 1920, 1080}},
  };
  for (const Row& row : rows) {
    Spaces spaces(row.first);
    EXPECT_EQ(spaces.windowServer(row.window), row.windowServer);
    EXPECT_EQ(spaces.screen(row.window), row.screen);
    EXPECT_EQ(spaces.root(row.screen), row.window);
  }
  Spaces spaces(RootRect{0, 0, 1280, 800});
  // A point has no height to subtract, so y is just 800 - 200 = 600.
  EXPECT_EQ(spaces.screenPoint(100, 200), (Point{100, 600}));
  int x = 0, y = 0;
  spaces.rootPoint({100, 600}, &x, &y);
  EXPECT_EQ(x, 100);
  EXPECT_EQ(y, 200);
}

TEST(X11DesktopEntries, EntriesNameApplicationsByIdAndWindowClass) {
  struct Row {
    const char* text;
    bool found;
    const char* name;
    // Empty when the entry has no StartupWMClass. The second row also shows that blanks around "="
    // are dropped, a trailing blank of the value is kept, and a later group's Name does not
    // replace the first.
    const char* wmClass;
  } rows[] = {
      {"[Desktop Entry]\nName=Noted\nStartupWMClass=noted\n", true, "Noted", "noted"},
      {"# comment\n[Desktop Entry]\nName = Spaced \n[Desktop Action new]\nName=Other\n", true, "Spaced ", ""},
      {"[Desktop Entry]\nName=Gone\nHidden=true\n", false, "", ""},
      {"Name=No group\n", false, "", ""},
  };
  for (const Row& row : rows) {
    auto entry = desktopEntryOf(row.text);
    ASSERT_EQ(entry.has_value(), row.found) << row.text;
    if (!entry) continue;
    EXPECT_EQ(entry->name, row.name);
    EXPECT_EQ(entry->startupWMClass, row.wmClass);
  }

  // The user's folder comes first; ids below a subfolder join with "-".
  test_support::TempFolder folder;
  folder.write("user/org.example.A.desktop", "[Desktop Entry]\nName=Mine\nStartupWMClass=Aclass\n");
  folder.write("user/org.example.Gone.desktop", "[Desktop Entry]\nName=Gone\nHidden=true\n");
  folder.write("system/org.example.A.desktop", "[Desktop Entry]\nName=System\n");
  folder.write("system/org.example.Gone.desktop", "[Desktop Entry]\nName=Shown\nStartupWMClass=Gclass\n");
  folder.write("system/kde4/tool.desktop", "[Desktop Entry]\nName=Tool\nStartupWMClass=Tclass\n");
  // The order of the folders is their precedence, and one that does not exist is passed over.
  DesktopEntries entries({folder / "user", folder / "system", folder / "missing"});
  ASSERT_TRUE(entries.byId("org.example.A"));
  EXPECT_EQ(entries.byId("org.example.A")->name, "Mine");
  EXPECT_EQ(entries.byId("org.example.A")->path, folder / "user/org.example.A.desktop");
  EXPECT_EQ(entries.byWMClass("Aclass")->id, "org.example.A");
  EXPECT_FALSE(entries.byId("org.example.Gone"));  // hidden by the user, for every folder
  // The hidden user entry also keeps the system entry of the same id from being found by its
  // window class.
  EXPECT_FALSE(entries.byWMClass("Gclass"));
  EXPECT_EQ(entries.byWMClass("Tclass")->id, "kde4-tool");
  EXPECT_FALSE(entries.byWMClass("Nothing"));
}

// Modifiers come in the fixed order Control, Alt, Shift, Super, with the key last. Punctuation and
// control characters become keysym names, a longer key such as "tab" stays as it is, and an empty
// key gives no names even with a modifier.
TEST(X11DBusMenu, KeyEquivalentsAsShortcutNames) {
  struct Row {
    std::string key;
    uint64_t mask;
    std::vector<std::string> names;
  } rows[] = {
      {"k", kMenuCommand | kMenuShift, {"Shift", "Super", "k"}},
      {",", kMenuCommand, {"Super", "comma"}},
      {" ", kMenuOption, {"Alt", "space"}},
      {"\r", 0, {"Return"}},
      {"\x1b", kMenuControl, {"Control", "Escape"}},
      {"\uF700", kMenuControl | kMenuOption | kMenuShift | kMenuCommand, {"Control", "Alt", "Shift", "Super", "Up"}},
      {"tab", 0, {"tab"}},
      {"", kMenuCommand, {}},
  };
  for (const Row& row : rows) EXPECT_EQ(shortcutOf(row.key, row.mask), row.names) << row.key;
}

TEST(X11Symbols, KnownSymbolsAndTheirImages) {
  struct Row {
    const char* name;
    bool known;
  } rows[] = {{"rectangle.grid.2x2", true}, {"gear", true},       {"gear.fill", true}, {"star.fill", true},
              {"checkmark", true},          {"checkmark.fill", false}, {"exclamationmark", true},
              {"", false},                  {"flux.capacitor", false}};
  // A known name does not make its ".fill" form known: gear has one, checkmark does not.
  for (const Row& row : rows) EXPECT_EQ(knowsSymbol(row.name), row.known) << row.name;

  Image plain{{"circle.fill", "", 16.0, 0.0}, std::nullopt, true};
  Pixmap pixmap = pixmapOf(plain, 22);
  ASSERT_EQ(pixmap.width, 22);
  ASSERT_EQ(pixmap.height, 22);
  // Four bytes a pixel, 1936 in all; checked first because `at` indexes without a bounds check.
  ASSERT_EQ(pixmap.argb.size(), 22u * 22 * 4);
  // Alpha first: the middle of the filled circle is opaque and light, a
  // corner is clear.
  auto at = [&](int x, int y, int channel) { return uint8_t(pixmap.argb[size_t((y * 22 + x) * 4 + channel)]); };
  EXPECT_EQ(at(11, 11, 0), 255);
  EXPECT_GT(at(11, 11, 1), 230);
  EXPECT_EQ(at(0, 0, 0), 0);

  Image badged{{"gear", "", 18.0, 0.4}, Symbol{"exclamationmark", "", 8.0, 0.4}, true};
  // The badge widens the image by 0.45 of its own size: 18 + 3.6 = 21.6. Without a badge the width
  // is the height asked for, not the symbol's 16.
  EXPECT_DOUBLE_EQ(imageWidth(badged, 18), 18 + 0.45 * 8);
  EXPECT_DOUBLE_EQ(imageWidth(plain, 18), 18);
  EXPECT_EQ(pngOf(badged, 16).rfind("\x89PNG", 0), 0u);
  Pixmap title = pixmapOfTitle("Ärger", 24);
  EXPECT_EQ(title.width, 24);
  size_t drawn = 0;
  // Steps from alpha byte to alpha byte, counting pixels that are more than half opaque.
  for (size_t i = 0; i < title.argb.size(); i += 4) drawn += uint8_t(title.argb[i]) > 128;
  EXPECT_GT(drawn, 20u);  // the first letter (two bytes of UTF-8) is drawn
}

}  // namespace
