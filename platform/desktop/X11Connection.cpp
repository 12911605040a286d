/*
 * Owns the link to one X server and turns what arrives on it into calls to listeners. Construction
 * picks the screen, asks for extensions and visuals, then hooks two loop sources: one fires when
 * the descriptor is readable, the other just before the loop sleeps. Both drain the same two
 * places, the deferred queue first and XCB's own queue second, and hand each event to dispatch.
 * Requests that need an answer block for it, and events XCB reads meanwhile wait in its queue.
 * Whichever path notices a broken connection calls lose, which reports it a single time through
 * the loop.
 */
#include "platform/desktop/X11Connection.h"

#include <cstring>

#include <cairo-xcb.h>
#include <xcb/randr.h>
#include <xcb/res.h>
#include <xcb/shape.h>
#include <xcb/xfixes.h>

#include "base/Loop.h"

namespace desktop::x11 {

std::unique_ptr<Connection> Connection::open(base::Loop& loop, const std::string& display, std::string* error) {
  const char* fromEnvironment = getenv("DISPLAY");
  std::string name = display.empty() ? (fromEnvironment ? fromEnvironment : "") : display;
  if (name.empty()) {
    if (error) *error = "DISPLAY is not set";
    return nullptr;
  }
  int screenNumber = 0;
  xcb_connection_t* c = xcb_connect(name.c_str(), &screenNumber);
  // xcb_connect returns an object even on failure, so the error is asked for separately and the
  // object still has to be disconnected.
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    if (error) *error = "cannot open the X display \"" + name + "\"";
    return nullptr;
  }
  std::unique_ptr<Connection> connection(new Connection(loop, c, screenNumber, name));
  // The number comes from the display name, not from the server: ":0.3" on a server with one
  // screen yields 3, which matches no root. Returning here destroys the connection, and its
  // destructor disconnects.
  if (!connection->screen_) {
    if (error) *error = "the X display \"" + name + "\" has no screen " + std::to_string(screenNumber);
    return nullptr;
  }
  return connection;
}

Connection::Connection(base::Loop& loop, xcb_connection_t* c, int screenNumber, std::string displayName)
    : loop_(loop), c_(c), screenNumber_(screenNumber), displayName_(std::move(displayName)) {
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c_));
  for (int i = 0; screens.rem; xcb_screen_next(&screens), i++)
    if (i == screenNumber) screen_ = screens.data;
  // Without a screen the object is only fit to be destroyed: root() would dereference null, and
  // neither loop source exists yet.
  if (!screen_) return;
  queryExtensions();
  findVisuals();
  watch_ = std::make_unique<base::PollSource>(loop_, xcb_get_file_descriptor(c_),
                                              [this](bool readable, bool) { if (readable) readEvents(); });
  beforeWait_ = std::make_unique<base::BeforeWaitSource>(loop_, [this] { beforeWait(); });
}

Connection::~Connection() {
  // The loop sources go first, because disconnecting closes the descriptor they watch.
  watch_.reset();
  beforeWait_.reset();
  // Cairo's state for this connection must not outlive it (a later
  // connection at the same address would find it).
  if (cairo_) {
    cairo_device_finish(cairo_);
    cairo_device_destroy(cairo_);
  }
  xcb_disconnect(c_);
}

cairo_surface_t* Connection::surface(xcb_drawable_t drawable, xcb_visualtype_t* visual, int width, int height) {
  cairo_surface_t* surface = cairo_xcb_surface_create(c_, drawable, visual, width, height);
  // Surfaces on one connection share a cairo device, so a reference to the first one found is
  // enough for the destructor to finish it.
  if (!cairo_ && cairo_surface_get_device(surface)) cairo_ = cairo_device_reference(cairo_surface_get_device(surface));
  return surface;
}

void Connection::queryExtensions() {
  // The version queries go out together; XFixes and X-Resource only answer
  // requests of the version a client announced.
  auto randr = xcb_randr_query_version(c_, 1, 5);
  auto fixes = xcb_xfixes_query_version(c_, 5, 0);
  auto shape = xcb_shape_query_version(c_);
  auto res = xcb_res_query_version(c_, 1, 2);
  const xcb_query_extension_reply_t* randrData = xcb_get_extension_data(c_, &xcb_randr_id);
  hasRandr_ = randrData && randrData->present;
  // The event base is recorded as soon as the extension is present, even if the version check
  // below then clears hasRandr_.
  if (hasRandr_) randrEvent_ = randrData->first_event;
  Owned<xcb_randr_query_version_reply_t> randrVersion(xcb_randr_query_version_reply(c_, randr, nullptr));
  // Version 1.4 fails this test, while 1.5 and 2.0 pass. A missing reply counts as no support,
  // here and for the other extensions.
  hasRandr_ = hasRandr_ && randrVersion &&
              (randrVersion->major_version > 1 || randrVersion->minor_version >= 5);
  Owned<xcb_xfixes_query_version_reply_t> fixesVersion(xcb_xfixes_query_version_reply(c_, fixes, nullptr));
  hasXFixes_ = fixesVersion && fixesVersion->major_version >= 2;
  Owned<xcb_shape_query_version_reply_t> shapeVersion(xcb_shape_query_version_reply(c_, shape, nullptr));
  hasShape_ = shapeVersion != nullptr;
  Owned<xcb_res_query_version_reply_t> resVersion(xcb_res_query_version_reply(c_, res, nullptr));
  hasXRes_ = resVersion && (resVersion->server_major > 1 || resVersion->server_minor >= 2);
}

