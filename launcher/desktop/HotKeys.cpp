/*
 * Keeps two sets of system-wide hot keys: those declared in the application's info (HotKeyOwner)
 * and those the child sends (ChildHotKeys). Both re-arm through HotKeyHooks when another
 * application activates or the remote session changes, and arming registers or releases keys
 * according to the front application and the remote's routes. A registration's id is the key's
 * index in its vector, which is how a press finds its way back to fire(). From there the press
 * goes to the remote bridge or its URL is delivered. HotKeyOwner publishes its state in a file,
 * ChildHotKeys reports it to the child.
 */
#include "launcher/desktop/HotKeys.h"

#include <unistd.h>

#include "base/Clock.h"
#include "base/Files.h"
#include "base/Text.h"
#include "launcher/core/Leave.h"
#include "launcher/core/URLComponents.h"

namespace launcher {

namespace {

// chordOf() compares one code point at a time, so an entry here must be a single code point to be
// found.
const std::vector<std::pair<std::string, uint32_t>> hotKeyModifiers = {
    {"⌘", desktop::kHotKeyCommand},
    {"⇧", desktop::kHotKeyShift},
    {"⌥", desktop::kHotKeyOption},
    {"⌃", desktop::kHotKeyControl},
};

// The ANSI key positions of the keys a declared hot key may name.
const std::map<std::string, uint32_t> hotKeyCodes = {
    {"A", 0},  {"B", 11}, {"C", 8},  {"D", 2},  {"E", 14}, {"F", 3},  {"G", 5},  {"H", 4},  {"I", 34},
    {"J", 38}, {"K", 40}, {"L", 37}, {"M", 46}, {"N", 45}, {"O", 31}, {"P", 35}, {"Q", 12}, {"R", 15},
    {"S", 1},  {"T", 17}, {"U", 32}, {"V", 9},  {"W", 13}, {"X", 7},  {"Y", 16}, {"Z", 6},  {"0", 29},
    {"1", 18}, {"2", 19}, {"3", 20}, {"4", 21}, {"5", 23}, {"6", 22}, {"7", 26}, {"8", 28}, {"9", 25},
    {"`", 50},
};

const std::string kBridgeRoute = "köprü";  // press the key on the remote machine
const std::string kLocalRoute = "burada";  // keep the key here

// Splits UTF-8 text into its characters (code points); absent when the text
// is not well-formed UTF-8.
std::optional<std::vector<std::string>> charactersOf(const std::string& text) {
  std::vector<std::string> characters;
  for (size_t i = 0; i < text.size();) {
    base::Utf8Step step = base::decodeUtf8At(text, i);
    if (!step.wellFormed) return std::nullopt;
    characters.push_back(text.substr(i, step.length));
    i += step.length;
  }
  return characters;
}

// The upper case of one character, as far as it can land on a key of the
// table: ASCII letters, and the two letters whose capitals are ASCII (dotless
// ı and long ſ).
std::string upperCased(const std::string& character) {
  if (character == "ı") return "I";
  if (character == "ſ") return "S";
  return base::asciiUppercased(character);
}

// The last component of a URL's percent-encoded path, decoded when that gives
// UTF-8 text: "/a/b/" -> "b", "/" -> "/", "" -> "".
std::string lastPathComponent(std::string_view path) {
  if (path.empty()) return "";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is taken.
  std::string_view last = path.substr(path.rfind('/') + 1);
  std::string decoded = base::percentDecoded(last);
  // "%C3%A9" becomes "é", while "%FF" does not decode to UTF-8 and stays as written.
  return base::isValidUtf8(decoded) ? decoded : std::string(last);
}

std::optional<std::string> frontOf(desktop::Desktop& desktop) {
  auto front = desktop.frontApplication();
  if (!front || front->bundleIdentifier.empty()) return std::nullopt;
  return front->bundleIdentifier;
}

std::optional<std::string> identifierOf(const std::optional<desktop::Application>& application) {
  if (!application || application->bundleIdentifier.empty()) return std::nullopt;
  return application->bundleIdentifier;
}

// The decision for one key once the when-clause admitted it: register unless
// the keyboard is yielded to a remote session that does not route the key.
bool registersWithTheRemote(const RemoteSessions& remote, const std::string& key,
                            const std::optional<std::string>& front) {
  // Not yielded: the keyboard is local and no route is needed. When yielded, a key without a route
  // compares unequal to both names and is not registered.
  if (!remote.yieldsToTheRemote(front)) return true;
  auto route = remote.remoteRouteOf(key, front);
  return route == kBridgeRoute || route == kLocalRoute;
}

// Bridged presses: when the remote bridge routes `key` across, runs its
// press command and answers true.
bool pressedRemotely(RemoteSessions& remote, const std::string& key, const std::optional<std::string>& front) {
  // False tells the caller to handle the press itself, which includes a key routed to the bridge
  // while no bridge is configured.
  if (remote.remoteRouteOf(key, front) != kBridgeRoute) return false;
  auto bridge = remote.remoteBridge();
  if (!bridge) return false;
  remote.pressRemotely(bridge->press, publishedKey(key));
  return true;
}

}  // namespace

std::vector<HotKey> declaredHotKeysOf(const base::Json& info) {
  std::vector<HotKey> hotKeys;
  const base::Json* entries = base::arrayMember(info, hotKeysKey);
  if (!entries) return hotKeys;
  for (const base::Json& entry : *entries) {
    auto key = base::stringMember(entry, "key");
    auto url = base::stringMember(entry, "url");
    // An entry without a key or URL is dropped alone; the others keep their order. That order
    // fixes the indexes later used as registration ids.
    if (!key || !url) continue;
    HotKey hotKey;
    hotKey.key = *key;
    hotKey.url = *url;
    hotKey.when = base::stringMember(entry, "when").value_or("always");
    hotKey.action = base::stringMember(entry, "action");
    hotKeys.push_back(std::move(hotKey));
  }
  return hotKeys;
}

uint32_t topLeftKeyCode(desktop::KeyboardType keyboard) { return keyboard == desktop::KeyboardType::iso ? 10 : 50; }

std::optional<Chord> chordOf(const std::string& key, desktop::KeyboardType keyboard) {
  // "⌘⇧k" splits into three characters: the first two set the command and shift bits, and "k" is
  // upper-cased to "K", code 40. Modifiers may come in any order, and a repeated one changes
  // nothing. A modifier in last place, as in "⌘" alone, is looked up as a key and fails.
  auto characters = charactersOf(key);
  if (!characters || characters->empty()) return std::nullopt;
  Chord chord;
  for (size_t i = 0; i + 1 < characters->size(); i++) {
    bool found = false;
    for (const auto& [glyph, mask] : hotKeyModifiers)
      if ((*characters)[i] == glyph) {
        chord.modifiers |= mask;
        found = true;
      }
    if (!found) return std::nullopt;
  }
  std::string last = upperCased(characters->back());
  // Looked up before the table because its code depends on the keyboard: 10 on ISO, 50 on others.
  if (last == topLeftKeyName) {
    chord.code = topLeftKeyCode(keyboard);
    return chord;
  }
  auto code = hotKeyCodes.find(last);
  if (code == hotKeyCodes.end()) return std::nullopt;
  chord.code = code->second;
  return chord;
}

std::string actionOf(const std::string& url) {
  auto parts = parseURLComponents(url);
  if (!parts) return publishedActionPrefix + url;
  std::string last = lastPathComponent(parts->percentEncodedPath);
  if (!last.empty() && last != "/") return publishedActionPrefix + last;
  std::string host = parts->percentEncodedHost.value_or("");
  // "[::1]" has 5 characters, so substr(1, 3) leaves "::1".
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);  // an IP literal
  if (!host.empty()) return publishedActionPrefix + host;
  return publishedActionPrefix + url;
}

