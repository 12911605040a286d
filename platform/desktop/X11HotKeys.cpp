/*
 * Registers key combinations with the X server and reports their presses. add turns a virtual key
 * and modifiers into a keycode and X mask, grabs them and records them in grabs_; onEvent looks a
 * root-window key press up there and passes its id to the handlers. The same listener refreshes
 * the shared Keyboard when the key mapping changes.
 */
#include "platform/desktop/X11HotKeys.h"

namespace desktop::x11 {

namespace {

// Masking a press with these drops the lock bits and the pointer buttons: Super with Num Lock on
// Mod2 arrives as 0x50 and becomes 0x40, the form a Grab stores.
constexpr uint16_t kHotKeyModifiers =
    XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_4;

}  // namespace

HotKeys::HotKeys(Connection& x, Keyboard& keyboard) : x_(x), keyboard_(keyboard) {
  listener_ = x_.listen([this](const xcb_generic_event_t& event) { onEvent(event); });
}

HotKeys::~HotKeys() {
  x_.unlisten(listener_);
  for (const auto& [handle, grab] : grabs_) ungrab(grab.keycode, grab.modifiers);
  x_.flush();
}

uint8_t HotKeys::grab(xcb_keycode_t keycode, uint16_t modifiers) {
  std::vector<xcb_void_cookie_t> cookies;
  for (uint16_t locks : keyboard_.lockVariants())
    cookies.push_back(xcb_grab_key_checked(x_.xcb(), 1, x_.root(), uint16_t(modifiers | locks), keycode,
                                           XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
  uint8_t refused = 0;
  // Sending every request before checking the first lets one wait cover them all. The loop goes on
  // after a refusal because xcb keeps the error of a checked request until it is claimed.
  for (xcb_void_cookie_t cookie : cookies) {
    Owned<xcb_generic_error_t> error(xcb_request_check(x_.xcb(), cookie));
    if (error && !refused) refused = error->error_code;
  }
  // Releasing a variant this client never held does nothing, so every
  // variant can go.
  if (refused) ungrab(keycode, modifiers);
  return refused;
}

void HotKeys::ungrab(xcb_keycode_t keycode, uint16_t modifiers) {
  for (uint16_t locks : keyboard_.lockVariants())
    xcb_ungrab_key(x_.xcb(), keycode, x_.root(), uint16_t(modifiers | locks));
}

HotKeyRegistration HotKeys::add(uint32_t keyCode, uint32_t modifiers, HotKeyID id) {
  HotKeyRegistration registration;
  auto keycode = keyboard_.keycodeOf(keyCode);
  if (!keycode) {
    registration.status = kHotKeyInvalid;
    return registration;
  }
  uint16_t xModifiers = xModifiersOf(modifiers);
  for (const auto& [handle, existing] : grabs_)
    if (existing.keycode == *keycode && existing.modifiers == xModifiers) {
      // The server would let this client grab its own key again.
      registration.status = kHotKeyExists;
      return registration;
    }
  if (uint8_t refused = grab(*keycode, xModifiers)) {
    registration.status = refused == kBadAccess ? kHotKeyExists : kHotKeyInvalid;
    return registration;
  }
  registration.handle = nextHandle_++;
  grabs_[registration.handle] = Grab{*keycode, xModifiers, id};
  return registration;
}

int32_t HotKeys::remove(HotKeyHandle handle) {
  auto it = grabs_.find(handle);
  if (it == grabs_.end()) return kHotKeyInvalid;
  ungrab(it->second.keycode, it->second.modifiers);
  x_.flush();
  grabs_.erase(it);
  return kNoError;
}

void HotKeys::onEvent(const xcb_generic_event_t& event) {
  // The top bit only marks an event made with SendEvent, so it is masked off before the type is
  // compared.
  if ((event.response_type & 0x7F) == XCB_MAPPING_NOTIFY) {
    keyboard_.refresh();
    return;
  }
  if ((event.response_type & 0x7F) != XCB_KEY_PRESS) return;
  const auto& press = reinterpret_cast<const xcb_key_press_event_t&>(event);
  if (press.event != x_.root()) return;  // a key typed into a window of ours
  uint16_t modifiers = press.state & kHotKeyModifiers;
  for (const auto& [handle, grab] : grabs_)
    if (grab.keycode == press.detail && grab.modifiers == modifiers) {
      HotKeyID id = grab.id;  // a handler may release the key
      handlers_.press(id);
      // The handler may have erased the entry the loop stands on, so the loop must not advance
      // after the call.
      return;
    }
}

}  // namespace desktop::x11