// Walks every visual of every depth on the screen. The root visual is matched by its id, and the
// first 32-bit TrueColor one is kept for translucent windows. Both pointers lead into the setup
// data that XCB owns, so they are valid until the disconnect.
void Connection::findVisuals() {
  for (auto depths = xcb_screen_allowed_depths_iterator(screen_); depths.rem; xcb_depth_next(&depths)) {
    for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem; xcb_visualtype_next(&visuals)) {
      xcb_visualtype_t* visual = visuals.data;
      if (visual->visual_id == screen_->root_visual) rootVisual_ = visual;
      if (depths.data->depth == 32 && visual->_class == XCB_VISUAL_CLASS_TRUE_COLOR && !argbVisual_)
        argbVisual_ = visual;
    }
  }
}

xcb_atom_t Connection::atom(const std::string& name) {
  if (auto it = atoms_.find(name); it != atoms_.end()) return it->second;
  // Blocks for a round trip on a miss. The second lookup tells whether a reply came: a failure is
  // not cached, so the next call asks again.
  internAll({name});
  auto it = atoms_.find(name);
  return it == atoms_.end() ? XCB_NONE : it->second;
}

void Connection::internAll(const std::vector<std::string>& names) {
  std::vector<std::pair<std::string, xcb_intern_atom_cookie_t>> asked;
  // All requests are sent before any reply is awaited, so ten unknown names cost about one wait
  // instead of ten. A name given twice is asked for twice and simply stored again with the same
  // atom.
  for (const std::string& name : names)
    if (!atoms_.count(name)) asked.push_back({name, xcb_intern_atom(c_, 0, uint16_t(name.size()), name.data())});
  for (auto& [name, cookie] : asked) {
    Owned<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(c_, cookie, nullptr));
    if (reply) atoms_[name] = reply->atom;  // a lost server caches nothing
  }
}

xcb_window_t Connection::selectionOwner(const std::string& selection) {
  auto cookie = xcb_get_selection_owner(c_, atom(selection));
  Owned<xcb_get_selection_owner_reply_t> reply(xcb_get_selection_owner_reply(c_, cookie, nullptr));
  return reply ? reply->owner : XCB_NONE;
}

int Connection::listen(Listener listener) {
  // Tokens start at 1, which leaves 0 free for callers to mean that they are not listening.
  int token = nextToken_++;
  listeners_.push_back({token, std::move(listener)});
  return token;
}

void Connection::unlisten(int token) {
  std::erase_if(listeners_, [token](const auto& entry) { return entry.first == token; });
}

bool Connection::lost() const { return xcb_connection_has_error(c_) != 0; }

void Connection::flush() {
  if (!lost()) xcb_flush(c_);
}

void Connection::dispatch(const xcb_generic_event_t& event) {
  // The top bit marks events sent by another client, so it is masked off before comparing.
  switch (event.response_type & 0x7F) {
    case XCB_KEY_PRESS:
    case XCB_KEY_RELEASE:
    case XCB_BUTTON_PRESS:
    case XCB_BUTTON_RELEASE:
    case XCB_MOTION_NOTIFY:
      // Key, button and motion events keep the time at the same offset, so one cast serves all
      // five.
      lastTime_ = reinterpret_cast<const xcb_key_press_event_t&>(event).time;
      break;
    case XCB_PROPERTY_NOTIFY:
      lastTime_ = reinterpret_cast<const xcb_property_notify_event_t&>(event).time;
      break;
  }
  // A listener may add or remove listeners while being told.
  auto told = listeners_;
  // Walking a copy means that a listener removed during this round is still called for this event,
  // and one added during it first hears the next.
  for (auto& [token, listener] : told) listener(event);
}

void Connection::readEvents() {
  while (!deferred_.empty()) {
    // Deferred events arrived before anything still unread, so they go first to keep the order.
    // Each leaves the queue before its dispatch, since a listener may itself defer more.
    Event event = std::move(deferred_.front());
    deferred_.pop_front();
    dispatch(*event);
  }
  while (Event event{xcb_poll_for_event(c_)}) dispatch(*event);
  // Polling returns null both for "nothing yet" and for a broken connection; only this check tells
  // them apart.
  if (lost()) lose();
}

