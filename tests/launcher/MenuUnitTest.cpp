// The menu owner's pure pieces: key strings, the native menu the rows give,
// the published document; and the host socket's answers.
#include <cstdlib>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/Files.h"
#include "base/Loop.h"
#include "launcher/app/HostSocket.h"
#include "launcher/core/URLComponents.h"
#include "launcher/desktop/MenuKeys.h"
#include "launcher/desktop/MenuOwner.h"
#include "platform/desktop/Headless.h"
#include "tests/support/TempFolder.h"

namespace {

using base::Json;
using namespace launcher;

// Modifier glyphs may stand in any order and a repeated one counts once, so "⌘⌘x" equals "⌘x". A
// leading "key:" is dropped, and the key itself is lower-cased beyond ASCII too, as "⌘Ä" giving
// "ä" shows. What is left after the modifiers must name a key: "⌘⇧", "key:" and "⌘none" all give
// no key.
TEST(MenuKeys, KeyStrings) {
  struct Row {
    const char* key;
    // nullopt means the row gets no shortcut, which differs from a key with mask 0, such as "↩", a
    // shortcut without modifiers.
    std::optional<MenuKey> expected;
  } rows[] = {
      {"⌘⇧K", MenuKey{"k", desktop::kMenuCommand | desktop::kMenuShift}},
      {"key:⌥Space", MenuKey{" ", desktop::kMenuOption}},
      {"↩", MenuKey{"\r", 0}},
      {"⌘,", MenuKey{",", desktop::kMenuCommand}},
      {"⌃⌥⌘⇧→", MenuKey{"\xef\x9c\x83", 0x1E0000}},
      {"⎋", MenuKey{"\x1b", 0}},
      {"Tab", MenuKey{"tab", 0}},  // not a glyph name: the text itself
      {"⌘Ä", MenuKey{"ä", desktop::kMenuCommand}},
      {"⌘⌘x", MenuKey{"x", desktop::kMenuCommand}},
      {"none", std::nullopt},
      {"⌘none", std::nullopt},
      {"", std::nullopt},
      {"key:", std::nullopt},
      {"⌘⇧", std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(menuKeyOf(row.key), row.expected) << row.key;
}

// The menu owner's surroundings: a headless desktop, an identity, a
// per-user folder in a temporary home, and no child.
class MenuOwnerTest : public ::testing::Test {
 protected:
  // The fields of fixed are filled before the desktop and the owner are built from them. HOME is
  // changed for the whole process and is not put back, so each test of this fixture sets it again
  // to its own folder.
  void SetUp() override {
    home_ = scratch_.path();
    setenv("HOME", home_.c_str(), 1);
    fixed.identity = "app.test.menu";
    fixed.menuDirectory = home_ + "/Library/Application Support/app.test.menu";
    fixed.menuFile = fixed.menuDirectory + "/menu.json";
    fixed.menuSocketPath = fixed.menuDirectory + "/menu.sock";
    fixed.schemes = {"hello"};
    // With hosted false, drawing writes no file, so the tests can tell when publish() or a refresh
    // request writes it.
    fixed.hosted = false;
    fixed.drawsTheChildsMenu = true;
    application = std::make_unique<desktop::HeadlessDesktop>(base::Loop::main(), getpid(), fixed.identity, "");
    menuOwner = std::make_unique<MenuOwner>(*application, fixed, life);
  }
  // Members are destroyed in reverse order, so the owner goes first, then the desktop it was
  // given, and the folder that holds its files goes last.
  test_support::TempFolder scratch_;
  std::string home_;
  Fixed fixed;
  ChildLife life;
  std::unique_ptr<desktop::HeadlessDesktop> application;
  std::unique_ptr<MenuOwner> menuOwner;
};

TEST_F(MenuOwnerTest, DrawnMenuFollowsTheRows) {
  // A row joins a submenu only if that submenu row came earlier: "early" names "more" too soon and
  // stays at the top level. Only a real true enables a row, so "yes" on "c" leaves it disabled,
  // and an element that is not an object is skipped.
  Json rows = {
      {{"kind", "header"}, {"title", "Hello"}, {"hidden", true}},
      {{"id", "early"}, {"title", "Early"}, {"parent", "more"}, {"enabled", true}},  // before its parent
      {{"id", "a"}, {"title", "A"}, {"enabled", true}, {"key", "⌘⇧K"}, {"symbol", "star"}, {"row", "row-a"}},
      {{"kind", "separator"}},
      {{"id", "more"}, {"title", "More"}, {"submenu", true}, {"enabled", true}},
      {{"id", "b"}, {"title", "B"}, {"parent", "more"}},
      {{"id", "more"}, {"title", "More again"}, {"submenu", true}},  // replaces "more" for later children
      {{"id", "c"}, {"title", "C"}, {"parent", "more"}, {"enabled", "yes"}},
      {{"title", "No id"}, {"enabled", true}},
      "not a row",
  };
  desktop::Menu menu = MenuOwner::menuOf(rows, *application);
  // The drawn list is flat: the children of a submenu follow their parent directly. The six
  // top-level items below therefore give eight entries, with "b" and "c" in between.
  Json drawn = MenuOwner::drawn(menu);
  EXPECT_EQ(drawn, Json::parse(R"([
    {"id": "early", "title": "Early", "enabled": true},
    {"id": "a", "title": "A", "enabled": true},
    {"id": "separator", "title": null},
    {"id": "more", "title": "More", "enabled": true},
    {"id": "b", "title": "B", "enabled": false},
    {"id": "more", "title": "More again", "enabled": false},
    {"id": "c", "title": "C", "enabled": false},
    {"id": null, "title": "No id", "enabled": true}
  ])"));
  // The header row leaves no item, so "early" is item 0 and "a" is item 1.
  const desktop::MenuItem& a = menu.items[1];
  // The "row" member becomes the identifier, while the id travels separately as the represented
  // value, which is what a pick reports.
  EXPECT_EQ(a.identifier, "row-a");
  EXPECT_EQ(a.representedValue, "a");
  EXPECT_TRUE(a.pickable);
  EXPECT_EQ(a.keyEquivalent, "k");
  EXPECT_EQ(a.modifierMask, desktop::kMenuCommand | desktop::kMenuShift);
  ASSERT_TRUE(a.image);
  EXPECT_EQ(a.image->symbol.name, "star");
  EXPECT_EQ(a.image->symbol.pointSize, 13);
  EXPECT_TRUE(a.image->isTemplate);
  const desktop::MenuItem& more = menu.items[3];
  EXPECT_TRUE(more.hasSubmenu);
  EXPECT_FALSE(more.pickable);  // enabled, but a submenu has no action
  EXPECT_EQ(more.submenuTitle, "More");
  ASSERT_EQ(more.submenu.size(), 1u);
  // The top level holds early, a, the separator, both "more" rows and the row without an id. The
  // check also guards the indexes 4 and 5 used next.
  ASSERT_EQ(menu.items.size(), 6u);
  EXPECT_EQ(menu.items[4].title, "More again");
  // A parent name means the latest submenu row with that id: "b" came before the second "more" and
  // stays in the first one, "c" came after it.
  ASSERT_EQ(menu.items[4].submenu.size(), 1u);
  EXPECT_EQ(menu.items[4].submenu[0].title, "C");
  EXPECT_FALSE(menu.items[5].representedValue);  // no id: nothing to report
  EXPECT_EQ(menu.items[5].identifier, "");
}

TEST_F(MenuOwnerTest, DeeplyNestedSubmenusStayBounded) {
  Json rows = Json::array();
  // Each row names the one before it as parent, so taken literally the rows would nest 5000 levels
  // deep.
  for (int i = 0; i < 5000; i++) {
    Json row = {{"id", "s" + std::to_string(i)}, {"title", "S"}, {"submenu", true}};
    if (i > 0) row["parent"] = "s" + std::to_string(i - 1);
    rows.push_back(row);
  }
  desktop::Menu menu = MenuOwner::menuOf(rows, *application);
  EXPECT_EQ(MenuOwner::drawn(menu).size(), 5000u);  // every row is drawn; the deepest ones at the top level
  menuOwner->draw(rows);
  Json published = menuOwner->published();
  size_t depth = 0;
  // Every level here has a single chain to follow, so the walk takes the first element's submenu
  // until it meets an empty one. The top level already counts as depth 1.
  for (const Json* level = &published; !level->empty(); level = &(*level)[0]["submenu"]) depth++;
  // This is an upper limit and not the exact depth, so the nesting limit may change a little
  // without breaking the test.
  EXPECT_LE(depth, 70u);
}

// Published rows differ from drawn ones. In the first case the header and the host.x row are left
// out, the separator before "a" goes because it leads, the double one becomes single, and the one
// after "b" goes because nothing follows it any more. A child is placed by its parent's id even
// when it is listed first, and "enabled" is written even when the row lacks it.
TEST_F(MenuOwnerTest, PublishedDocument) {
  struct Case {
    const char* name;
    // Members of the wrong type are not carried: a numeric title becomes "", and a numeric symbol
    // or a "checked" of "yes" disappears. "hidden" and "parent" are not published at all, and
    // hidden does not remove the row.
    Json rows;
    Json expected;
  } cases[] = {
      {"the publishing example",
       Json::parse(R"([{"kind":"header","title":"H"},{"kind":"separator"},{"id":"a","title":"A","enabled":true},
                      {"kind":"separator"},{"kind":"separator"},{"id":"b","title":"B"},{"kind":"separator"},
                      {"id":"host.x","title":"Host"}])"),
       Json::parse(R"([{"id":"a","title":"A","enabled":true},{"separator":true},{"id":"b","title":"B","enabled":false}])")},
      {"footer rows and their children",
       Json::parse(R"([{"id":"x","title":"X"},{"id":"set","title":"Settings","kind":"setup","submenu":true},
                      {"id":"in","title":"In","parent":"set"},{"id":"f","section":"footer"},
                      {"kind":"setup","title":"no id"},{"id":"y","title":"Y"}])"),
       Json::parse(R"([{"id":"x","title":"X","enabled":false},{"id":"y","title":"Y","enabled":false}])")},
      {"members carried as they are",
       Json::parse(R"([{"id":"a","title":"A","symbol":"star","key":"⌘K","row":"r","checked":false,"enabled":true,
                        "hidden":true,"parent":7},
                      {"id":"m","title":"M","submenu":true},{"id":"c","parent":"m","checked":true},
                      {"id":"e","title":"E","submenu":true},{"title":1,"symbol":2,"checked":"yes"}])"),
       Json::parse(R"([{"id":"a","title":"A","symbol":"star","key":"⌘K","row":"r","checked":false,"enabled":true},
                      {"id":"m","title":"M","enabled":false,"submenu":[{"id":"c","title":"","enabled":false,"checked":true}]},
                      {"id":"e","title":"E","enabled":false,"submenu":[]},{"id":"","title":"","enabled":false}])")},
      {"a child listed before its submenu row is published inside it",
       Json::parse(R"([{"id":"k","title":"K","parent":"m"},{"id":"m","title":"M","submenu":true}])"),
       Json::parse(R"([{"id":"m","title":"M","enabled":false,"submenu":[{"id":"k","title":"K","enabled":false}]}])")},
      {"stray separators per level (a non-string parent counts as none)",
       Json::parse(R"([{"kind":"separator","parent":"m"},{"id":"m","title":"M","submenu":true},
                      {"kind":"separator"},{"id":"i","parent":"m"},{"kind":"separator","parent":"m"},
                      {"kind":"separator","parent":3}])"),
       Json::parse(R"([{"id":"m","title":"M","enabled":false,"submenu":[{"id":"i","title":"","enabled":false}]}])")},
      {"submenus that name each other are published once along a path",
       Json::parse(R"([{"id":"p","title":"P","submenu":true,"parent":"q"},{"id":"q","title":"Q","submenu":true,"parent":"p"},
                      {"id":"top","title":"T","submenu":true},{"id":"p","title":"P2","submenu":true,"parent":"top"},
                      {"id":"","title":"Empty","submenu":true}])"),
       Json::parse(R"([{"id":"top","title":"T","enabled":false,"submenu":[
                         {"id":"p","title":"P2","enabled":false,"submenu":[
                           {"id":"q","title":"Q","enabled":false,"submenu":[
                             {"id":"p","title":"P","enabled":false,"submenu":[]}]}]}]},
                       {"id":"","title":"Empty","enabled":false,"submenu":[]}])")},
  };
  // One owner serves all the cases, so each draw must fully replace the rows of the case before
  // it.
  for (const Case& c : cases) {
    menuOwner->draw(c.rows);
    EXPECT_EQ(menuOwner->published(), c.expected) << c.name << "\n" << menuOwner->published().dump();
  }
  EXPECT_FALSE(base::fileExists(fixed.menuFile));  // not hosted: nothing is written by drawing
  EXPECT_TRUE(menuOwner->publish());
  // The file holds the rows drawn last, hence the comparison with the last case.
  EXPECT_EQ(base::parseJson(*base::readFile(fixed.menuFile)), cases[std::size(cases) - 1].expected);
}

