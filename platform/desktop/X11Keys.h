// Keys on X: the platform's virtual key positions as X keysyms and
// keycodes, the hot-key modifier masks as X modifiers, the lock modifiers a
// grab must also cover, and the keyboard's layout type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <xcb/xcb.h>

#include "platform/desktop/Desktop.h"

namespace desktop::x11 {

class Connection;

// One virtual key position: the keysym the key carries on a US layout (0
// when the key is known by its position only) and the keycode of that
// position under the evdev rules every current X server uses.
struct KeyPosition {
  uint32_t virtualKey;
  uint32_t keysym;
  uint8_t keycode;
};
const KeyPosition* keyPositionOf(uint32_t virtualKey);
// The virtual key of a keysym (letters in either case), for tests and for
// reading a pressed key back; absent when no position carries it.
std::optional<uint32_t> virtualKeyOf(uint32_t keysym);

// Carbon hot-key modifiers (⌘ 256, ⇧ 512, ⌥ 2048, ⌃ 4096) as X modifier
// masks: ⌘ Super (Mod4), ⌥ Alt (Mod1), ⌃ Control, ⇧ Shift. Other bits are
// dropped.
uint16_t xModifiersOf(uint32_t carbonModifiers);

// The keyboard as the server maps it now.
class Keyboard {
 public:
  explicit Keyboard(Connection& x);
  // Reads the mappings again (after a MappingNotify).
  void refresh();
  // The keycode that types the position's keysym in the current layout
  // (so ⌘K means the key labelled K), else the position's own keycode;
  // absent for an unknown virtual key.
  std::optional<xcb_keycode_t> keycodeOf(uint32_t virtualKey) const;
  // The unshifted keysym of a keycode; 0 when it has none.
  xcb_keysym_t keysymOf(xcb_keycode_t keycode) const;
  // The lock modifiers a grab has to ignore: Caps Lock and Num Lock.
  uint16_t capsLockMask() const { return XCB_MOD_MASK_LOCK; }
  uint16_t numLockMask() const { return numLock_; }
  // The four lock combinations of a grab.
  std::vector<uint16_t> lockVariants() const;
  // ansi, unless the server's keyboard description says iso or jis.
  KeyboardType type() const;

 private:
  Connection& x_;
  xcb_keycode_t minKeycode_ = 8;
  uint8_t perKeycode_ = 0;
  std::vector<xcb_keysym_t> keysyms_;
  uint16_t numLock_ = XCB_MOD_MASK_2;
};

// The keyboard type a keyboard description names: the model and layout of
// the server's rules (_XKB_RULES_NAMES: rules, model, layout, variant,
// options).
KeyboardType keyboardTypeOf(const std::string& model, const std::string& layout);

}  // namespace desktop::x11