void Connection::beforeWait() {
  if (lost()) return lose();
  xcb_flush(c_);
  while (!deferred_.empty()) {
    Event event = std::move(deferred_.front());
    deferred_.pop_front();
    dispatch(*event);
  }
  // Events read while a reply was awaited: the descriptor will not wake the
  // loop for them.
  while (Event event{xcb_poll_for_queued_event(c_)}) dispatch(*event);
  // Listeners may have queued requests while being told, and these would otherwise stay in the
  // buffer while the loop sleeps.
  xcb_flush(c_);
  if (lost()) lose();
}

void Connection::lose() {
  if (lostReported_) return;
  lostReported_ = true;
  // The watch goes at once (the descriptor stays readable for ever); the
  // owner hears of it from the loop, outside whatever call noticed it.
  watch_.reset();
  beforeWait_.reset();
  loop_.post([this, alive = std::weak_ptr<int>(alive_)] {
    if (alive.lock() && onLost_) onLost_();
  });
}

Event Connection::waitForEvent() {
  // The server must have the pending requests before this blocks, or it could wait for ever on an
  // answer to something never sent. Only XCB is read here, not the deferred queue, so an event the
  // modal loop hands back does not return to it at once.
  xcb_flush(c_);
  Event event{xcb_wait_for_event(c_)};
  if (!event) lose();
  return event;
}

void Connection::defer(Event event) { deferred_.push_back(std::move(event)); }

// ---------------------------------------------------------------- properties

std::optional<Connection::Property> Connection::property(xcb_window_t window, xcb_atom_t name, xcb_atom_t type) {
  if (name == XCB_NONE) return std::nullopt;
  // The length counts 4-byte units, so at most 4 MiB is fetched and a longer value is cut there.
  auto cookie = xcb_get_property(c_, 0, window, name, type, 0, 1 << 20);
  Owned<xcb_get_property_reply_t> reply(xcb_get_property_reply(c_, cookie, nullptr));
  if (!reply || reply->type == XCB_NONE) return std::nullopt;
  Property property;
  property.type = reply->type;
  property.format = reply->format;
  int length = xcb_get_property_value_length(reply.get());
  property.bytes.assign(static_cast<const char*>(xcb_get_property_value(reply.get())), size_t(std::max(0, length)));
  return property;
}

std::vector<uint32_t> Connection::values(xcb_window_t window, xcb_atom_t name) {
  std::vector<uint32_t> result;
  auto found = property(window, name);
  // Values of format 32 are packed in 4 bytes each on the wire: 12 bytes give 3 values. Other
  // formats give an empty list, as a missing property does.
  if (!found || found->format != 32) return result;
  result.resize(found->bytes.size() / 4);
  memcpy(result.data(), found->bytes.data(), result.size() * 4);
  return result;
}

std::optional<std::string> Connection::text(xcb_window_t window, xcb_atom_t name) {
  auto found = property(window, name);
  if (!found || found->format != 8 || found->bytes.empty()) return std::nullopt;
  std::string value = found->bytes;
  // Keeps what precedes the first NUL, so "a\0b" gives "a", and a value that starts with NUL
  // counts as absent.
  if (size_t end = value.find('\0'); end != std::string::npos) value.resize(end);
  if (value.empty()) return std::nullopt;
  return value;
}

std::vector<std::string> Connection::texts(xcb_window_t window, xcb_atom_t name) {
  std::vector<std::string> result;
  auto found = property(window, name);
  if (!found || found->format != 8) return result;
  size_t start = 0;
  const std::string& bytes = found->bytes;
  // For the four bytes "a\0B\0", start moves 0, 2, 4 and stops with "a" and "B", so the closing
  // NUL adds no empty entry. An empty text between separators is kept, which preserves the
  // positions of those after it.
  while (start < bytes.size()) {
    size_t end = bytes.find('\0', start);
    if (end == std::string::npos) end = bytes.size();
    result.push_back(bytes.substr(start, end - start));
    start = end + 1;
  }
  return result;
}

void Connection::setValues(xcb_window_t window, xcb_atom_t name, xcb_atom_t type,
                           const std::vector<uint32_t>& values) {
  xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window, name, type, 32, uint32_t(values.size()), values.data());
}

void Connection::setText(xcb_window_t window, xcb_atom_t name, const std::string& text) {
  // The length excludes the terminating NUL. The first use of the type's atom may wait for the
  // server.
  xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window, name, atom("UTF8_STRING"), 8, uint32_t(text.size()),
                      text.data());
}

void Connection::sendToRoot(xcb_window_t window, xcb_atom_t type, const std::vector<uint32_t>& data) {
  xcb_client_message_event_t message{};
  message.response_type = XCB_CLIENT_MESSAGE;
  message.format = 32;
  message.window = window;
  message.type = type;
  // The message has room for five values: unused ones stay zero and a sixth is dropped.
  for (size_t i = 0; i < data.size() && i < 5; i++) message.data.data32[i] = data[i];
  // The event goes to the root, while message.window names the window it is about. The two masks
  // select the clients that manage or watch the root's children, the window manager among them.
  xcb_send_event(c_, 0, root(), XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&message));
}

}  // namespace desktop::x11
