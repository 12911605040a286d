/*
 * Shows a menu in a window of its own and runs it until a pick or a dismissal. open copies the
 * menu, flattens it into rows_, measures it, then creates the window and grabs the input. From
 * then on onEvent drives everything: it redraws, moves the highlight, closes or picks. rows_
 * points into menu_, so the two must be replaced together. window_ tells whether a menu is open,
 * and events are ignored without one.
 */
#include "platform/desktop/X11PopUpMenu.h"

#include <algorithm>
#include <cmath>

#include <cairo.h>

#include "base/Loop.h"
#include "platform/desktop/DBusMenu.h"
#include "platform/desktop/Drawing.h"
#include "platform/desktop/SymbolImages.h"

namespace desktop::x11 {

namespace {

constexpr int kRowHeight = 24;
constexpr int kSeparatorHeight = 9;
constexpr int kPadding = 4;
constexpr int kIconSize = 16;
constexpr int kIndent = 16;
constexpr double kFontSize = 13;

constexpr uint32_t kEscape = 0xff1b, kReturn = 0xff0d, kEnter = 0xff8d, kUp = 0xff52, kDown = 0xff54;

// How a key equivalent reads beside its item: "Super+Shift+K".
std::string keyTextOf(const MenuItem& item) {
  std::vector<std::string> keys = shortcutOf(item.keyEquivalent, item.modifierMask);
  std::string text;
  for (std::string key : keys) {
    // Only one-character names are raised, "k" to "K"; longer ones stay as they are. The cast
    // matters because toupper is undefined for negative char values.
    if (key.size() == 1) key[0] = char(toupper(static_cast<unsigned char>(key[0])));
    text += (text.empty() ? "" : "+") + key;
  }
  return text;
}

}  // namespace

PopUpMenu::PopUpMenu(Connection& x, Keyboard& keyboard) : x_(x), keyboard_(keyboard) {
  // The callback holds this object's address, so the destructor has to take it off the connection
  // again.
  listener_ = x_.listen([this](const xcb_generic_event_t& event) { onEvent(event); });
}

PopUpMenu::~PopUpMenu() {
  close();
  x_.unlisten(listener_);
}

// Appends rows in drawing order, a submenu's right after its heading, with height_ as the running
// top edge. From a start of 4, an item, a separator and an item get tops 4, 28 and 37 and leave
// height_ at 61. The rows keep pointers into items, which must outlive them.
void PopUpMenu::layOut(const std::vector<MenuItem>& items, int depth) {
  for (const MenuItem& item : items) {
    Row row;
    row.item = &item;
    row.separator = item.separator;
    row.depth = depth;
    row.top = height_;
    row.height = item.separator ? kSeparatorHeight : kRowHeight;
    height_ += row.height;
    rows_.push_back(row);
    if (item.hasSubmenu) layOut(item.submenu, depth + 1);
  }
}

void PopUpMenu::measure() {
  // Text can only be measured through a cairo context, and there is no window yet, so a one-pixel
  // image stands in.
  cairo_surface_t* scratch = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
  cairo_t* cr = cairo_create(scratch);
  useFont(cr, kFontSize, false);
  double widest = 120;
  // Room for images only when a row has one.
  iconSpace_ = 0;
  // One image indents the titles of all rows, so that they stay aligned.
  for (const Row& row : rows_)
    if (!row.separator && row.item->image) iconSpace_ = kIconSize + 8;
  for (const Row& row : rows_) {
    if (row.separator) continue;
    double keys = textWidth(cr, keyTextOf(*row.item));
    double title = textWidth(cr, row.item->title);
    widest = std::max(widest, row.depth * kIndent + iconSpace_ + title + (keys > 0 ? 24 + keys : 0));
  }
  cairo_destroy(cr);
  cairo_surface_destroy(scratch);
  // The 12 pixels on each side match the margins draw uses. A depth 1 row without images, with a
  // title of 100 and keys of 40, needs 16 + 100 + 24 + 40 = 180, so the window is 204 wide.
  width_ = int(std::ceil(widest)) + 2 * 12;
}

void PopUpMenu::open(const Menu& menu, int x, int y, const RootRect& monitor, Picked picked) {
  close();
  menu_ = menu;
  rows_.clear();
  height_ = kPadding;
  layOut(menu_.items, 0);
  height_ += kPadding;
  measure();
  picked_ = std::move(picked);
  highlighted_ = -1;
  pressedInside_ = false;
  // Needs the width from measure. On a monitor from 0 to 1920 a menu 204 wide asked for at 1900
  // moves to 1716. The inner max keeps the upper bound from falling below the lower one, which
  // std::clamp does not allow; an oversized menu then starts at the monitor's edge.
  x = std::clamp(x, monitor.x, std::max(monitor.x, monitor.x + monitor.width - width_));
  y = std::clamp(y, monitor.y, std::max(monitor.y, monitor.y + monitor.height - height_));

  xcb_connection_t* c = x_.xcb();
  window_ = xcb_generate_id(c);
  // The values must follow the order of the mask bits: background, override-redirect, event mask.
  // Override-redirect keeps the window manager from placing or framing the window.
  uint32_t values[] = {x_.screen()->white_pixel, 1,
                       XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                           XCB_EVENT_MASK_POINTER_MOTION | XCB_EVENT_MASK_KEY_PRESS};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window_, x_.root(), int16_t(x), int16_t(y), uint16_t(width_),
                    uint16_t(height_), 1, XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
  x_.setValues(window_, x_.atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, {x_.atom("_NET_WM_WINDOW_TYPE_POPUP_MENU")});
  x_.setText(window_, x_.atom("_NET_WM_NAME"), "menu");
  x_.setText(window_, XCB_ATOM_WM_NAME, "menu");  // what tools without EWMH (xdotool) look for
  xcb_map_window(c, window_);
  // Clicks anywhere come here while it is open, so that one elsewhere
  // closes it; another client's grab only costs that.
  xcb_grab_pointer(c, 0, window_,
                   XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_POINTER_MOTION,
                   XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE, XCB_CURRENT_TIME);
  // The window manager gives such a window no focus, so keys reach it only through this grab. X
  // refuses grabs on a window that is not viewable, hence the map request comes first.
  xcb_grab_keyboard(c, 0, window_, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
  x_.flush();
}

// Does nothing when no menu is open, so open, pick and the destructor can call it freely. rows_
// and menu_ stay until the next open.
void PopUpMenu::close() {
  if (window_ == XCB_NONE) return;
  xcb_ungrab_pointer(x_.xcb(), XCB_CURRENT_TIME);
  xcb_ungrab_keyboard(x_.xcb(), XCB_CURRENT_TIME);
  xcb_destroy_window(x_.xcb(), window_);
  window_ = XCB_NONE;
  x_.flush();
}

void PopUpMenu::draw() {
  if (window_ == XCB_NONE) return;
  cairo_surface_t* surface = x_.surface(window_, x_.rootVisual(), width_, height_);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 0.97, 0.97, 0.97);
  cairo_paint(cr);
  useFont(cr, kFontSize, false);
  for (size_t i = 0; i < rows_.size(); i++) {
    const Row& row = rows_[i];
    if (row.separator) {
      cairo_set_source_rgb(cr, 0.82, 0.82, 0.82);
      cairo_rectangle(cr, 8, row.top + row.height / 2, width_ - 16, 1);
      cairo_fill(cr);
      continue;
    }
    bool lit = int(i) == highlighted_;
    if (lit) {
      cairo_set_source_rgb(cr, 0.22, 0.47, 0.9);
      roundedRect(cr, 4, row.top, width_ - 8, row.height, 4);
      cairo_fill(cr);
    }
    double left = 12 + row.depth * kIndent, middle = row.top + row.height / 2.0;
    if (row.item->image) drawImage(cr, *row.item->image, left, middle - kIconSize / 2.0, kIconSize, Ink::dark);
    // A heading cannot be picked but is still drawn dark when enabled; other rows that cannot be
    // picked are grey.
    bool plain = row.pickable() || row.item->hasSubmenu;
    if (lit) cairo_set_source_rgb(cr, 1, 1, 1);
    else if (plain && row.item->enabled) cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
    else cairo_set_source_rgb(cr, 0.6, 0.6, 0.6);
    useFont(cr, kFontSize, row.item->hasSubmenu);
    showText(cr, row.item->title, left + iconSpace_, middle);
    std::string keys = keyTextOf(*row.item);
    useFont(cr, kFontSize, false);
    if (!keys.empty()) showText(cr, keys, width_ - 12 - textWidth(cr, keys), middle);
  }
  cairo_destroy(cr);
  // Pushes cairo's pending drawing to the connection, which x_.flush then sends to the server.
  cairo_surface_flush(surface);
  cairo_surface_destroy(surface);
  x_.flush();
}

// Row ranges are half open, so y = 28 belongs to the row that starts there. Headings, separators,
// disabled rows and the padding give -1.
int PopUpMenu::rowAt(int y) const {
  for (size_t i = 0; i < rows_.size(); i++)
    if (y >= rows_[i].top && y < rows_[i].top + rows_[i].height && rows_[i].pickable()) return int(i);
  return -1;
}

void PopUpMenu::move(int step) {
  int count = int(rows_.size());
  for (int n = 0, i = highlighted_; n < count; n++) {
    // Wraps at both ends. With five rows and no highlight, Down gives (-1 + 1 + 5) % 5 = 0, and Up
    // starts from 5 and gives 4. The loop tries each row at most once, so it ends even if none is
    // pickable.
    i = ((i < 0 && step < 0 ? count : i) + step + count) % count;
    if (rows_[size_t(i)].pickable()) {
      highlighted_ = i;
      draw();
      return;
    }
  }
}

void PopUpMenu::pick(int row) {
  MenuItem item = *rows_[size_t(row)].item;  // the menu goes with the window
  Picked picked = picked_;
  close();
  // The callback runs later from the loop, when another open may have replaced menu_ and picked_,
  // so it gets copies of both.
  if (picked) x_.loop().post([picked, item] { picked(item); });
}

void PopUpMenu::onKey(const xcb_key_press_event_t& key) {
  // The unshifted keysym is used, so held modifiers do not change what a key does here.
  xcb_keysym_t keysym = keyboard_.keysymOf(key.detail);
  if (keysym == kEscape) return close();
  if (keysym == kUp || keysym == kDown) return move(keysym == kUp ? -1 : 1);
  if ((keysym == kReturn || keysym == kEnter || keysym == ' ') && highlighted_ >= 0) pick(highlighted_);
}

void PopUpMenu::onEvent(const xcb_generic_event_t& event) {
  if (window_ == XCB_NONE) return;
  uint8_t type = event.response_type & 0x7F;
  if (type == XCB_EXPOSE && reinterpret_cast<const xcb_expose_event_t&>(event).window == window_) return draw();
  if (type == XCB_KEY_PRESS) return onKey(reinterpret_cast<const xcb_key_press_event_t&>(event));
  if (type != XCB_MOTION_NOTIFY && type != XCB_BUTTON_PRESS && type != XCB_BUTTON_RELEASE) return;
  // Pointer events all carry the same coordinates; with the grab they are
  // relative to this window wherever the pointer is.
  const auto& pointer = reinterpret_cast<const xcb_button_press_event_t&>(event);
  if (pointer.event != window_) return;
  bool inside = pointer.event_x >= 0 && pointer.event_y >= 0 && pointer.event_x < width_ && pointer.event_y < height_;
  int row = inside ? rowAt(pointer.event_y) : -1;
  if (type == XCB_MOTION_NOTIFY) {
    // Repaints only when the row changes. Leaving the window or moving onto a heading clears the
    // highlight.
    if (row != highlighted_) highlighted_ = row, draw();
    return;
  }
  if (type == XCB_BUTTON_PRESS) {
    if (!inside) return close();
    // Any press inside counts, even on a heading; the row under the release decides the pick.
    pressedInside_ = true;
    return;
  }
  // The release of the click that opened the menu is not a pick.
  if (pressedInside_ && row >= 0) pick(row);
}

}  // namespace desktop::x11