std::string publishedKey(const std::string& key) {
  // A key that already starts with the prefix is returned unchanged, so applying this twice does
  // no harm.
  return key.rfind(publishedKeyPrefix, 0) == 0 ? key : publishedKeyPrefix + key;
}

bool registersNow(const std::string& when, const std::optional<std::string>& front) {
  if (when == "always") return true;
  // With no known front application such a clause is false. A clause that is neither "always" nor
  // of this form never registers its key.
  if (when.rfind(frontWhenPrefix, 0) == 0) return front && *front == when.substr(frontWhenPrefix.size());
  return false;
}

std::string planLine(const HotKey& hotKey, const std::optional<std::string>& front) {
  // "register" answers for the when-clause only; remote routes and whether the key can be turned
  // into a chord play no part.
  return base::compact(base::Json{
      {"key", hotKey.key}, {"url", hotKey.url}, {"when", hotKey.when}, {"register", registersNow(hotKey.when, front)}});
}

// ------------------------------------------------------------ HotKeyOwner

HotKeyHooks::HotKeyHooks(desktop::Desktop& desktop, RemoteSessions& remote, uint32_t signature,
                         std::function<bool(uint32_t id)> fire,
                         std::function<void(const std::optional<std::string>& front)> arm)
    : desktop_(desktop), remote_(remote) {
  handlerToken_ = desktop_.addHotKeyHandler([signature, fire](desktop::HotKeyID id) -> int32_t {
    // Both owners install a handler, so a press with a foreign signature is reported as not
    // handled and left for the other one.
    if (id.signature != signature || !fire(id.id)) return desktop::kEventNotHandled;
    return desktop::kNoError;
  });
  activationToken_ = desktop_.observe(desktop::Notification::applicationActivated,
                                      [arm](const std::optional<desktop::Application>& activated) {
                                        // Takes the application from the notification. The session
                                        // change below brings none, so there the desktop is asked
                                        // for the front one.
                                        arm(identifierOf(activated));
                                      });
  sessionToken_ = remote_.observeTheSessionChange([this, arm] { arm(frontOf(desktop_)); });
}

