// Global hot keys on X: a passive grab of the key on the root window, once
// for each combination of the lock modifiers (Caps Lock, Num Lock) so that
// the key works whatever lock is on. A combination another client holds
// makes the server refuse the grab (BadAccess): that is the "taken" status.
#pragma once

#include <map>

#include "platform/desktop/Desktop.h"
#include "platform/desktop/Handlers.h"
#include "platform/desktop/X11Connection.h"
#include "platform/desktop/X11Keys.h"

namespace desktop::x11 {

class HotKeys {
 public:
  HotKeys(Connection& x, Keyboard& keyboard);
  ~HotKeys();
  HotKeys(const HotKeys&) = delete;
  HotKeys& operator=(const HotKeys&) = delete;

  // kNoError with a handle; kHotKeyExists when this process or another
  // client holds the combination; kHotKeyInvalid for a virtual key that has
  // no X key.
  HotKeyRegistration add(uint32_t keyCode, uint32_t modifiers, HotKeyID id);
  int32_t remove(HotKeyHandle handle);
  HotKeyHandlers& handlers() { return handlers_; }

 private:
  struct Grab {
    xcb_keycode_t keycode;
    uint16_t modifiers;  // X modifiers, without locks
    HotKeyID id;
  };
  // The error code of the first refused variant; 0 when all were granted.
  uint8_t grab(xcb_keycode_t keycode, uint16_t modifiers);
  void ungrab(xcb_keycode_t keycode, uint16_t modifiers);
  void onEvent(const xcb_generic_event_t& event);

  Connection& x_;
  Keyboard& keyboard_;
  int listener_ = 0;
  std::map<HotKeyHandle, Grab> grabs_;
  HotKeyHandle nextHandle_ = 1;
  HotKeyHandlers handlers_;
};

}  // namespace desktop::x11
