// Global hot keys: key strings, actions, the registration decision for each
// front application and remote session, and presses, against an in-process
// headless desktop.
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/Files.h"
#include "base/Loop.h"
#include "launcher/core/RemoteSessions.h"
#include "launcher/desktop/HotKeys.h"
#include "platform/desktop/Headless.h"
#include "tests/support/JsonLines.h"
#include "tests/support/TempFolder.h"

namespace {

using base::Json;
using desktop::KeyboardType;
using namespace launcher;

// Every character before the last must be a modifier and the last one must have a key code;
// otherwise there is no chord. Masks are combined as bits, not summed, so ⌘⌘K is still 256. A key
// without modifiers is allowed and gives 0. Of these rows only § depends on the keyboard: 10 on
// ISO, 50 on ANSI and JIS.
TEST(HotKeys, ChordsOfKeyStrings) {
  struct Row {
    std::string key;
    KeyboardType keyboard;
    std::optional<Chord> chord;
  } rows[] = {
      {"⌃⌥K", KeyboardType::ansi, Chord{40, 6144}},
      {"⌘⇧K", KeyboardType::ansi, Chord{40, 768}},
      {"⌘⇧⌥⌃Z", KeyboardType::ansi, Chord{6, 256 + 512 + 2048 + 4096}},
      {"⌘k", KeyboardType::ansi, Chord{40, 256}},  // upper-cased before the lookup
      {"K", KeyboardType::ansi, Chord{40, 0}},
      {"⌘1", KeyboardType::ansi, Chord{18, 256}},
      {"⌥`", KeyboardType::ansi, Chord{50, 2048}},
      {"⌘§", KeyboardType::iso, Chord{10, 256}},
      {"⌘§", KeyboardType::ansi, Chord{50, 256}},
      {"⌘§", KeyboardType::jis, Chord{50, 256}},
      {"⌘ı", KeyboardType::ansi, Chord{34, 256}},  // dotless i upper-cases to I
      {"⌘⌘K", KeyboardType::ansi, Chord{40, 256}},
      {"⌘Space", KeyboardType::ansi, std::nullopt},  // every character but the last must be a modifier
      {"key:⌘K", KeyboardType::ansi, std::nullopt},
      {"", KeyboardType::ansi, std::nullopt},
      {"⌘", KeyboardType::ansi, std::nullopt},
      {"⌘ß", KeyboardType::ansi, std::nullopt},
      {"⌘é", KeyboardType::ansi, std::nullopt},
      {"⌘-", KeyboardType::ansi, std::nullopt},
      {"⌘\xff", KeyboardType::ansi, std::nullopt},
      {"\xe2\x8c", KeyboardType::ansi, std::nullopt},  // a cut-off ⌘
  };
  for (const Row& row : rows) EXPECT_EQ(chordOf(row.key, row.keyboard), row.chord) << row.key;
}

// Covers the pure helpers that need no desktop. actionOf takes the last path component, falls back
// to the host when the path is empty, and to the whole string when there is neither or the text is
// no URL. Path components are percent-decoded but a host is not: "hello%20world" becomes "hello
// world", while "a%20b" as a host stays.
TEST(HotKeys, ActionsKeysAndWhenClauses) {
  struct Action {
    const char* url;
    const char* action;
  } actions[] = {
      {"myapp://open/x", "action:x"},
      {"myapp://host/a/b/", "action:b"},
      {"myapp://host/x?y=1#z", "action:x"},
      {"myapp://host/hello%20world", "action:hello world"},
      {"myapp://open", "action:open"},
      {"myapp://open/", "action:open"},
      {"myapp://user@[::1]:80/", "action:::1"},
      {"file:///", "action:file:///"},
      {"myapp:", "action:myapp:"},
      {"not a url", "action:not a url"},
      {"relative/path", "action:path"},
      {"", "action:"},
      {"myapp://h/a%2Fb", "action:a/b"},  // the last component as written, then decoded
      {"myapp://a%20b/", "action:a%20b"},
      // Decoded bytes that are not UTF-8 stay encoded.
      {"myapp://h/%C0%AF", "action:%C0%AF"},
      {"myapp://h/%ED%A0%80", "action:%ED%A0%80"},
      // Not URLs (RFC 3986): the whole string.
      {"myapp://h/x#a#b", "action:myapp://h/x#a#b"},
      {"myapp://h:8x/a", "action:myapp://h:8x/a"},
      {"myapp://[::1/x", "action:myapp://[::1/x"},
      {"myapp:a[b]", "action:myapp:a[b]"},
  };
  for (const Action& row : actions) EXPECT_EQ(actionOf(row.url), row.action) << row.url;

  EXPECT_EQ(publishedKey("⌘K"), "key:⌘K");
  // The prefix is added once only, so a key that already has it passes through unchanged.
  EXPECT_EQ(publishedKey("key:⌘K"), "key:⌘K");

  // The front comparison is exact, and anything but "always" or a matching "front:" means no
  // registration, including "Always". A missing front is not the same as an empty bundle id, so
  // "front:" does not match it.
  struct When {
    const char* when;
    std::optional<std::string> front;
    bool registers;
  } whens[] = {
      {"always", std::nullopt, true},
      {"always", "com.a", true},
      {"front:com.a", "com.a", true},
      {"front:com.a", "com.b", false},
      {"front:com.a", std::nullopt, false},
      {"front:", std::nullopt, false},
      {"Always", "com.a", false},
      {"never", "com.a", false},
  };
  for (const When& row : whens) EXPECT_EQ(registersNow(row.when, row.front), row.registers) << row.when;
}

TEST(HotKeys, DeclaredEntriesAndChildRows) {
  // Key and url are required, and an entry without both as strings is dropped. "when" and "action"
  // are optional, so wrong types there only fall back to "always" and no action. Three of the six
  // entries remain.
  Json info = {{"TarnwellHotKeys",
                {{{"key", "⌘K"}, {"url", "a://x"}},
                 {{"key", "⌘L"}},                                                      // no url
                 {{"key", 3}, {"url", "a://y"}},                                      // key of the wrong type
                 "⌘M",                                                                // not an object
                 {{"key", "⌘N"}, {"url", "a://z"}, {"when", 5}, {"action", false}},  // counted as absent
                 {{"key", "⌘O"}, {"url", "a://o"}, {"when", "front:com.a"}, {"action", "open"}}}}};
  std::vector<HotKey> declared = declaredHotKeysOf(info);
  // Must stop the test on failure, since the lines below index into the list.
  ASSERT_EQ(declared.size(), 3u);
  EXPECT_EQ(declared[0].key, "⌘K");
  EXPECT_EQ(declared[0].when, "always");
  EXPECT_EQ(declared[1].key, "⌘N");
  EXPECT_EQ(declared[1].when, "always");
  EXPECT_FALSE(declared[1].action.has_value());
  EXPECT_EQ(declared[2].when, "front:com.a");
  EXPECT_EQ(declared[2].action, "open");
  // An object in place of the array counts as no declared keys.
  EXPECT_TRUE(declaredHotKeysOf({{"TarnwellHotKeys", {{"key", "⌘K"}}}}).empty());
  // The declared action is not part of the plan line.
  EXPECT_EQ(planLine(declared[2], std::string("com.a")),
            R"({"key":"⌘O","register":true,"url":"a://o","when":"front:com.a"})");

  // Numbers must be whole and fit 32 unsigned bits: 4294967295 is kept, 4294967296 and -1 are not.
  // Strings, fractions and booleans are refused rather than converted. "options" may be left out,
  // as in "a", but a null there drops the row, as in "h".
  Json rows = Json::parse(R"([
    {"key": "a", "code": 40, "modifiers": 256, "url": "u://a"},
    {"key": "b", "code": 40, "modifiers": 256, "options": 1, "url": "u://b"},
    {"key": "c", "code": 4294967295, "modifiers": 0, "url": "u://c"},
    {"key": "d", "code": 4294967296, "modifiers": 0, "url": "u://d"},
    {"key": "e", "code": -1, "modifiers": 0, "url": "u://e"},
    {"key": "f", "code": 1.5, "modifiers": 0, "url": "u://f"},
    {"key": "g", "code": "40", "modifiers": 0, "url": "u://g"},
    {"key": "h", "code": 40, "modifiers": 0, "options": null, "url": "u://h"},
    {"key": "i", "code": 40, "url": "u://i"},
    {"code": 40, "modifiers": 0, "url": "u://j"},
    {"key": "k", "code": 40, "modifiers": 0},
    {"key": "l", "code": true, "modifiers": 0, "url": "u://l"},
    "m"
  ])");
  std::vector<ChildHotKeys::Row> parsed = ChildHotKeys::rowsOf(rows);
  std::vector<std::string> kept;
  for (const auto& row : parsed) kept.push_back(row.key);
  EXPECT_EQ(kept, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(parsed[1].options, 1u);
  EXPECT_EQ(parsed[2].code, 4294967295u);
}

// A headless desktop in a scratch home: "com.example.editor" is in front,
// "com.example.other" runs, and ⌘A is taken by another program.
struct DesktopFixture {
  // Declared first because the home path comes from it and everything else works inside that
  // folder; it is therefore destroyed last.
  test_support::TempFolder scratch;
  std::string home = scratch.path();
  std::unique_ptr<desktop::HeadlessDesktop> owned;
  // Borrowed from `owned`; valid as long as the fixture.
  desktop::HeadlessDesktop* desk = nullptr;
  std::unique_ptr<RemoteSessions> remote;
  ChildLife life;  // no child: nothing comes to the front, nothing is reported
  std::vector<std::pair<std::string, std::string>> delivered;

  explicit DesktopFixture(const std::string& keyboard = "iso") {
    // The remote configuration path is relative to HOME, so this has to come before RemoteSessions
    // is built. The variable belongs to the whole process and is not restored; each fixture sets
    // it again.
    setenv("HOME", home.c_str(), 1);
    base::makeFolders(home + "/desktop");
    Json scene = {{"applications",
                   {{{"bundle", "com.example.editor"}, {"pid", 4242}},
                    {{"bundle", "com.example.other"}, {"pid", 4343}},
                    {{"bundle", "com.remote.viewer"}, {"pid", 4444}}}},
                  {"front", "com.example.editor"},
                  {"keyboard", keyboard},
                  {"takenHotKeys", {{{"code", 0}, {"modifiers", 256}}}}};
    // The scene must be on disk before the desktop is created from that folder.
    base::replaceFile(home + "/desktop/scene.json", scene.dump());
    owned = std::make_unique<desktop::HeadlessDesktop>(base::Loop::main(), 1, "app.test.hello", home + "/desktop");
    desk = owned.get();
    // No "session" list here, so the viewer takes keys by being in front, without any connection.
    remote = std::make_unique<RemoteSessions>(Json{{"TarnwellRemoteMachines",
                                                    {{"bundles", {"com.remote.viewer"}},
                                                     {"config", "remote/switch.json"},
                                                     {"key", "forward"}}}});
    remote->attach(*desk);
  }
  // The callback holds a pointer to the fixture, so owners built with it must be destroyed first.
  // Tests get this by declaring the fixture before them.
  DeliverURL deliver() {
    return [this](const std::string& url, const std::string& source) { delivered.push_back({url, source}); };
  }
  // Reads the journal afresh, so the records reach back to the fixture's start and counts include
  // all earlier steps of a test.
  std::vector<Json> journal(const std::string& op) {
    std::vector<Json> records;
    for (Json& record : test_support::readJsonLines(home + "/desktop/journal.jsonl"))
      if (record["op"] == op) records.push_back(std::move(record));
    return records;
  }
};

// One entry for each outcome while the editor is in front: registered, taken by another program,
// no valid chord, registered for this front only, and a "when" that never holds. The index is also
// the hot key id.
const std::vector<HotKey> kDeclared = {
    {"⌘⇧K", "myapp://do/x", "always", std::nullopt},
    {"⌘A", "myapp://do/taken", "always", "action:custom"},
    {"⌘Space", "myapp://do/space", "always", std::nullopt},
    {"⌃⌥§", "myapp://do/editor", "front:com.example.editor", std::nullopt},
    {"⌘J", "myapp://do/never", "sometimes", std::nullopt},
};

TEST(HotKeys, DeclaredKeysFollowTheFrontApplication) {
  DesktopFixture f;
  // The constructor arms the keys at once, so statuses and the activation file can be read right
  // after it.
  HotKeyOwner owner(*f.desk, *f.remote, f.life, kDeclared, f.home + "/activation/shortcut-activation.json",
                    f.deliver());
  // In the order of kDeclared: -9878 for the taken ⌘A, -50 for ⌘Space, which is no chord, and -1
  // for the "when" clause that does not hold.
  EXPECT_EQ(owner.statuses(), (std::vector<int32_t>{0, -9878, -50, 0, -1}));

  auto published = base::parseJsonObject(base::readFile(owner.activationFile()).value_or(""));
  ASSERT_TRUE(published.has_value());
  EXPECT_EQ((*published)["pid"], getpid());
  EXPECT_TRUE((*published)["at"].is_string());
  // The code is published even for a key that is not registered, as for ⌘J with 38. The 0 of ⌘A is
  // a real key code; a key without a chord has -1.
  EXPECT_EQ((*published)["rows"], Json::parse(R"([
    {"key": "key:⌘⇧K", "action": "action:x", "args": [], "status": 0, "code": 40},
    {"key": "key:⌘A", "action": "action:custom", "args": [], "status": -9878, "code": 0},
    {"key": "key:⌘Space", "action": "action:space", "args": [], "status": -50, "code": -1},
    {"key": "key:⌃⌥§", "action": "action:editor", "args": [], "status": 0, "code": 10},
    {"key": "key:⌘J", "action": "action:never", "args": [], "status": -1, "code": 38}
  ])"));
  // The ISO top-left key, with the Carbon masks as they are.
  auto registered = f.journal("hotkey-register");
  // Refused attempts are journaled as well, so record 1 is ⌘A. ⌘Space has no chord to register and
  // leaves no record, which puts ⌃⌥§ at record 2 although its id is 3.
  ASSERT_GE(registered.size(), 3u);
  EXPECT_EQ(registered[0]["code"], 40);
  EXPECT_EQ(registered[0]["modifiers"], 768);
  EXPECT_EQ(registered[0]["signature"], "TwHK");
  EXPECT_EQ(registered[0]["id"], 0);
  EXPECT_EQ(registered[2]["code"], 10);
  EXPECT_EQ(registered[2]["modifiers"], 6144);
  EXPECT_EQ(registered[2]["id"], 3);

  // Another application in front releases the front-only key; the editor
  // again registers it; a refused key is tried again on every arming.
  ASSERT_TRUE(f.desk->activate(std::string("com.example.other")));
  // The desktop runs in this process and tells the owner during activate(), so the new statuses
  // are there when it returns.
  EXPECT_EQ(owner.statuses(), (std::vector<int32_t>{0, -9878, -50, -1, -1}));
  ASSERT_TRUE(f.desk->activate(std::string("com.example.editor")));
  EXPECT_EQ(owner.statuses(), (std::vector<int32_t>{0, -9878, -50, 0, -1}));
  // Only the editor key was released; keys that stay valid are left registered across a front
  // change.
  EXPECT_EQ(f.journal("hotkey-unregister").size(), 1u);
  size_t attemptsOnTakenKey = 0;
  for (const Json& record : f.journal("hotkey-register"))
    if (record["id"] == 1) attemptsOnTakenKey++;
  // One attempt at construction and one for each of the two activations.
  EXPECT_EQ(attemptsOnTakenKey, 3u);
  f.desk->updateScene({{"takenHotKeys", Json::array()}});
  // Freeing the combination changes no front application, so the test arms by hand to have the key
  // tried again.
  owner.arm(std::string("com.example.editor"));
  EXPECT_EQ(owner.statuses()[1], 0);

  // A press delivers the URL; the id of a key that is not ours is left to others.
  EXPECT_EQ(f.desk->pressHotKey(40, 768), desktop::kNoError);
  EXPECT_EQ(f.delivered, (std::vector<std::pair<std::string, std::string>>{{"myapp://do/x", "hotkey"}}));
  // Id 0 exists among the declared keys, but under the other signature, so the owner must not
  // answer this press.
  EXPECT_EQ(f.desk->pressHotKey(desktop::HotKeyID{childHotKeySignature, 0}), std::nullopt);
}

// Follows one ChildHotKeys through three lists of rows. take() registers the new list and drops
// the old one, and statuses() has one value per row of the current list.
TEST(HotKeys, ChildKeysReportAndRelease) {
  DesktopFixture f;
  ChildHotKeys keys(*f.desk, *f.remote, f.life, f.deliver());
  keys.take(Json::parse(R"([
    {"key": "search", "code": 40, "modifiers": 768, "options": 2, "url": "child://search"},
    {"key": "taken", "code": 0, "modifiers": 256, "url": "child://taken"}
  ])"));
  EXPECT_EQ(keys.statuses(), (std::vector<int32_t>{0, -9878}));
  auto registered = f.journal("hotkey-register");
  ASSERT_EQ(registered.size(), 2u);
  EXPECT_EQ(registered[0]["signature"], "TwCK");
  EXPECT_EQ(registered[0]["options"], 2);
  EXPECT_EQ(f.desk->pressHotKey(40, 768), desktop::kNoError);
  EXPECT_EQ(f.delivered, (std::vector<std::pair<std::string, std::string>>{{"child://search", "hotkey"}}));

  // New rows replace the old ones; an empty list releases everything.
  keys.take(Json::parse(R"([{"key": "other", "code": 1, "modifiers": 4096, "url": "child://other"}])"));
  EXPECT_EQ(keys.statuses(), (std::vector<int32_t>{0}));
  // No handler is left for the old combination, which shows as an absent result rather than an
  // error status.
  EXPECT_EQ(f.desk->pressHotKey(40, 768), std::nullopt);
  keys.take(Json::array());
  EXPECT_TRUE(keys.statuses().empty());
  EXPECT_EQ(f.desk->pressHotKey(1, 4096), std::nullopt);
  // "search" and "other" were released. "taken" never got registered, so there was nothing to
  // release for it.
  EXPECT_EQ(f.journal("hotkey-unregister").size(), 2u);
}

// Runs the main queue until `done` holds or `seconds` pass.
bool runUntil(const std::function<bool()>& done, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  // The empty timer wakes the loop every 10 ms. Without it a blocking runOnce could wait past the
  // deadline when nothing else happens.
  auto tick = std::make_unique<base::Timer>(base::Loop::main(), 0.01, 0.01, [] {});
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    base::Loop::main().runOnce(true);
  }
  return true;
}

// Declared and child keys share one desktop and one RemoteSessions, and both must obey the same
// routes. The test goes through yielding to the viewer, bridged and local presses, and the return
// of all keys once forwarding is switched off.
TEST(HotKeys, TheRemoteBridge) {
  DesktopFixture f;
  std::string recorder = f.home + "/record.sh";
  std::string record = f.home + "/pressed";
  // The rename at the end makes the record appear complete, so waiting for the file to exist is
  // enough.
  base::replaceFile(recorder, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record + ".part' && mv '" + record + ".part' '" +
                                  record + "'\n");
  // The press command starts this script directly, so it needs the executable bit.
  chmod(recorder.c_str(), 0755);
  base::replaceFile(f.home + "/remote/switch.json", R"({"forward": "1"})");
  // Routes use the bare key string, without "key:". The {key} placeholder is replaced only when it
  // is a whole argument, so "{key}x" must come through unchanged.
  base::replaceFile(f.home + "/remote/remote-bridge.json",
                    Json{{"routes", {{"⌃⌥K", "köprü"}, {"⌘J", "burada"}, {"search", "köprü"}}},
                         {"press", {recorder, "--key", "{key}", "{key}x"}}}
                        .dump());
  std::vector<HotKey> declared = {{"⌃⌥K", "myapp://do/bridged", "always", std::nullopt},
                                  {"⌘J", "myapp://do/local", "always", std::nullopt},
                                  {"⌘L", "myapp://do/unrouted", "always", std::nullopt}};
  HotKeyOwner owner(*f.desk, *f.remote, f.life, declared, f.home + "/shortcut-activation.json", f.deliver());
  ChildHotKeys keys(*f.desk, *f.remote, f.life, f.deliver());
  keys.take(Json::parse(R"([
    {"key": "search", "code": 1, "modifiers": 256, "url": "child://search"},
    {"key": "unrouted", "code": 2, "modifiers": 256, "url": "child://unrouted"}
  ])"));
  EXPECT_EQ(owner.statuses(), (std::vector<int32_t>{0, 0, 0}));
  EXPECT_EQ(keys.statuses(), (std::vector<int32_t>{0, 0}));

  // The remote viewer in front with forwarding on: routed keys stay, the
  // others are released so the keystroke reaches the viewer.
  ASSERT_TRUE(f.desk->activate(std::string("com.remote.viewer")));
  // The same decision shows differently in the two classes: a yielded declared key has -1, a
  // yielded child key -3.
  EXPECT_EQ(owner.statuses(), (std::vector<int32_t>{0, 0, -1}));
  EXPECT_EQ(keys.statuses(), (std::vector<int32_t>{0, -3}));

  EXPECT_EQ(f.desk->pressHotKey(40, 6144), desktop::kNoError);
  // The press command runs as its own process, so its record turns up some time after pressHotKey
  // returns.
  ASSERT_TRUE(runUntil([&] { return base::fileExists(record); }, 10));
  EXPECT_EQ(base::readFile(record), "--key\nkey:⌃⌥K\n{key}x\n");
  EXPECT_TRUE(f.delivered.empty()) << "a bridged press delivers nothing";
  // Without this the next wait would succeed at once on the old record.
  std::filesystem::remove(record);
  EXPECT_EQ(f.desk->pressHotKey(1, 256), desktop::kNoError);
  ASSERT_TRUE(runUntil([&] { return base::fileExists(record); }, 10));
  EXPECT_EQ(base::readFile(record), "--key\nkey:search\n{key}x\n");
  EXPECT_EQ(f.desk->pressHotKey(38, 256), desktop::kNoError);  // "burada": handled here
  EXPECT_EQ(f.delivered, (std::vector<std::pair<std::string, std::string>>{{"myapp://do/local", "hotkey"}}));

  // Forwarding off: the switch file's folder is watched, everything comes back.
  base::replaceFile(f.home + "/remote/switch.json", R"({"forward": "0"})");
  // No front change and no arm() call here: the owner reacts to the switch file alone, once the
  // loop has run.
  EXPECT_TRUE(runUntil([&] { return owner.statuses()[2] == 0; }, 5));
  // The viewer is still passed as the front application, so the keys come back only because
  // forwarding is off.
  keys.arm(std::string("com.remote.viewer"));
  EXPECT_EQ(keys.statuses(), (std::vector<int32_t>{0, 0}));
}

// A press command that does not exist is reported on standard error, with its path and the
// system's reason. The press itself still counts as handled, and the URL is not delivered here as
// a substitute.
TEST(HotKeys, ARemotePressThatCannotStart) {
  DesktopFixture f;
  base::replaceFile(f.home + "/remote/switch.json", R"({"forward": "1"})");
  base::replaceFile(f.home + "/remote/remote-bridge.json",
                    R"({"routes": {"⌃⌥K": "köprü"}, "press": ["/nonexistent/press", "{key}"]})");
  // The viewer is in front before the owner exists, so the very first arming already happens under
  // forwarding. The key is registered all the same because it is routed.
  ASSERT_TRUE(f.desk->activate(std::string("com.remote.viewer")));
  HotKeyOwner owner(*f.desk, *f.remote, f.life, {{"⌃⌥K", "myapp://do/x", "always", std::nullopt}},
                    f.home + "/a.json", f.deliver());
  // Capturing starts after the owner is built, so only what the press writes is compared.
  testing::internal::CaptureStderr();
  EXPECT_EQ(f.desk->pressHotKey(40, 6144), desktop::kNoError);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "remote press failed: /nonexistent/press: no such file or directory\n");
  EXPECT_TRUE(f.delivered.empty());
}

}  // namespace