HotKeyHooks::~HotKeyHooks() {
  // The callbacks reach into the owner that holds these hooks, so they are all withdrawn here.
  desktop_.removeHotKeyHandler(handlerToken_);
  desktop_.removeObserver(activationToken_);
  remote_.stopObservingTheSessionChange(sessionToken_);
}

// Members are initialized in the order of their declaration. references_ and statuses_ take their
// size from the hotKeys_ member, so it must be declared before them. The three vectors run in
// parallel: one index means the same key in each.
HotKeyOwner::HotKeyOwner(desktop::Desktop& desktop, RemoteSessions& remote, const ChildLife& life,
                         std::vector<HotKey> hotKeys, std::string activationFile, DeliverURL deliver)
    : desktop_(desktop),
      remote_(remote),
      life_(life),
      hotKeys_(std::move(hotKeys)),
      references_(hotKeys_.size(), 0),
      statuses_(hotKeys_.size(), unregisteredHotKeyStatus),
      activationFile_(std::move(activationFile)),
      deliver_(std::move(deliver)),
      hooks_(
          desktop_, remote_, hotKeySignature,
          [this](uint32_t id) {
            if (id >= hotKeys_.size()) return false;
            fire(id);
            return true;
          },
          [this](const std::optional<std::string>& front) { arm(front); }) {
  // The hooks report only later changes, so the first registration is done here.
  arm(frontOf(desktop_));
  if (remote_.remoteConfig) {
    std::string folder = base::parentFolder(*remote_.remoteConfig);
    // Made first so that there is a folder to watch.
    base::makeFolders(folder);
    // Only the switch and bridge files matter: re-arming writes the
    // activation file, which may live in the same folder.
    std::string switchName = base::lastComponent(*remote_.remoteConfig);
    std::string bridgeName = remote_.remoteBridgeFile ? base::lastComponent(*remote_.remoteBridgeFile) : std::string();
    configWatch_ = std::make_unique<base::FolderWatch>(
        base::Loop::main(), folder, [this, switchName, bridgeName](const std::string& name) {
          // An empty name does not say which file changed, so it re-arms too.
          if (name.empty() || name == switchName || name == bridgeName) arm(frontOf(desktop_));
        });
    // A watch that could not start is dropped; keys are then re-armed by the hooks alone.
    if (!configWatch_->watching()) configWatch_.reset();
  }
}

HotKeyOwner::~HotKeyOwner() = default;

void HotKeyOwner::arm(const std::optional<std::string>& front) {
  // Done before the loop, which asks the remote about each key for this same front application.
  remote_.refreshTheSession(front);
  for (size_t i = 0; i < hotKeys_.size(); i++) {
    if (registersNow(hotKeys_[i].when, front) && registersWithTheRemote(remote_, hotKeys_[i].key, front))
      registerKey(i);
    else
      unregisterKey(i);
  }
  // Written after each arming, even when no registration changed.
  publish();
}

