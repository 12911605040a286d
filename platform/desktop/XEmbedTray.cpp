/*
 * Keeps one small X11 window docked in the system tray and paints the button's image or title into
 * it. dock() creates the window on its first success, keeps it for later docks, and sends the tray
 * a client message asking it to take the window. After that the connection's events drive the icon
 * through onEvent(): exposure and resizing repaint it, a button release reaches the callback, and
 * the tray's destruction undocks it. setButton() may come before dock(): the button is stored and
 * applied once there is a window.
 */
#include "platform/desktop/XEmbedTray.h"

#include <cairo.h>

#include "platform/desktop/SymbolImages.h"

namespace desktop::x11 {

namespace {

constexpr uint32_t kRequestDock = 0;
// These two go into _XEMBED_INFO as version and flags. Under the XEmbed protocol the mapped flag
// asks the embedder to show the window, so nothing here maps it.
constexpr uint32_t kXEmbedVersion = 0, kXEmbedMapped = 1;

// Each screen has its own tray selection: screen 0 gives _NET_SYSTEM_TRAY_S0.
std::string traySelection(Connection& x) { return "_NET_SYSTEM_TRAY_S" + std::to_string(x.screenNumber()); }

}  // namespace

bool TrayIcon::trayRuns(Connection& x) { return x.selectionOwner(traySelection(x)) != XCB_NONE; }

TrayIcon::TrayIcon(Connection& x, std::function<void(int x, int y)> clicked) : x_(x), clicked_(std::move(clicked)) {
  // The listener captures this object's address, so the registration must not outlive the object.
  listener_ = x_.listen([this](const xcb_generic_event_t& event) { onEvent(event); });
}

TrayIcon::~TrayIcon() {
  // Unlistening comes first so that no event reaches an object being torn down. The final flush
  // pushes out the destroy request, which xcb would otherwise only buffer.
  x_.unlisten(listener_);
  if (window_ != XCB_NONE) xcb_destroy_window(x_.xcb(), window_);
  x_.flush();
}

bool TrayIcon::dock() {
  // The owner is looked up on every call, because a restarted tray has a different window.
  tray_ = x_.selectionOwner(traySelection(x_));
  if (tray_ == XCB_NONE) return false;
  xcb_connection_t* c = x_.xcb();
  if (window_ == XCB_NONE) {
    window_ = xcb_generate_id(c);
    // The tray's own background shows through where the icon is clear.
    uint32_t values[] = {XCB_BACK_PIXMAP_PARENT_RELATIVE,
                         XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                             XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window_, x_.root(), 0, 0, uint16_t(size_), uint16_t(size_), 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXMAP | XCB_CW_EVENT_MASK,
                      values);
    x_.setValues(window_, x_.atom("_XEMBED_INFO"), x_.atom("_XEMBED_INFO"), {kXEmbedVersion, kXEmbedMapped});
  }
  // While docked_ is still false this sets the names only, since draw() returns early. The picture
  // then follows with the first Expose or ConfigureNotify.
  setButton(button_);
  // The tray wants to hear of its own death too, to undock.
  uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  // X keeps event masks per client, so this does not disturb what the tray selected on its own
  // window.
  xcb_change_window_attributes(c, tray_, XCB_CW_EVENT_MASK, &mask);
  xcb_client_message_event_t message{};
  message.response_type = XCB_CLIENT_MESSAGE;
  message.format = 32;
  message.window = tray_;
  message.type = x_.atom("_NET_SYSTEM_TRAY_OPCODE");
  // The tray protocol fixes this order: timestamp, opcode, then the window to dock.
  message.data.data32[0] = x_.lastTime();
  message.data.data32[1] = kRequestDock;
  message.data.data32[2] = window_;
  xcb_send_event(c, 0, tray_, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&message));
  x_.flush();
  // Set once the request is sent, without waiting for the tray to embed the window.
  docked_ = true;
  return true;
}

void TrayIcon::setButton(const StatusButton& button) {
  button_ = button;
  if (window_ == XCB_NONE) return;
  std::string name = button.toolTip.empty() ? button.title : button.toolTip;
  x_.setText(window_, x_.atom("_NET_WM_NAME"), name);
  x_.setText(window_, XCB_ATOM_WM_NAME, name);
  draw();
}

