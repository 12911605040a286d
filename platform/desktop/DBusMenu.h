// The application's menu exported on the session bus as
// com.canonical.dbusmenu, the menu protocol of StatusNotifierItem hosts.
//
// Items are numbered depth first from 1 (0 is the root) each time the menu
// is replaced, and the new layout revision is announced with LayoutUpdated.
// An item's properties: "type" ("separator"), "label" (the title; a literal
// "_" doubled, since a single one marks a mnemonic), "enabled", "icon-data"
// (the image as PNG), "shortcut" (the key equivalent as modifier and key
// names) and "children-display" ("submenu"). A host's "clicked" event on a
// pickable, enabled item reaches the menu handler as a pick; AboutToShow
// on the root tells it that the menu opens.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <systemd/sd-bus.h>

#include "platform/desktop/Desktop.h"


namespace base {
class Loop;
}

namespace desktop::x11 {

inline constexpr char kDBusMenuPath[] = "/MenuBar";

// A key equivalent and its menu modifier flags as dbusmenu shortcut names
// ("Control", "Alt", "Shift", "Super", then the key's keysym name); empty
// without a key.
std::vector<std::string> shortcutOf(const std::string& keyEquivalent, uint64_t modifierMask);

class DBusMenu {
 public:
  DBusMenu(base::Loop& loop, sd_bus* bus);
  ~DBusMenu();
  DBusMenu(const DBusMenu&) = delete;
  DBusMenu& operator=(const DBusMenu&) = delete;

  void setMenu(const Menu& menu);
  void setHandler(MenuHandler* handler) { handler_ = handler; }
  uint32_t revision() const { return revision_; }

 private:
  struct Node {
    const MenuItem* item = nullptr;  // null for the root
    std::vector<int32_t> children;
  };
  void number(const std::vector<MenuItem>& items, int32_t parent);
  const Node* nodeOf(int32_t id) const;
  int appendLayout(sd_bus_message* m, int32_t id, int depth, const std::vector<std::string>& names) const;
  // The names of the properties an item has, and one's value as a variant.
  std::vector<std::string> propertiesOf(const Node& node) const;
  int appendValue(sd_bus_message* m, const Node& node, const std::string& name) const;
  int appendProperties(sd_bus_message* m, int32_t id, const std::vector<std::string>& names) const;
  void clicked(int32_t id);
  void opens();

  static const sd_bus_vtable* vtable();
  static int getLayout(sd_bus_message* m, void* self, sd_bus_error* error);
  static int getGroupProperties(sd_bus_message* m, void* self, sd_bus_error* error);
  static int getProperty(sd_bus_message* m, void* self, sd_bus_error* error);
  static int event(sd_bus_message* m, void* self, sd_bus_error* error);
  static int eventGroup(sd_bus_message* m, void* self, sd_bus_error* error);
  static int aboutToShow(sd_bus_message* m, void* self, sd_bus_error* error);
  static int aboutToShowGroup(sd_bus_message* m, void* self, sd_bus_error* error);

  base::Loop& loop_;
  sd_bus* bus_;
  sd_bus_slot* slot_ = nullptr;
  Menu menu_;
  std::vector<Node> nodes_;  // by id
  uint32_t revision_ = 1;
  MenuHandler* handler_ = nullptr;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace desktop::x11