void HotKeyOwner::registerKey(size_t i) {
  // A key already held is left alone, so arming can be repeated freely. One that failed earlier,
  // for instance because its chord was refused, is tried again.
  if (statuses_[i] == desktop::kNoError) return;
  auto chord = chordOf(hotKeys_[i].key, desktop_.keyboardType());
  if (!chord) {
    statuses_[i] = unsupportedHotKeyStatus;
    return;
  }
  desktop::HotKeyRegistration registration =
      desktop_.registerHotKey(chord->code, chord->modifiers, {hotKeySignature, uint32_t(i)}, 0);
  statuses_[i] = registration.status;
  if (registration.status == desktop::kNoError) references_[i] = registration.handle;
}

void HotKeyOwner::unregisterKey(size_t i) {
  // Only a held key is released. A key that failed to register keeps its failure status, which
  // publish() goes on showing even when the key is no longer wanted.
  if (statuses_[i] != desktop::kNoError || references_[i] == 0) return;
  desktop_.unregisterHotKey(references_[i]);
  references_[i] = 0;
  statuses_[i] = unregisteredHotKeyStatus;
}

void HotKeyOwner::publish() {
  base::Json rows = base::Json::array();
  desktop::KeyboardType keyboard = desktop_.keyboardType();
  for (size_t i = 0; i < hotKeys_.size(); i++) {
    const HotKey& hotKey = hotKeys_[i];
    // Worked out anew whether or not the key is registered, so an unregistered key still shows its
    // code. -1 marks a key that gives no chord.
    auto chord = chordOf(hotKey.key, keyboard);
    rows.push_back({{"key", publishedKey(hotKey.key)},
                    {"action", hotKey.action.value_or(actionOf(hotKey.url))},
                    {"args", base::Json::array()},
                    {"status", statuses_[i]},
                    {"code", chord ? int64_t(chord->code) : int64_t(-1)}});
  }
  base::Json document = {{"pid", getpid()}, {"at", base::clockNow()}, {"rows", std::move(rows)}};
  base::replaceFile(activationFile_, base::compact(document));
}

void HotKeyOwner::fire(size_t i) {
  const HotKey& hotKey = hotKeys_[i];
  // The bridge comes first: a press it takes across neither gives up activation nor delivers the
  // URL here.
  if (pressedRemotely(remote_, hotKey.key, frontOf(desktop_))) return;
  if (life_.running()) {
    pid_t pid = life_.pid();
    // Yielded before the delivery, so that the child may already come to the front when the URL
    // reaches it. A child the desktop does not know as an application is skipped.
    if (desktop_.applicationOf(pid)) desktop_.yieldActivation(pid);
  }
  deliver_(hotKey.url, "hotkey");
}

// ----------------------------------------------------------- ChildHotKeys

std::vector<ChildHotKeys::Row> ChildHotKeys::rowsOf(const base::Json& rows) {
  std::vector<Row> parsed;
  if (!rows.is_array()) return parsed;
  for (const base::Json& item : rows) {
    auto key = base::stringMember(item, "key");
    auto url = base::stringMember(item, "url");
    auto code = base::unsigned32Member(item, "code");
    auto modifiers = base::unsigned32Member(item, "modifiers");
    // Missing options mean 0, but options of the wrong type give nullopt, and the row is dropped
    // below instead of being registered with a guess.
    std::optional<uint32_t> options = 0;
    if (item.is_object() && item.contains("options")) options = base::unsigned32Member(item, "options");
    if (!key || !url || !code || !modifiers || !options) continue;
    parsed.push_back({*key, *code, *modifiers, *options, *url});
  }
  return parsed;
}

// Nothing is armed here, as there are no rows until take() brings some. A press carrying this
// signature counts as handled even when its id fits no row; fire() then does nothing.
ChildHotKeys::ChildHotKeys(desktop::Desktop& desktop, RemoteSessions& remote, ChildLife& life, DeliverURL deliver)
    : desktop_(desktop),
      remote_(remote),
      life_(life),
      deliver_(std::move(deliver)),
      hooks_(
          desktop_, remote_, childHotKeySignature,
          [this](uint32_t id) {
            fire(id);
            return true;
          },
          [this](const std::optional<std::string>& front) { arm(front); }) {}