void TrayIcon::draw() {
  if (window_ == XCB_NONE || !docked_) return;
  // Zero width and height mean up to the window's edges. The 0 after the connection suppresses
  // Expose events, which would otherwise call draw() again without end.
  xcb_clear_area(x_.xcb(), 0, window_, 0, 0, 0, 0);
  Pixmap pixmap;
  // Leaves two pixels above and below, so the default size 22 asks for a height of 18.
  int height = std::max(8, size_ - 4);
  if (button_.image) pixmap = pixmapOf(*button_.image, height);
  else if (!button_.title.empty()) pixmap = pixmapOfTitle(button_.title, height);
  if (pixmap.width > 0) {
    // Back from network-order ARGB to cairo's premultiplied pixels.
    cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, pixmap.width, pixmap.height);
    unsigned char* data = cairo_image_surface_get_data(image);
    int stride = cairo_image_surface_get_stride(image);
    for (int y = 0; y < pixmap.height; y++)
      for (int x = 0; x < pixmap.width; x++) {
        const auto* p = reinterpret_cast<const unsigned char*>(pixmap.argb.data()) + (y * pixmap.width + x) * 4;
        uint32_t a = p[0];
        // Cairo wants each colour already multiplied by alpha: alpha 128 and red 200 store 200 *
        // 128 / 255 = 100.
        uint32_t pixel = a << 24 | (p[1] * a / 255) << 16 | (p[2] * a / 255) << 8 | (p[3] * a / 255);
        *reinterpret_cast<uint32_t*>(data + y * stride + x * 4) = pixel;
      }
    // Cairo must be told that the pixels were changed behind its back before the image is used as
    // a source.
    cairo_surface_mark_dirty(image);
    cairo_surface_t* surface = x_.surface(window_, x_.rootVisual(), size_, size_);
    cairo_t* cr = cairo_create(surface);
    // Shrinks a picture wider than the window but never enlarges one. At size 22 a 44 x 18 pixmap
    // gets scale 0.5, becomes 22 x 9 and is centred at offset (0, 6.5).
    double scale = std::min(1.0, double(size_) / pixmap.width);
    cairo_translate(cr, (size_ - pixmap.width * scale) / 2, (size_ - pixmap.height * scale) / 2);
    cairo_scale(cr, scale, scale);
    cairo_set_source_surface(cr, image, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    cairo_surface_destroy(surface);
    cairo_surface_destroy(image);
  }
  x_.flush();
}

void TrayIcon::onEvent(const xcb_generic_event_t& event) {
  if (window_ == XCB_NONE) return;
  // The top bit marks events sent by another client with SendEvent; masking it lets those be
  // handled like the server's own.
  switch (event.response_type & 0x7F) {
    case XCB_EXPOSE:
      if (reinterpret_cast<const xcb_expose_event_t&>(event).window == window_) draw();
      return;
    case XCB_CONFIGURE_NOTIFY: {
      const auto& configure = reinterpret_cast<const xcb_configure_notify_event_t&>(event);
      if (configure.window != window_) return;
      // The icon is square, so the shorter side counts: a 40 x 24 window gives 24.
      size_ = std::max(8, int(std::min(configure.width, configure.height)));
      return draw();
    }
    case XCB_BUTTON_RELEASE: {
      const auto& button = reinterpret_cast<const xcb_button_release_event_t&>(event);
      // Buttons 1 to 3 are the real clicks; wheel turns arrive as 4 and up. Root coordinates are
      // passed so the caller can place things on the screen.
      if (button.event == window_ && button.detail <= 3 && clicked_) clicked_(button.root_x, button.root_y);
      return;
    }
    case XCB_DESTROY_NOTIFY:
      if (reinterpret_cast<const xcb_destroy_notify_event_t&>(event).window != tray_) return;
      // The tray's end puts the icon back on the root window: out of sight.
      docked_ = false;
      // window_ is kept, so a later dock() offers the same window to the next tray.
      xcb_unmap_window(x_.xcb(), window_);
      x_.flush();
      return;
  }
}

}  // namespace desktop::x11
