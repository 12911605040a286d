/*
 * Exports a status item on the session bus and keeps it registered with whichever watcher is
 * running. The constructor puts the object, its menu and its bus name in place and subscribes to
 * owner changes; onWatcher() then makes the first registration, and ownerChanged() repeats it for
 * later watchers. Hosts read the item through property(), which answers from the button stored by
 * setButton(). Clicks that reach the item are answered first and handed to the pop-up callback
 * through the loop.
 */
#include "platform/desktop/StatusNotifier.h"

#include <unistd.h>

#include <systemd/sd-bus.h>

#include "base/Loop.h"
#include "platform/desktop/SessionBus.h"
#include "platform/desktop/SymbolImages.h"

namespace desktop::x11 {

namespace {

// Registration passes just a bus name, and the watcher then expects the item at this conventional
// path.
constexpr char kPath[] = "/StatusNotifierItem";
constexpr char kInterface[] = "org.kde.StatusNotifierItem";
// Hosts pick the size that fits their panel; these cover the usual ones.
constexpr int kIconHeights[] = {16, 22, 24, 32, 48};

}  // namespace

StatusNotifier::StatusNotifier(base::Loop& loop, SessionBus& bus, const std::string& id)
    : loop_(loop), bus_(bus), id_(id) {
  // The pid keeps the names of several processes apart. The final number is fixed, so a process
  // can hold one such item at a time.
  busName_ = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
  sd_bus* b = bus_.bus();
  // Shares the item's connection, so the path in the Menu property is found under the same bus
  // name.
  menu_ = std::make_unique<DBusMenu>(loop_, b);
  // The object is exported before the name is requested, so whoever sees the name appear finds the
  // object behind it.
  sd_bus_add_object_vtable(b, &objectSlot_, kPath, kInterface, vtable(), this);
  sd_bus_request_name(b, busName_.c_str(), 0);
  // Subscribed here, before onWatcher() asks for the current owner, so a watcher that starts in
  // between is not missed.
  sd_bus_match_signal_async(b, &matchSlot_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                            "NameOwnerChanged", ownerChanged, nullptr, this);
}

StatusNotifier::~StatusNotifier() {
  // Dropping a slot ends its callback, and these slots carry this object as their user data. Null
  // slots are accepted, as when no registration was made. The bus must outlive the item, since its
  // name is released last.
  sd_bus_slot_unref(registerSlot_);
  sd_bus_slot_unref(matchSlot_);
  sd_bus_slot_unref(objectSlot_);
  sd_bus_release_name(bus_.bus(), busName_.c_str());
}

// The callback is stored and then called before this returns; later calls come from
// ownerChanged().
void StatusNotifier::onWatcher(std::function<void(bool present)> told) {
  watcherTold_ = std::move(told);
  bool present = bus_.hasOwner(kWatcherName);
  if (present) registerWithTheWatcher();
  if (watcherTold_) watcherTold_(present);
}

void StatusNotifier::registerWithTheWatcher() {
  // Drops a registration still waiting for its answer, so that at most one is pending.
  sd_bus_slot_unref(registerSlot_);
  registerSlot_ = nullptr;
  // The answer says nothing worth acting on (a refusal leaves the item
  // unshown, as no watcher would), but this sd-bus wants a callback.
  auto ignored = [](sd_bus_message*, void*, sd_bus_error*) { return 0; };
  sd_bus_call_method_async(bus_.bus(), &registerSlot_, kWatcherName, "/StatusNotifierWatcher", kWatcherName,
                           "RegisterStatusNotifierItem", ignored, nullptr, "s", busName_.c_str());
}

int StatusNotifier::ownerChanged(sd_bus_message* m, void* self, sd_bus_error*) {
  auto* item = static_cast<StatusNotifier*>(self);
  const char *name = nullptr, *before = nullptr, *after = nullptr;
  // The signal carries a name, its old owner and its new owner, and arrives for every name on the
  // bus. An empty new owner means the name is gone: "", ":1.42" is a watcher starting, ":1.42", ""
  // is one leaving.
  if (sd_bus_message_read(m, "sss", &name, &before, &after) < 0) return 0;
  if (std::string(name) != kWatcherName) return 0;
  bool present = after && *after;
  // A new watcher knows nothing of items registered with an earlier one.
  if (present) item->registerWithTheWatcher();
  if (item->watcherTold_) item->watcherTold_(present);
  return 0;
}

void StatusNotifier::setButton(const StatusButton& button) {
  button_ = button;
  sd_bus* b = bus_.bus();
  // The signals carry no values. They tell hosts to read the properties again, and property() then
  // answers from the new button.
  for (const char* signal : {"NewIcon", "NewTitle", "NewToolTip"})
    sd_bus_emit_signal(b, kPath, kInterface, signal, "");
}

// Writes an array with one (width, height, bytes) entry for each height. The first failure is kept
// in r and skips the remaining writes, so the caller gets that error.
int StatusNotifier::appendPixmaps(sd_bus_message* reply) const {
  int r = sd_bus_message_open_container(reply, 'a', "(iiay)");
  for (int height : kIconHeights) {
    Pixmap pixmap;
    // An image wins over a title. With neither, the loop ends at once and the array is sent empty,
    // which is still a valid value.
    if (button_.image) pixmap = pixmapOf(*button_.image, height);
    else if (!button_.title.empty()) pixmap = pixmapOfTitle(button_.title, height);
    else break;
    if (r >= 0) r = sd_bus_message_open_container(reply, 'r', "iiay");
    if (r >= 0) r = sd_bus_message_append(reply, "ii", pixmap.width, pixmap.height);
    // Four bytes for each pixel: a square of height 22 gives 22 * 22 * 4 = 1936 bytes.
    if (r >= 0) r = sd_bus_message_append_array(reply, 'y', pixmap.argb.data(), pixmap.argb.size());
    if (r >= 0) r = sd_bus_message_close_container(reply);
  }
  if (r >= 0) r = sd_bus_message_close_container(reply);
  return r;
}

// One getter serves the whole table, told apart by name. What each branch appends must match the
// signature given in vtable(), or the read fails.
int StatusNotifier::property(sd_bus*, const char*, const char*, const char* name, sd_bus_message* reply, void* self,
                             sd_bus_error*) {
  auto* item = static_cast<StatusNotifier*>(self);
  std::string property = name;
  const StatusButton& button = item->button_;
  // Without a tool tip the button's title stands in, both for Title and for ToolTip.
  std::string title = button.toolTip.empty() ? button.title : button.toolTip;
  if (property == "Category") return sd_bus_message_append(reply, "s", "ApplicationStatus");
  if (property == "Id") return sd_bus_message_append(reply, "s", item->id_.c_str());
  if (property == "Title") return sd_bus_message_append(reply, "s", title.c_str());
  if (property == "Status") return sd_bus_message_append(reply, "s", "Active");
  if (property == "WindowId") return sd_bus_message_append(reply, "i", 0);
  if (property == "ItemIsMenu") return sd_bus_message_append(reply, "b", 1);
  if (property == "Menu") return sd_bus_message_append(reply, "o", kDBusMenuPath);
  if (property == "IconPixmap") return item->appendPixmaps(reply);
  // The 0 is the element count of an empty array, so no element values follow it.
  if (property == "OverlayIconPixmap" || property == "AttentionIconPixmap")
    return sd_bus_message_append(reply, "a(iiay)", 0);
  if (property == "ToolTip") {
    // Icon name, icon pixmaps, title, description.
    int r = sd_bus_message_open_container(reply, 'r', "sa(iiay)ss");
    // The 0 is again an array count: the title fills the third field of the structure, not an
    // element.
    if (r >= 0) r = sd_bus_message_append(reply, "sa(iiay)ss", "", 0, title.c_str(), "");
    if (r >= 0) r = sd_bus_message_close_container(reply);
    return r;
  }
  // Reached by the remaining names, which vtable() declares as strings. A new property of another
  // type needs a branch of its own above.
  return sd_bus_message_append(reply, "s", "");  // the icon names: the pixmaps are the icon
}

// Serves both Activate and ContextMenu, which pass the same two coordinates.
int StatusNotifier::activate(sd_bus_message* m, void* self, sd_bus_error*) {
  auto* item = static_cast<StatusNotifier*>(self);
  int32_t x = 0, y = 0;
  int r = sd_bus_message_read(m, "ii", &x, &y);
  if (r < 0) return r;
  if (item->popUp_) {
    // After the host has its answer: popping up grabs the pointer.
    auto popUp = item->popUp_;
    // The task owns a copy of the callback and does not reach back into the item when it runs.
    item->loop_.post([popUp, x, y] { popUp(x, y); });
  }
  // Answered even when no callback is set, so the host is not left waiting.
  return sd_bus_reply_method_return(m, "");
}

// The empty answer keeps the caller from running into its timeout.
int StatusNotifier::ignore(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, ""); }

