// One connection to an X server, watched by the main loop.
//
// XCB rather than Xlib: a broken connection only makes every later request
// fail quietly (Xlib would exit the process from its IO error handler, with
// the child's state unsaved), and errors of requests come back to the caller
// that asked to check them instead of to a process-wide handler.
//
// The connection's descriptor is watched by the loop; just before the loop
// waits, requests are flushed and events that XCB already read (while it
// waited for a reply) are dispatched, so nothing sits in its buffers.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <xcb/xcb.h>

typedef struct _cairo_surface cairo_surface_t;
typedef struct _cairo_device cairo_device_t;

namespace base {
class Loop;
class PollSource;
class BeforeWaitSource;
}  // namespace base

namespace desktop::x11 {

struct FreeDeleter {
  void operator()(void* pointer) const { free(pointer); }
};
// A reply or an event as XCB allocates it.
template <typename T>
using Owned = std::unique_ptr<T, FreeDeleter>;
using Event = Owned<xcb_generic_event_t>;

// X protocol error codes seen here.
constexpr uint8_t kBadAccess = 10;

class Connection {
 public:
  // Opens `display` ("" for $DISPLAY). Null, with a description in `error`,
  // when there is no display to open.
  static std::unique_ptr<Connection> open(base::Loop& loop, const std::string& display, std::string* error);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  xcb_connection_t* xcb() const { return c_; }
  xcb_screen_t* screen() const { return screen_; }
  xcb_window_t root() const { return screen_->root; }
  int screenNumber() const { return screenNumber_; }
  // The client owning a selection (a manager: window manager, tray,
  // compositor); XCB_NONE when none does.
  xcb_window_t selectionOwner(const std::string& selection);
  base::Loop& loop() { return loop_; }
  const std::string& displayName() const { return displayName_; }

  // Interned once, then from the cache. 0 when the server is gone.
  xcb_atom_t atom(const std::string& name);
  // Interns many names in one round trip.
  void internAll(const std::vector<std::string>& names);

  // Every event is offered to every listener, in the order they listen.
  using Listener = std::function<void(const xcb_generic_event_t& event)>;
  int listen(Listener listener);
  void unlisten(int token);
  // Called once, on the loop, when the server went away or the connection
  // broke. Every request made afterwards does nothing.
  void onLost(std::function<void()> handler) { onLost_ = std::move(handler); }
  bool lost() const;

  // For a modal loop: blocks until the next event. Events the modal loop
  // does not take are handed back with `defer` and dispatched once the loop
  // runs again. Null when the connection is lost.
  Event waitForEvent();
  void defer(Event event);
  void flush();

  // --- Properties
  struct Property {
    xcb_atom_t type = XCB_NONE;
    uint8_t format = 0;
    std::string bytes;
  };
  std::optional<Property> property(xcb_window_t window, xcb_atom_t name, xcb_atom_t type = XCB_ATOM_ANY);
  // A list of 32-bit values (CARDINAL, WINDOW, ATOM); empty when absent.
  std::vector<uint32_t> values(xcb_window_t window, xcb_atom_t name);
  // An 8-bit text property; absent when missing or empty.
  std::optional<std::string> text(xcb_window_t window, xcb_atom_t name);
  // A list of NUL-separated texts (WM_CLASS: instance, class).
  std::vector<std::string> texts(xcb_window_t window, xcb_atom_t name);
  void setValues(xcb_window_t window, xcb_atom_t name, xcb_atom_t type, const std::vector<uint32_t>& values);
  void setText(xcb_window_t window, xcb_atom_t name, const std::string& text);  // UTF8_STRING

  // Sends a 32-bit client message to the root window, as EWMH asks of
  // requests to the window manager.
  void sendToRoot(xcb_window_t window, xcb_atom_t type, const std::vector<uint32_t>& data);

  // --- Extensions (first event code, 0 when the server lacks it)
  uint8_t randrEvent() const { return randrEvent_; }
  bool hasRandr() const { return hasRandr_; }
  bool hasXFixes() const { return hasXFixes_; }
  bool hasShape() const { return hasShape_; }
  bool hasXRes() const { return hasXRes_; }

  // The 32-bit TrueColor visual with alpha, when the server has one.
  xcb_visualtype_t* argbVisual() const { return argbVisual_; }
  xcb_visualtype_t* rootVisual() const { return rootVisual_; }

  // A cairo surface drawing into a window of this connection. Cairo keeps
  // its own state per connection, which goes with the connection.
  cairo_surface_t* surface(xcb_drawable_t drawable, xcb_visualtype_t* visual, int width, int height);

  // The server's time as of its last event (for activation requests).
  xcb_timestamp_t lastTime() const { return lastTime_; }

 private:
  Connection(base::Loop& loop, xcb_connection_t* c, int screenNumber, std::string displayName);
  void queryExtensions();
  void findVisuals();
  void readEvents();
  void beforeWait();
  void dispatch(const xcb_generic_event_t& event);
  void lose();

  base::Loop& loop_;
  xcb_connection_t* c_;
  xcb_screen_t* screen_ = nullptr;
  int screenNumber_ = 0;
  std::string displayName_;
  std::map<std::string, xcb_atom_t> atoms_;
  int nextToken_ = 1;
  std::vector<std::pair<int, Listener>> listeners_;
  std::deque<Event> deferred_;
  std::function<void()> onLost_;
  bool lostReported_ = false;
  std::unique_ptr<base::PollSource> watch_;
  std::unique_ptr<base::BeforeWaitSource> beforeWait_;
  uint8_t randrEvent_ = 0;
  bool hasRandr_ = false, hasXFixes_ = false, hasShape_ = false, hasXRes_ = false;
  xcb_visualtype_t* argbVisual_ = nullptr;
  xcb_visualtype_t* rootVisual_ = nullptr;
  xcb_timestamp_t lastTime_ = XCB_CURRENT_TIME;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);  // for work posted to the loop
  cairo_device_t* cairo_ = nullptr;
};

}  // namespace desktop::x11