ChildHotKeys::~ChildHotKeys() = default;

ChildMessageMatchers ChildHotKeys::matchers() {
  auto rowsIn = [](const base::Json& message) -> std::optional<base::Json> {
    const base::Json* rows = base::arrayMember(message, "hotkeys");
    if (!rows) return std::nullopt;
    // One row that is not an object rejects the whole message. An object with a missing or
    // mistyped member passes here and is dropped alone in rowsOf().
    for (const base::Json& row : *rows)
      if (!row.is_object()) return std::nullopt;
    return *rows;
  };
  return {{"hotkeys", rowsIn, [this](base::Json rows) { take(rows); }}};
}

void ChildHotKeys::take(const base::Json& rows) {
  std::vector<Row> parsed = rowsOf(rows);
  // A new list replaces the old one whole. The old handles must be released before references_ is
  // reset, or nothing could unregister those keys any more.
  for (size_t i = 0; i < rows_.size(); i++)
    if (statuses_[i] == desktop::kNoError && references_[i] != 0) desktop_.unregisterHotKey(references_[i]);
  rows_ = std::move(parsed);
  references_.assign(rows_.size(), 0);
  statuses_.assign(rows_.size(), unregisteredHotKeyStatus);
  arm(frontOf(desktop_));
}

void ChildHotKeys::arm(const std::optional<std::string>& front) {
  // An empty list thus releases the old keys in take() but sends the child no report.
  if (rows_.empty()) return;
  remote_.refreshTheSession(front);
  for (size_t i = 0; i < rows_.size(); i++) {
    // The child's keys have no when-clause; only the remote session can hold them back.
    if (registersWithTheRemote(remote_, rows_[i].key, front))
      registerKey(i);
    else
      unregisterKey(i, true);
  }
  base::Json report = base::Json::array();
  for (size_t i = 0; i < rows_.size(); i++) report.push_back({{"key", rows_[i].key}, {"status", statuses_[i]}});
  // The report covers the full list after each arming. Rows dropped in parsing are absent, so the
  // child should match entries by key and not by position.
  tellTheChild(life_, {{"hotkeys", std::move(report)}});
}

void ChildHotKeys::registerKey(size_t i) {
  // Skips a key already held, while a refused one is tried again at the next arming.
  if (statuses_[i] == desktop::kNoError) return;
  const Row& row = rows_[i];
  desktop::HotKeyRegistration registration =
      desktop_.registerHotKey(row.code, row.modifiers, {childHotKeySignature, uint32_t(i)}, row.options);
  statuses_[i] = registration.status;
  if (registration.status == desktop::kNoError) references_[i] = registration.handle;
}

void ChildHotKeys::unregisterKey(size_t i, bool yielded) {
  if (statuses_[i] == desktop::kNoError && references_[i] != 0) desktop_.unregisterHotKey(references_[i]);
  references_[i] = 0;
  // Unlike in HotKeyOwner, the status is replaced even when the key was not held, so an earlier
  // failure gives way to the yielded status.
  statuses_[i] = yielded ? yieldedHotKeyStatus : unregisteredHotKeyStatus;
}

void ChildHotKeys::fire(size_t i) {
  // The list may have become shorter since the key was registered, so the id is checked against
  // the present rows.
  if (i >= rows_.size()) return;
  const Row& row = rows_[i];
  if (pressedRemotely(remote_, row.key, frontOf(desktop_))) return;
  deliver_(row.url, "hotkey");
}

// ------------------------------------------------------------------- plan

void runTheHotKeyPlan(const std::vector<HotKey>& declaredHotKeys, const std::vector<std::string>& commandLine) {
  if (commandLine.size() != 2) {
    // The code below reads commandLine[1], so it relies on leave() not returning.
    base::writeAll(2, "usage: " + hotKeyPlanFlag + " <front bundle id>\n");
    leave(1);
  }
  std::string lines;
  for (const HotKey& hotKey : declaredHotKeys) lines += planLine(hotKey, commandLine[1]) + "\n";
  base::writeAll(1, lines);
  leave(0);
}

}  // namespace launcher
