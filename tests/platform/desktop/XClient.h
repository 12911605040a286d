// A second X client for tests: another program on the same display that
// holds keys, shows windows, receives clicks, or acts as a system tray.
// Header only; link xcb.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include <xcb/xcb.h>

namespace test_support {

class XClient {
 public:
  explicit XClient(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
  }
  ~XClient() { xcb_disconnect(c_); }
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;

  xcb_connection_t* xcb() const { return c_; }
  xcb_window_t root() const { return screen_->root; }

  xcb_atom_t atom(const std::string& name) {
    auto cookie = xcb_intern_atom(c_, 0, uint16_t(name.size()), name.data());
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c_, cookie, nullptr);
    xcb_atom_t atom = reply ? reply->atom : XCB_NONE;
    free(reply);
    return atom;
  }

  // The keycode carrying `keysym` (in its first column).
  xcb_keycode_t keycodeOf(xcb_keysym_t keysym) {
    const xcb_setup_t* setup = xcb_get_setup(c_);
    uint8_t count = uint8_t(setup->max_keycode - setup->min_keycode + 1);
    auto cookie = xcb_get_keyboard_mapping(c_, setup->min_keycode, count);
    xcb_get_keyboard_mapping_reply_t* reply = xcb_get_keyboard_mapping_reply(c_, cookie, nullptr);
    xcb_keycode_t found = 0;
    if (reply) {
      xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
      for (int i = 0; i < count && !found; i++)
        if (syms[i * reply->keysyms_per_keycode] == keysym) found = xcb_keycode_t(setup->min_keycode + i);
    }
    free(reply);
    return found;
  }

  // Grabs a key (by its keysym) on the root window; true when granted.
  bool grabKey(xcb_keysym_t keysym, uint16_t modifiers) {
    auto cookie = xcb_grab_key_checked(c_, 1, root(), modifiers, keycodeOf(keysym), XCB_GRAB_MODE_ASYNC,
                                       XCB_GRAB_MODE_ASYNC);
    xcb_generic_error_t* error = xcb_request_check(c_, cookie);
    free(error);
    return error == nullptr;
  }

  // A white window taking clicks. `managed`: the window manager frames it
  // (it then names this process as its owner); else it stays exactly where
  // it is put.
  xcb_window_t window(int x, int y, int width, int height, bool managed, const std::string& name = "test") {
    xcb_window_t window = xcb_generate_id(c_);
    uint32_t values[] = {screen_->white_pixel, managed ? 0u : 1u,
                         XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window, root(), int16_t(x), int16_t(y), uint16_t(width),
                      uint16_t(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        uint32_t(name.size()), name.data());
    std::string wmClass = name + '\0' + "TestClient" + '\0';
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        uint32_t(wmClass.size()), wmClass.data());
    uint32_t pid = uint32_t(getpid());
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
    xcb_map_window(c_, window);
    xcb_flush(c_);
    return window;
  }

  // Whether a window is mapped and all its ancestors too.
  bool viewable(xcb_window_t window) {
    xcb_get_window_attributes_reply_t* reply =
        xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, window), nullptr);
    bool viewable = reply && reply->map_state == XCB_MAP_STATE_VIEWABLE;
    free(reply);
    return viewable;
  }

  // Takes the events that came so far; true when one was a button press in
  // `window`.
  bool sawButtonPress(xcb_window_t window) {
    bool seen = false;
    while (xcb_generic_event_t* event = xcb_poll_for_event(c_)) {
      if ((event->response_type & 0x7F) == XCB_BUTTON_PRESS &&
          reinterpret_cast<xcb_button_press_event_t*>(event)->event == window)
        seen = true;
      free(event);
    }
    return seen;
  }

  // Becomes the screen's system tray: owns _NET_SYSTEM_TRAY_S0 with a tray
  // window and tells the clients (a MANAGER message).
  xcb_window_t becomeATray(int x, int y) {
    tray_ = window(x, y, 200, 32, false, "tray");
    uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(c_, tray_, XCB_CW_EVENT_MASK, &mask);
    xcb_atom_t selection = atom("_NET_SYSTEM_TRAY_S0");
    xcb_set_selection_owner(c_, tray_, selection, XCB_CURRENT_TIME);
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = root();
    message.type = atom("MANAGER");
    message.data.data32[0] = XCB_CURRENT_TIME;
    message.data.data32[1] = selection;
    message.data.data32[2] = tray_;
    xcb_send_event(c_, 0, root(), XCB_EVENT_MASK_STRUCTURE_NOTIFY, reinterpret_cast<const char*>(&message));
    xcb_flush(c_);
    return tray_;
  }

  // Serves the tray for the events that came so far: a docking request
  // puts the icon into the tray window at its left, 24 pixels square.
  // Returns the icon docked so far (XCB_NONE before).
  xcb_window_t serveTheTray() {
    while (xcb_generic_event_t* event = xcb_poll_for_event(c_)) {
      if ((event->response_type & 0x7F) == XCB_CLIENT_MESSAGE) {
        auto* message = reinterpret_cast<xcb_client_message_event_t*>(event);
        if (message->type == atom("_NET_SYSTEM_TRAY_OPCODE") && message->data.data32[1] == 0) {
          icon_ = message->data.data32[2];
          xcb_reparent_window(c_, icon_, tray_, 4, 4);
          uint32_t size[] = {24, 24};
          xcb_configure_window(c_, icon_, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
          xcb_map_window(c_, icon_);
          xcb_flush(c_);
        }
      }
      free(event);
    }
    return icon_;
  }

 private:
  xcb_connection_t* c_;
  xcb_screen_t* screen_;
  xcb_window_t tray_ = XCB_NONE;
  xcb_window_t icon_ = XCB_NONE;
};

}  // namespace test_support
