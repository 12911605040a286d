/*
 * Shows a modal dialog and runs its own event loop until one of its buttons is chosen. The layout
 * is computed once, before the window exists, and then sizes the window, paints it and tests
 * clicks, so the drawn buttons and the clickable areas agree. Painting waits for an Expose event
 * and is repeated when the focus moves. The result is an index into the laid-out buttons, which
 * hold at least one title.
 */
#include "platform/desktop/X11Alert.h"

#include <algorithm>
#include <cmath>

#include <unistd.h>

#include <cairo.h>

#include "platform/desktop/Drawing.h"

namespace desktop::x11 {

namespace {

constexpr int kWidth = 420, kPadding = 20, kButtonHeight = 28, kButtonGap = 8;
constexpr double kMessageSize = 14, kTextSize = 12, kLineGap = 4;
constexpr uint32_t kEscape = 0xff1b, kReturn = 0xff0d, kEnter = 0xff8d, kTab = 0xff09, kLeft = 0xff51,
                   kRight = 0xff53;

// The lines are already wrapped, and buttonFrames runs parallel to buttons: the same index serves
// for drawing, hit-testing and the answer.
struct Layout {
  std::vector<std::string> message, text;
  std::vector<std::string> buttons;
  std::vector<RootRect> buttonFrames;  // in the window
  int height = 0;
};

// Measures on a 1x1 scratch surface, since wrapping and text widths need a cairo context but no
// window yet. With a one-line message and no informative text, y is 20 + 18 = 38, the buttons
// start at 54 and the height is 54 + 28 + 20 = 102.
Layout layOut(const Alert& alert) {
  Layout layout;
  cairo_surface_t* scratch = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
  cairo_t* cr = cairo_create(scratch);
  double width = kWidth - 2 * kPadding;
  useFont(cr, kMessageSize, true);
  layout.message = wrapped(cr, alert.message, width);
  // Set even when there is no informative text, because the button titles below are measured in
  // this font too.
  useFont(cr, kTextSize, false);
  if (!alert.informativeText.empty()) layout.text = wrapped(cr, alert.informativeText, width);
  double y = kPadding + layout.message.size() * (kMessageSize + kLineGap);
  if (!layout.text.empty()) y += 8 + layout.text.size() * (kTextSize + kLineGap);
  int buttonsTop = int(std::ceil(y)) + 16;
  // An alert without buttons gets one, so the answer has something to refer to and the last index
  // never underflows.
  layout.buttons = alert.buttons.empty() ? std::vector<std::string>{"OK"} : alert.buttons;
  int right = kWidth - kPadding;
  // Places the buttons from the right edge leftwards, so index 0 ends up rightmost. Two buttons of
  // the minimum width 80 get x = 400 - 80 = 320 and then 400 - 88 - 80 = 232.
  for (const std::string& title : layout.buttons) {
    int width = std::max(80, int(std::ceil(textWidth(cr, title))) + 24);
    layout.buttonFrames.push_back({right - width, buttonsTop, width, kButtonHeight});
    right -= width + kButtonGap;
  }
  layout.height = buttonsTop + kButtonHeight + kPadding;
  cairo_destroy(cr);
  cairo_surface_destroy(scratch);
  return layout;
}

// Repaints the whole window from the layout. The spacing has to follow the same steps as layOut,
// or the text would run into the buttons. The regular font set for the informative text stays
// current for the titles, matching the one they were measured in.
void draw(Connection& x, xcb_window_t window, const Layout& layout, size_t focused) {
  cairo_surface_t* surface = x.surface(window, x.rootVisual(), kWidth, layout.height);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 0.96, 0.96, 0.96);
  cairo_paint(cr);
  cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
  double y = kPadding;
  useFont(cr, kMessageSize, true);
  for (const std::string& line : layout.message) {
    showText(cr, line, kPadding, y + kMessageSize / 2);
    y += kMessageSize + kLineGap;
  }
  y += 8;
  useFont(cr, kTextSize, false);
  for (const std::string& line : layout.text) {
    showText(cr, line, kPadding, y + kTextSize / 2);
    y += kTextSize + kLineGap;
  }
  for (size_t i = 0; i < layout.buttons.size(); i++) {
    const RootRect& frame = layout.buttonFrames[i];
    // The half-pixel offset puts a one-pixel outline on pixel centres, so it comes out sharp
    // instead of smeared over two rows.
    roundedRect(cr, frame.x + 0.5, frame.y + 0.5, frame.width - 1, frame.height - 1, 5);
    if (i == 0) cairo_set_source_rgb(cr, 0.22, 0.47, 0.9);  // the default button
    else cairo_set_source_rgb(cr, 1, 1, 1);
    // Keeps the path, which the outline below strokes again.
    cairo_fill_preserve(cr);
    cairo_set_line_width(cr, i == focused ? 2 : 1);
    cairo_set_source_rgb(cr, i == focused ? 0.1 : 0.7, i == focused ? 0.3 : 0.7, i == focused ? 0.7 : 0.7);
    cairo_stroke(cr);
    if (i == 0) cairo_set_source_rgb(cr, 1, 1, 1);
    else cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
    showText(cr, layout.buttons[i], frame.x + (frame.width - textWidth(cr, layout.buttons[i])) / 2,
             frame.y + frame.height / 2.0);
  }
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  cairo_surface_destroy(surface);
  x.flush();
}

// Returns the index of the button under a point in window coordinates, or -1 for none. The right
// and bottom edges are exclusive: a frame at x = 320 of width 80 takes 320 to 399.
int buttonAt(const Layout& layout, int px, int py) {
  for (size_t i = 0; i < layout.buttonFrames.size(); i++) {
    const RootRect& f = layout.buttonFrames[i];
    if (px >= f.x && py >= f.y && px < f.x + f.width && py < f.y + f.height) return int(i);
  }
  return -1;
}

xcb_window_t makeWindow(Connection& x, const Alert& alert, const Layout& layout, const RootRect& screen) {
  xcb_connection_t* c = x.xcb();
  xcb_window_t window = xcb_generate_id(c);
  // Centred across the screen, with a third of the spare height above: on a 1920x1080 screen at
  // the origin, a window 102 tall goes to (750, 326).
  int left = screen.x + (screen.width - kWidth) / 2, top = screen.y + (screen.height - layout.height) / 3;
  // The values must stand in the order of their mask bits, background pixel before event mask. The
  // structure events deliver the map and destroy notices the loop in runAlert acts on.
  uint32_t values[] = {x.screen()->white_pixel, XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_KEY_PRESS |
                                                    XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                                                    XCB_EVENT_MASK_STRUCTURE_NOTIFY};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, x.root(), int16_t(left), int16_t(top), kWidth,
                    uint16_t(layout.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                    XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
  x.setText(window, x.atom("_NET_WM_NAME"), alert.message);
  x.setText(window, XCB_ATOM_WM_NAME, alert.message);
  x.setValues(window, x.atom("WM_PROTOCOLS"), XCB_ATOM_ATOM, {x.atom("WM_DELETE_WINDOW")});
  x.setValues(window, x.atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, {x.atom("_NET_WM_WINDOW_TYPE_DIALOG")});
  x.setValues(window, x.atom("_NET_WM_STATE"), XCB_ATOM_ATOM,
              {x.atom("_NET_WM_STATE_ABOVE"), x.atom("_NET_WM_STATE_MODAL")});
  x.setValues(window, x.atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, {uint32_t(getpid())});
  // WM_NORMAL_HINTS: a fixed size at the program's position.
  std::vector<uint32_t> hints(18, 0);
  hints[0] = 4 | 16 | 32;  // PPosition, PMinSize, PMaxSize
  hints[1] = uint32_t(left), hints[2] = uint32_t(top);
  // Equal minimum and maximum sizes tell the window manager that the dialog can't be resized,
  // which the fixed layout relies on.
  hints[5] = hints[7] = kWidth;
  hints[6] = hints[8] = uint32_t(layout.height);
  x.setValues(window, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, hints);
  xcb_map_window(c, window);
  return window;
}

// The window an event is about, for the event types the alert takes.
xcb_window_t windowOf(const xcb_generic_event_t& event) {
  // The top bit marks events sent by another client, as window manager messages are, so it is
  // masked off before comparing. Types not listed give XCB_NONE, which makes runAlert defer them.
  switch (event.response_type & 0x7F) {
    case XCB_EXPOSE:
      return reinterpret_cast<const xcb_expose_event_t&>(event).window;
    case XCB_MAP_NOTIFY:
      return reinterpret_cast<const xcb_map_notify_event_t&>(event).event;
    case XCB_CONFIGURE_NOTIFY:
      return reinterpret_cast<const xcb_configure_notify_event_t&>(event).event;
    case XCB_REPARENT_NOTIFY:
      return reinterpret_cast<const xcb_reparent_notify_event_t&>(event).event;
    case XCB_DESTROY_NOTIFY:
      return reinterpret_cast<const xcb_destroy_notify_event_t&>(event).event;
    // Key and button events share one memory layout, so a single cast serves for the three types;
    // runAlert reads its input the same way.
    case XCB_KEY_PRESS:
    case XCB_BUTTON_PRESS:
    case XCB_BUTTON_RELEASE:
      return reinterpret_cast<const xcb_key_press_event_t&>(event).event;
    case XCB_CLIENT_MESSAGE:
      return reinterpret_cast<const xcb_client_message_event_t&>(event).window;
  }
  return XCB_NONE;
}

}  // namespace

size_t runAlert(Connection& x, const Keyboard& keyboard, const Alert& alert, const RootRect& screen) {
  Layout layout = layOut(alert);
  // The focus starts on the default button. With a single button, cancel is 0 as well, so Escape
  // and Return give the same answer.
  size_t count = layout.buttons.size(), cancel = count - 1, focused = 0;
  if (x.lost()) return cancel;
  xcb_window_t window = makeWindow(x, alert, layout, screen);
  int pressed = -1;
  std::optional<size_t> answer;
  while (!answer) {
    Event event = x.waitForEvent();
    // No event means the display is gone, so there is no window left to destroy.
    if (!event) return cancel;
    if (windowOf(*event) != window) {
      x.defer(std::move(event));  // for the others, once the alert is answered
      continue;
    }
    uint8_t type = event->response_type & 0x7F;
    const auto& input = reinterpret_cast<const xcb_key_press_event_t&>(*event);
    if (type == XCB_EXPOSE) {
      draw(x, window, layout, focused);
    } else if (type == XCB_MAP_NOTIFY) {
      // Focus is asked for once the window is mapped, because the X server rejects focusing a
      // window that isn't viewable. The window manager is asked first, then the focus is set
      // directly in case none acts on the request.
      x.sendToRoot(window, x.atom("_NET_ACTIVE_WINDOW"), {2, x.lastTime(), 0});
      xcb_set_input_focus(x.xcb(), XCB_INPUT_FOCUS_PARENT, window, XCB_CURRENT_TIME);
    } else if (type == XCB_KEY_PRESS) {
      xcb_keysym_t keysym = keyboard.keysymOf(input.detail);
      if (keysym == kReturn || keysym == kEnter) answer = 0;
      else if (keysym == kEscape) answer = cancel;
      else if (keysym == ' ') answer = focused;
      else if (keysym == kTab || keysym == kLeft || keysym == kRight) {
        // Indices grow leftwards, so Left and Tab add one and Right steps back by adding count -
        // 1, which avoids a negative remainder. With three buttons, Right from 0 gives (0 + 2) % 3
        // = 2, wrapping round to the leftmost.
        focused = (focused + (keysym == kRight ? count - 1 : 1)) % count;
        draw(x, window, layout, focused);
      }
    } else if (type == XCB_BUTTON_PRESS) {
      pressed = buttonAt(layout, input.event_x, input.event_y);
    } else if (type == XCB_BUTTON_RELEASE) {
      int released = buttonAt(layout, input.event_x, input.event_y);
      // Press and release must land on the same button, so dragging off it before letting go
      // cancels the click. A press outside the buttons leaves -1, which the first test keeps from
      // matching.
      if (released >= 0 && released == pressed) answer = size_t(released);
    } else if (type == XCB_CLIENT_MESSAGE) {
      const auto& message = reinterpret_cast<const xcb_client_message_event_t&>(*event);
      if (message.data.data32[0] == x.atom("WM_DELETE_WINDOW")) answer = cancel;
    } else if (type == XCB_DESTROY_NOTIFY) {
      return cancel;  // another client destroyed it
    }
  }
  xcb_destroy_window(x.xcb(), window);
  x.flush();
  return *answer;
}

}  // namespace desktop::x11
