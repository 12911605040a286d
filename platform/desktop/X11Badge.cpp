/*
 * Draws a text label on a rounded, translucent background in a window that bypasses the window
 * manager and, with XFixes, lets clicks through. The window is created once, unmapped; show moves,
 * shapes, maps and paints it, and hide unmaps it for reuse. Later repaints come from Expose
 * events, through a listener on the shared connection, which must outlive the badge.
 */
#include "platform/desktop/X11Badge.h"

#include <algorithm>
#include <cmath>

#include <cairo.h>
#include <xcb/shape.h>
#include <xcb/xfixes.h>

#include "platform/desktop/Drawing.h"

namespace desktop::x11 {

Badge::Badge(Connection& x, const BadgeLook& look) : x_(x), look_(look) {
  xcb_connection_t* c = x_.xcb();
  // Prefers a visual with an alpha channel. Depth, visual and colormap have to agree, or the
  // server refuses to create the window.
  visual_ = x_.argbVisual() ? x_.argbVisual() : x_.rootVisual();
  uint8_t depth = x_.argbVisual() ? 32 : x_.screen()->root_depth;
  if (x_.argbVisual()) {
    colormap_ = xcb_generate_id(c);
    xcb_create_colormap(c, XCB_COLORMAP_ALLOC_NONE, colormap_, x_.root(), visual_->visual_id);
  }
  window_ = xcb_generate_id(c);
  // A window of another depth than its parent needs its own border pixel
  // and colormap.
  uint32_t values[] = {0, 0, 1, XCB_EVENT_MASK_EXPOSURE, colormap_ ? colormap_ : x_.screen()->default_colormap};
  xcb_create_window(c, depth, window_, x_.root(), 0, 0, uint16_t(look.width), uint16_t(look.height), 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, visual_->visual_id,
                    XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK |
                        XCB_CW_COLORMAP,
                    values);
  x_.setValues(window_, x_.atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, {x_.atom("_NET_WM_WINDOW_TYPE_NOTIFICATION")});
  x_.setText(window_, x_.atom("_NET_WM_NAME"), "badge");
  if (x_.hasXFixes()) {
    // An empty input region makes the pointer act on whatever lies beneath the badge. The server
    // copies the region into the window's shape, so it can be destroyed at once.
    xcb_xfixes_region_t empty = xcb_generate_id(c);
    xcb_xfixes_create_region(c, empty, 0, nullptr);
    xcb_xfixes_set_window_shape_region(c, window_, XCB_SHAPE_SK_INPUT, 0, 0, empty);
    xcb_xfixes_destroy_region(c, empty);
  }
  listener_ = x_.listen([this](const xcb_generic_event_t& event) { onEvent(event); });
  x_.flush();
}

Badge::~Badge() {
  // The listener captured this object, so it goes first; no event may reach a badge being torn
  // down.
  x_.unlisten(listener_);
  xcb_destroy_window(x_.xcb(), window_);
  if (colormap_) xcb_free_colormap(x_.xcb(), colormap_);
  x_.flush();
}

void Badge::show(const std::string& text, const RootRect& frame) {
  text_ = text;
  frame_ = frame;
  // X rejects a window of zero width or height, so both are kept at 1 or more.
  frame_.width = std::max(1, frame_.width);
  frame_.height = std::max(1, frame_.height);
  uint32_t geometry[] = {uint32_t(frame_.x), uint32_t(frame_.y), uint32_t(frame_.width), uint32_t(frame_.height),
                         XCB_STACK_MODE_ABOVE};
  xcb_configure_window(x_.xcb(), window_,
                       XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                           XCB_CONFIG_WINDOW_HEIGHT | XCB_CONFIG_WINDOW_STACK_MODE,
                       geometry);
  // With a compositor the clear corners are clear; without one they would
  // show black, so the shape cuts them.
  clipCorners(x_.selectionOwner("_NET_WM_CM_S" + std::to_string(x_.screenNumber())) == XCB_NONE);
  xcb_map_window(x_.xcb(), window_);
  // Has to be set before drawing, since draw does nothing while the badge is hidden.
  visible_ = true;
  draw();
}

void Badge::hide() {
  xcb_unmap_window(x_.xcb(), window_);
  visible_ = false;
  x_.flush();
}

void Badge::clipCorners(bool clip) {
  if (!x_.hasShape()) return;
  if (!clip) {
    // Removing the mask restores the plain rectangle, undoing clipping from an earlier show.
    xcb_shape_mask(x_.xcb(), XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING, window_, 0, 0, XCB_NONE);
    return;
  }
  // One rectangle per row, inset where the rounded ends curve.
  double r = std::min({look_.cornerRadius, frame_.height / 2.0, frame_.width / 2.0});
  std::vector<xcb_rectangle_t> rows;
  for (int y = 0; y < frame_.height; y++) {
    double dy = 0;
    if (y + 0.5 < r) dy = r - (y + 0.5);
    else if (y + 0.5 > frame_.height - r) dy = (y + 0.5) - (frame_.height - r);
    // The distance from the edge to the circle at the middle of the row. With r = 8, row 0 has dy
    // = 7.5, so the inset is 8 - sqrt(7.75), about 5.2, rounded to 5; by row 7 it is 0. The rows
    // run top to bottom without overlap, as the banded ordering below promises.
    int inset = int(std::lround(r - std::sqrt(std::max(0.0, r * r - dy * dy))));
    rows.push_back({int16_t(inset), int16_t(y), uint16_t(std::max(0, frame_.width - 2 * inset)), 1});
  }
  xcb_shape_rectangles(x_.xcb(), XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING, XCB_CLIP_ORDERING_YX_BANDED, window_, 0, 0,
                       uint32_t(rows.size()), rows.data());
}

void Badge::draw() {
  if (!visible_) return;
  cairo_surface_t* surface = x_.surface(window_, visual_, frame_.width, frame_.height);
  cairo_t* cr = cairo_create(surface);
  // Replaces the old pixels with clear ones; painting transparent colour with the usual operator
  // would leave them as they were.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_rgba(cr, 0, 0, 0, 0);
  cairo_paint(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  double w = frame_.width, h = frame_.height;
  double r = std::min({look_.cornerRadius, h / 2, w / 2});
  roundedRect(cr, 0, 0, w, h, r);
  cairo_set_source_rgba(cr, 0, 0, 0, look_.backgroundAlpha);
  cairo_fill(cr);
  // The label: one line, centred in a band of the label's height.
  useFont(cr, look_.fontSize, look_.fontWeight > 0.2);  // semibold and above draw bold
  cairo_set_source_rgb(cr, 1, 1, 1);
  showText(cr, text_, (w - textWidth(cr, text_)) / 2, h / 2);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  cairo_surface_destroy(surface);
  x_.flush();
}

void Badge::onEvent(const xcb_generic_event_t& event) {
  if ((event.response_type & 0x7F) != XCB_EXPOSE) return;
  const auto& expose = reinterpret_cast<const xcb_expose_event_t&>(event);
  // The count tells how many Expose events still follow, so a series causes one full repaint, at
  // its last event.
  if (expose.window == window_ && expose.count == 0) draw();
}

}  // namespace desktop::x11
