// Global hot keys: the ones the bundle declares under "TarnwellHotKeys" and
// the ones the child sends at run time in a "hotkeys" message.
//
// Each owner registers its keys with the desktop's hot-key service while the
// front application admits them, and re-decides whenever the front
// application or the remote session changes. A press delivers the key's URL
// to the child (source "hotkey") or, when the front application is a remote
// desktop whose bridge routes the key to "köprü", runs the bridge's press
// command instead. Key codes and modifier masks are the platform's protocol
// values (ANSI virtual key positions, Carbon masks) and pass unchanged.
//
//   HotKeyOwner   declared keys; publishes shortcut-activation.json
//   ChildHotKeys  the child's keys; reports every key's status to the child
//
// Statuses: 0 registered, -1 not registered, -3 released for a remote
// session (child keys), -50 a declared key string that names no key, any
// other value the desktop's refusal (-9878: the combination is taken).
// Main queue only.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Json.h"
#include "base/Loop.h"
#include "launcher/core/ChildLife.h"
#include "launcher/core/MessageStream.h"
#include "launcher/core/RemoteSessions.h"
#include "platform/desktop/Desktop.h"

namespace launcher {

// One declared hot key.
struct HotKey {
  std::string key;
  std::string url;
  std::string when = "always";
  std::optional<std::string> action;
};

// 3. (`declaredHotKeys` is read at start-up with `declaredHotKeysOf`.)
inline const std::string hotKeysKey = "TarnwellHotKeys";
inline const std::string frontWhenPrefix = "front:";
inline const std::string hotKeyPlanFlag = "--hotkey-plan";

// 23. Constants.
inline const uint32_t hotKeySignature = desktop::fourCharCode("TwHK");
inline const int32_t unregisteredHotKeyStatus = -1;
inline const int32_t yieldedHotKeyStatus = -3;
inline const int32_t unsupportedHotKeyStatus = -50;
inline const std::string topLeftKeyName = "§";
inline const std::string publishedKeyPrefix = "key:";
inline const std::string publishedActionPrefix = "action:";
// 24.
inline const uint32_t childHotKeySignature = desktop::fourCharCode("TwCK");

// The kept entries of "TarnwellHotKeys" (those with a string "key" and "url"),
// in declared order.
std::vector<HotKey> declaredHotKeysOf(const base::Json& info);

// The virtual key code of the key above Tab on the left ("§"): 10 on an ISO
// keyboard, else 50.
uint32_t topLeftKeyCode(desktop::KeyboardType keyboard);

struct Chord {
  uint32_t code = 0;
  uint32_t modifiers = 0;
  bool operator==(const Chord&) const = default;
};
// Every character but the last a modifier glyph (⌘ ⇧ ⌥ ⌃), the last one a
// letter, digit, "`" or "§" (upper-cased first). No result otherwise.
std::optional<Chord> chordOf(const std::string& key, desktop::KeyboardType keyboard);

// "action:" + the URL's last path component, else its host, else the whole
// string.
std::string actionOf(const std::string& url);
// The key with "key:" in front, unless it starts with it already.
std::string publishedKey(const std::string& key);
// "always" -> true; "front:<id>" -> `front` is <id>; anything else -> false.
bool registersNow(const std::string& when, const std::optional<std::string>& front);

// One line of the plan: {"key", "register", "url", "when"}, sorted keys.
std::string planLine(const HotKey& hotKey, const std::optional<std::string>& front);

// Hands a URL to the child (the links service's delivery).
using DeliverURL = std::function<void(const std::string& url, const std::string& source)>;

// The desktop hooks an owner holds while it lives: a press of a hot key under
// `signature` goes to `fire` (false: not one of its keys), and every change
// of the front application or of the remote session to `arm`.
class HotKeyHooks {
 public:
  HotKeyHooks(desktop::Desktop& desktop, RemoteSessions& remote, uint32_t signature,
              std::function<bool(uint32_t id)> fire, std::function<void(const std::optional<std::string>& front)> arm);
  ~HotKeyHooks();
  HotKeyHooks(const HotKeyHooks&) = delete;
  HotKeyHooks& operator=(const HotKeyHooks&) = delete;

 private:
  desktop::Desktop& desktop_;
  RemoteSessions& remote_;
  int handlerToken_ = 0, activationToken_ = 0, sessionToken_ = 0;
};

class HotKeyOwner {
 public:
  // `life` tells which child may come to the front on a press.
  HotKeyOwner(desktop::Desktop& desktop, RemoteSessions& remote, const ChildLife& life, std::vector<HotKey> hotKeys,
              std::string activationFile, DeliverURL deliver);
  ~HotKeyOwner();
  HotKeyOwner(const HotKeyOwner&) = delete;
  HotKeyOwner& operator=(const HotKeyOwner&) = delete;

  void arm(const std::optional<std::string>& front);
  void registerKey(size_t index);
  void unregisterKey(size_t index);
  void publish();
  void fire(size_t index);

  const std::vector<int32_t>& statuses() const { return statuses_; }
  const std::string& activationFile() const { return activationFile_; }

 private:
  desktop::Desktop& desktop_;
  RemoteSessions& remote_;
  const ChildLife& life_;
  std::vector<HotKey> hotKeys_;
  std::vector<desktop::HotKeyHandle> references_;
  std::vector<int32_t> statuses_;
  std::string activationFile_;
  DeliverURL deliver_;
  std::unique_ptr<base::FolderWatch> configWatch_;
  HotKeyHooks hooks_;  // last: hooked once the rest is in place, unhooked first
};

class ChildHotKeys {
 public:
  struct Row {
    std::string key;
    uint32_t code = 0;
    uint32_t modifiers = 0;
    uint32_t options = 0;
    std::string url;
  };
  // The well-formed rows of a "hotkeys" message; others are dropped.
  static std::vector<Row> rowsOf(const base::Json& rows);

  // `life` is where the statuses are reported.
  ChildHotKeys(desktop::Desktop& desktop, RemoteSessions& remote, ChildLife& life, DeliverURL deliver);
  ~ChildHotKeys();
  ChildHotKeys(const ChildHotKeys&) = delete;
  ChildHotKeys& operator=(const ChildHotKeys&) = delete;

  // {"hotkeys": [objects]} (made only when `childOwnsHotKeys`).
  ChildMessageMatchers matchers();
  void take(const base::Json& rows);
  void arm(const std::optional<std::string>& front);
  void registerKey(size_t index);
  void unregisterKey(size_t index, bool yielded);
  void fire(size_t index);

  const std::vector<int32_t>& statuses() const { return statuses_; }

 private:
  desktop::Desktop& desktop_;
  RemoteSessions& remote_;
  ChildLife& life_;
  DeliverURL deliver_;
  std::vector<Row> rows_;
  std::vector<desktop::HotKeyHandle> references_;
  std::vector<int32_t> statuses_;
  HotKeyHooks hooks_;  // last: hooked once the rest is in place, unhooked first
};

// "--hotkey-plan <front>": prints the plan of the declared hot keys; exits.
[[noreturn]] void runTheHotKeyPlan(const std::vector<HotKey>& declaredHotKeys,
                                   const std::vector<std::string>& commandLine);

}  // namespace launcher