const sd_bus_vtable* StatusNotifier::vtable() {
  // Static because sd-bus keeps pointing at the table for as long as the object is exported.
  // Properties marked CONST keep one value for the item's lifetime and may be cached by clients;
  // the title, the tool tip and the icon pixmaps follow the button and are not marked.
  static const sd_bus_vtable table[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_PROPERTY("Category", "s", property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("Id", "s", property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("Title", "s", property, 0, 0),
      SD_BUS_PROPERTY("Status", "s", property, 0, 0),
      SD_BUS_PROPERTY("WindowId", "i", property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("IconName", "s", property, 0, 0),
      SD_BUS_PROPERTY("IconPixmap", "a(iiay)", property, 0, 0),
      SD_BUS_PROPERTY("OverlayIconName", "s", property, 0, 0),
      SD_BUS_PROPERTY("OverlayIconPixmap", "a(iiay)", property, 0, 0),
      SD_BUS_PROPERTY("AttentionIconName", "s", property, 0, 0),
      SD_BUS_PROPERTY("AttentionIconPixmap", "a(iiay)", property, 0, 0),
      SD_BUS_PROPERTY("AttentionMovieName", "s", property, 0, 0),
      SD_BUS_PROPERTY("IconThemePath", "s", property, 0, 0),
      SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", property, 0, 0),
      SD_BUS_PROPERTY("ItemIsMenu", "b", property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("Menu", "o", property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_METHOD("ContextMenu", "ii", "", activate, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("Activate", "ii", "", activate, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("SecondaryActivate", "ii", "", ignore, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("Scroll", "is", "", ignore, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_SIGNAL("NewTitle", "", 0),
      SD_BUS_SIGNAL("NewIcon", "", 0),
      SD_BUS_SIGNAL("NewAttentionIcon", "", 0),
      SD_BUS_SIGNAL("NewOverlayIcon", "", 0),
      SD_BUS_SIGNAL("NewToolTip", "", 0),
      SD_BUS_SIGNAL("NewStatus", "s", 0),
      SD_BUS_VTABLE_END,
  };
  return table;
}

}  // namespace desktop::x11
