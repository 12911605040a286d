// The status item as a StatusNotifierItem on the session bus, with its menu
// as com.canonical.dbusmenu. The item is exported under its own bus name
// (org.kde.StatusNotifierItem-<pid>-1) and registered with the
// org.kde.StatusNotifierWatcher, again whenever a watcher (re)appears; the
// panels showing status items (the hosts) learn of it from the watcher.
//
// The item says it is only a menu (ItemIsMenu): hosts open the exported
// menu on a click. A host that asks the item itself to show something
// (Activate, ContextMenu) gets the menu popped up at the point it names.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/desktop/DBusMenu.h"
#include "platform/desktop/Desktop.h"

namespace desktop::x11 {

class SessionBus;

inline constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";

class StatusNotifier {
 public:
  // `id` is the item's Id (the application's identifier).
  StatusNotifier(base::Loop& loop, SessionBus& bus, const std::string& id);
  ~StatusNotifier();
  StatusNotifier(const StatusNotifier&) = delete;
  StatusNotifier& operator=(const StatusNotifier&) = delete;

  const std::string& busName() const { return busName_; }
  DBusMenu& menu() { return *menu_; }
  void setButton(const StatusButton& button);
  // Told whether a watcher runs, at once and whenever that changes.
  void onWatcher(std::function<void(bool present)> told);
  // Host requests to show the menu at a root-window point.
  void onPopUp(std::function<void(int x, int y)> popUp) { popUp_ = std::move(popUp); }

 private:
  static const sd_bus_vtable* vtable();
  static int property(sd_bus* bus, const char* path, const char* interface, const char* name, sd_bus_message* reply,
                      void* self, sd_bus_error* error);
  static int activate(sd_bus_message* m, void* self, sd_bus_error* error);
  static int ignore(sd_bus_message* m, void* self, sd_bus_error* error);
  static int ownerChanged(sd_bus_message* m, void* self, sd_bus_error* error);
  int appendPixmaps(sd_bus_message* reply) const;
  void registerWithTheWatcher();

  base::Loop& loop_;
  SessionBus& bus_;
  std::string id_;
  std::string busName_;
  StatusButton button_;
  std::unique_ptr<DBusMenu> menu_;
  sd_bus_slot* objectSlot_ = nullptr;
  sd_bus_slot* matchSlot_ = nullptr;
  sd_bus_slot* registerSlot_ = nullptr;
  std::function<void(bool)> watcherTold_;
  std::function<void(int, int)> popUp_;
};

}  // namespace desktop::x11