// Where an id occurs twice, the first row that is not a separator gives the title. This is the
// opposite of submenu parents in menuOf, where the latest row wins.
TEST_F(MenuOwnerTest, TitlesForTheHost) {
  menuOwner->draw(Json::parse(R"([{"id":"s","kind":"separator","title":"Sep"},{"id":"s","title":"Second"},
                                  {"id":"n","title":5},{"id":"a","title":"A"},{"id":"a","title":"A2"}])"));
  EXPECT_EQ(menuOwner->titleOf("s"), "Second");  // separators are not rows to invoke
  // A title that is not a string gives no title, the same answer as for an unknown id.
  EXPECT_EQ(menuOwner->titleOf("n"), std::nullopt);
  EXPECT_EQ(menuOwner->titleOf("a"), "A");
  EXPECT_EQ(menuOwner->titleOf("missing"), std::nullopt);
}

TEST_F(MenuOwnerTest, HostAnswers) {
  std::vector<std::string> arrived;
  // The tests call answer() with one line at a time, so no socket connection is needed, and the
  // callback records each delivered URL.
  HostSocket host(fixed, life, *menuOwner, [&](const std::string& url) { arrived.push_back(url); });
  // "hello:" takes 6 characters, so the whole text is exactly 32768 long, the longest that is
  // accepted. The row with one more "a" is refused.
  std::string url32768 = "hello:" + std::string(32768 - 6, 'a');
  struct Row {
    std::string line;
    // The members are tried in the order refresh, url, invoke, and one of the wrong kind is passed
    // over: refresh must be true itself, so 1 falls through to the url, and a url of 5 falls
    // through to invoke.
    Json reply;
  } beforeDrawing[] = {
      {R"({"refresh":true})", {{"refreshed", false}}},
      {"", {{"error", "not-json"}}},
      {"[1]", {{"error", "not-json"}}},
      {"\"refresh\"", {{"error", "not-json"}}},
      {"{\"url\":\"hello:\xff\"}", {{"error", "not-json"}}},
      {R"({"refresh":false,"url":"HeLLo://x"})", {{"delivered", "HeLLo://x"}, {"shell", nullptr}}},
      {R"({"refresh":1,"url":"other:x"})", {{"error", "url-scheme-not-mine"}, {"url", "other:x"}}},
      {R"({"url":"hello:x y"})", {{"error", "url-scheme-not-mine"}, {"url", "hello:x y"}}},
      {R"({"url":"hello"})", {{"error", "url-scheme-not-mine"}, {"url", "hello"}}},
      {R"({"url":")" + url32768 + R"("})", {{"delivered", url32768}, {"shell", nullptr}}},
      {R"({"url":")" + url32768 + R"(a"})", {{"error", "url-scheme-not-mine"}, {"url", url32768 + "a"}}},
      {R"({"url":5,"invoke":"a","title":"A"})", {{"error", "invoke-row-changed"}, {"id", "a"}, {"title", nullptr}}},
      {R"({"invoke":7})", {{"error", "unknown-request"}}},
      {R"({})", {{"error", "unknown-request"}}},
  };
  for (const Row& row : beforeDrawing) EXPECT_EQ(host.answer(row.line), row.reply) << row.line;
  // Refused URLs never reach the callback, and the accepted ones arrive as they were sent: the
  // scheme is compared without regard to case but "HeLLo" is not rewritten.
  EXPECT_EQ(arrived, (std::vector<std::string>{"HeLLo://x", url32768}));
  EXPECT_FALSE(base::fileExists(fixed.menuFile));

  menuOwner->draw(Json::parse(R"([{"id":"a","title":"A","enabled":true}])"));
  // An invoke must repeat the title the row has now, so that a row which changed meanwhile is not
  // picked by mistake. A missing title counts as changed, and only a matching one gets as far as
  // looking for the child.
  Row afterDrawing[] = {
      {R"({"refresh":true})", {{"refreshed", true}}},
      {R"({"invoke":"a"})", {{"error", "invoke-row-changed"}, {"id", "a"}, {"title", "A"}}},
      {R"({"invoke":"a","title":"B"})", {{"error", "invoke-row-changed"}, {"id", "a"}, {"title", "A"}}},
      {R"({"invoke":"a","title":"A"})", {{"error", "shell-not-listening"}, {"id", "a"}}},  // no child here
  };
  for (const Row& row : afterDrawing) EXPECT_EQ(host.answer(row.line), row.reply) << row.line;
  // The refresh wrote the document although hosted is false. Before the first draw the same
  // request wrote nothing.
  EXPECT_TRUE(base::fileExists(fixed.menuFile));
}

TEST(URLComponents, SchemesOfURLText) {
  struct Row {
    const char* text;
    std::optional<std::string> scheme;
  } rows[] = {
      {"hello://x/y?z=1#f", "hello"},
      {"HeLLo:x", "hello"},
      {"a+b-c.d:rest", "a+b-c.d"},
      {"hello:%41", "hello"},
      {"hello:%4", std::nullopt},
      {"hello:x y", std::nullopt},
      {"hello:a#b#c", std::nullopt},
      {"hello:ü", std::nullopt},
      {"1a:x", std::nullopt},
      {"relative/path", std::nullopt},
      {"", std::nullopt},
      {"hello://[::1]:80/p", "hello"},
      {"hello://host:8x/", std::nullopt},
  };
  // Text that does not parse and text without a scheme both give nullopt, so a caller cannot tell
  // them apart.
  for (const Row& row : rows) EXPECT_EQ(lowerCasedSchemeOf(row.text), row.scheme) << row.text;
  auto url = parseURLComponents("tw://user@host.example:99/a%20b/c?q=1#frag");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->host, "host.example");
  EXPECT_EQ(url->path, "/a b/c");
  // The path is kept in two forms, decoded and as written, since "%20" cannot be recovered from
  // the decoded one.
  EXPECT_EQ(url->percentEncodedPath, "/a%20b/c");
  EXPECT_EQ(url->percentEncodedHost, "host.example");
  // An IPv6 host keeps its brackets, and after the closing one "x" is refused where a port or path
  // could follow.
  EXPECT_EQ(parseURLComponents("tw://[::1]:8/")->host, "[::1]");
  EXPECT_FALSE(parseURLComponents("tw://[::1]x/"));
  EXPECT_EQ(url->query, "q=1");
  EXPECT_EQ(url->fragment, "frag");
}

}  // namespace
