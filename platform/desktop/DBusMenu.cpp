/*
 * Exports a native menu on D-Bus as a com.canonical.dbusmenu object, so that a host process can
 * draw it. Setting a menu copies it, flattens its tree into a list of nodes whose index is the
 * item id, and signals a new layout revision. The bus methods answer from that list, sharing the
 * same helpers for choosing and writing properties. Clicks and openings travel the other way: they
 * are posted to the loop and reach the menu handler after the bus method has returned.
 */
#include "platform/desktop/DBusMenu.h"

#include <algorithm>
#include <map>

#include <systemd/sd-bus.h>

#include "base/Loop.h"
#include "platform/desktop/SymbolImages.h"

namespace desktop::x11 {

namespace {

constexpr char kInterface[] = "com.canonical.dbusmenu";
constexpr int kIconHeight = 16;

// Turns a key equivalent into the key name the shortcut property carries. Keys outside the table,
// such as "a", are passed on unchanged.
std::string keyNameOf(const std::string& key) {
  static const std::map<std::string, std::string> names = {
      {" ", "space"}, {"\r", "Return"}, {"\x1b", "Escape"}, {"\t", "Tab"}, {"\x7f", "BackSpace"},
      {"\uF700", "Up"}, {"\uF701", "Down"}, {"\uF702", "Left"}, {"\uF703", "Right"},
      {"!", "exclam"}, {"\"", "quotedbl"}, {"#", "numbersign"}, {"$", "dollar"}, {"%", "percent"},
      {"&", "ampersand"}, {"'", "apostrophe"}, {"(", "parenleft"}, {")", "parenright"}, {"*", "asterisk"},
      {"+", "plus"}, {",", "comma"}, {"-", "minus"}, {".", "period"}, {"/", "slash"}, {":", "colon"},
      {";", "semicolon"}, {"<", "less"}, {"=", "equal"}, {">", "greater"}, {"?", "question"}, {"@", "at"},
      {"[", "bracketleft"}, {"\\", "backslash"}, {"]", "bracketright"}, {"^", "asciicircum"},
      {"_", "underscore"}, {"`", "grave"}, {"{", "braceleft"}, {"|", "bar"}, {"}", "braceright"},
      {"~", "asciitilde"},
  };
  auto it = names.find(key);
  return it == names.end() ? key : it->second;
}

// In a dbusmenu label a single underscore marks the access key and a double one shows as itself,
// so "my_file" is sent as "my__file".
std::string labelOf(const std::string& title) {
  std::string label;
  for (char c : title) {
    if (c == '_') label.push_back('_');
    label.push_back(c);
  }
  return label;
}

// Reads an array of item ids ("ai").
int readIds(sd_bus_message* m, std::vector<int32_t>* ids) {
  const void* data = nullptr;
  size_t size = 0;
  // The array is not copied by sd-bus: data points into the message, so the ids are copied out
  // before it goes away. The size is in bytes, so 12 bytes make 3 ids.
  int r = sd_bus_message_read_array(m, 'i', &data, &size);
  if (r < 0) return r;
  const auto* values = static_cast<const int32_t*>(data);
  ids->assign(values, values + size / sizeof(int32_t));
  return r;
}

int readNames(sd_bus_message* m, std::vector<std::string>* names) {
  char** strings = nullptr;
  int r = sd_bus_message_read_strv(m, &strings);
  if (r < 0) return r;
  // The caller owns both the strings and the array that holds them, so each is freed after
  // copying. An empty list may come back as a null pointer, which the loop condition allows for.
  for (char** s = strings; s && *s; s++) {
    names->push_back(*s);
    free(*s);
  }
  free(strings);
  return r;
}

}  // namespace

// Gives one chord as key names, modifiers first in a fixed order: "s" with Command and Shift
// becomes Shift, Super, s. Without a key there is no shortcut, whatever the mask says.
std::vector<std::string> shortcutOf(const std::string& keyEquivalent, uint64_t mask) {
  if (keyEquivalent.empty()) return {};
  std::vector<std::string> keys;
  if (mask & kMenuControl) keys.push_back("Control");
  if (mask & kMenuOption) keys.push_back("Alt");
  if (mask & kMenuShift) keys.push_back("Shift");
  if (mask & kMenuCommand) keys.push_back("Super");
  keys.push_back(keyNameOf(keyEquivalent));
  return keys;
}

DBusMenu::DBusMenu(base::Loop& loop, sd_bus* bus) : loop_(loop), bus_(sd_bus_ref(bus)) {
  // The root, id 0, exists before the object is registered, so a host that asks before the first
  // setMenu gets an empty menu rather than an unknown-id error.
  nodes_.resize(1);
  sd_bus_add_object_vtable(bus_, &slot_, kDBusMenuPath, kInterface, vtable(), this);
}

DBusMenu::~DBusMenu() {
  // Releasing the slot takes the object off the bus, so no method can be called with this pointer
  // afterwards. The bus reference taken in the constructor goes last.
  sd_bus_slot_unref(slot_);
  sd_bus_unref(bus_);
}

// Numbers depth first, each item before its submenu. For A holding B and C, followed by D, the ids
// are 1, 2, 3 and 4; the root's children are 1 and 4, and A's are 2 and 3.
void DBusMenu::number(const std::vector<MenuItem>& items, int32_t parent) {
  for (const MenuItem& item : items) {
    auto id = int32_t(nodes_.size());
    nodes_.push_back(Node{&item, {}});
    // The parent is reached by index each time because push_back may move the nodes, which would
    // leave a held reference dangling.
    nodes_[size_t(parent)].children.push_back(id);
    if (item.hasSubmenu) number(item.submenu, id);
  }
}

void DBusMenu::setMenu(const Menu& menu) {
  // Nodes point at items inside menu_, so the copy is made first and the numbering runs over the
  // copy, not the argument. Any change to menu_ needs a renumbering.
  menu_ = menu;
  nodes_.assign(1, Node{});
  number(menu_.items, 0);
  // Raised before the signal, so the signal and a following GetLayout report the same revision.
  // The last argument, 0, names the root: the whole tree is to be fetched again.
  revision_++;
  sd_bus_emit_signal(bus_, kDBusMenuPath, kInterface, "LayoutUpdated", "ui", revision_, int32_t(0));
}

// Null for an id outside the current menu. The pointer holds only until the next setMenu replaces
// the nodes.
const DBusMenu::Node* DBusMenu::nodeOf(int32_t id) const {
  if (id < 0 || size_t(id) >= nodes_.size()) return nullptr;
  return &nodes_[size_t(id)];
}

// Lists the properties a node really has, which is also the guard for appendValue: icon-data
// appears only with an image whose symbol is known, and the root, which has no item, offers only
// children-display.
std::vector<std::string> DBusMenu::propertiesOf(const Node& node) const {
  const MenuItem* item = node.item;
  if (!item) return {"children-display"};
  if (item->separator) return {"type"};
  std::vector<std::string> names = {"label", "enabled"};
  if (item->image && knowsSymbol(item->image->symbol.name)) names.push_back("icon-data");
  if (!item->keyEquivalent.empty()) names.push_back("shortcut");
  if (item->hasSubmenu) names.push_back("children-display");
  return names;
}

// Writes one property as a variant. The name must come from propertiesOf for this node: the root
// has a null item, which the children-display case returns before touching, and a name matching no
// case is written as a shortcut.
int DBusMenu::appendValue(sd_bus_message* m, const Node& node, const std::string& name) const {
  const MenuItem* item = node.item;
  if (name == "children-display") return sd_bus_message_append(m, "v", "s", "submenu");
  if (name == "type") return sd_bus_message_append(m, "v", "s", "separator");
  if (name == "label") return sd_bus_message_append(m, "v", "s", labelOf(item->title).c_str());
  // sd-bus reads a "b" argument as an int, hence the conversion.
  if (name == "enabled") return sd_bus_message_append(m, "v", "b", int(item->enabled));
  int r = 0;
  if (name == "icon-data") {
    std::string png = pngOf(*item->image, kIconHeight);
    r = sd_bus_message_open_container(m, 'v', "ay");
    if (r >= 0) r = sd_bus_message_append_array(m, 'y', png.data(), png.size());
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
  }
  // "shortcut": one chord, as a list of key names.
  r = sd_bus_message_open_container(m, 'v', "aas");
  // The value is an array of chords, each an array of key names, inside the variant. That makes
  // three open containers, closed together by the loop at the end.
  if (r >= 0) r = sd_bus_message_open_container(m, 'a', "as");
  if (r >= 0) r = sd_bus_message_open_container(m, 'a', "s");
  for (const std::string& key : shortcutOf(item->keyEquivalent, item->modifierMask))
    if (r >= 0) r = sd_bus_message_append(m, "s", key.c_str());
  for (int i = 0; i < 3 && r >= 0; i++) r = sd_bus_message_close_container(m);
  return r;
}

// Writes the a{sv} part for one id. An empty list of names asks for every property; otherwise
// names the node lacks are left out silently. After the first failure r stays negative, so the
// remaining steps are skipped and the error reaches the caller.
int DBusMenu::appendProperties(sd_bus_message* m, int32_t id, const std::vector<std::string>& names) const {
  int r = sd_bus_message_open_container(m, 'a', "{sv}");
  const Node* node = nodeOf(id);
  for (const std::string& name : node ? propertiesOf(*node) : std::vector<std::string>{}) {
    if (!names.empty() && std::find(names.begin(), names.end(), name) == names.end()) continue;
    if (r >= 0) r = sd_bus_message_open_container(m, 'e', "sv");
    if (r >= 0) r = sd_bus_message_append(m, "s", name.c_str());
    if (r >= 0) r = appendValue(m, *node, name);
    if (r >= 0) r = sd_bus_message_close_container(m);
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

// Writes one item and, recursively, its children, each wrapped in a variant as the protocol's
// signature requires. Depth 0 leaves the child array empty, 1 adds direct children, and -1 gives
// the whole tree, because counting down from it never meets 0.
int DBusMenu::appendLayout(sd_bus_message* m, int32_t id, int depth, const std::vector<std::string>& names) const {
  int r = sd_bus_message_open_container(m, 'r', "ia{sv}av");
  if (r >= 0) r = sd_bus_message_append(m, "i", id);
  if (r >= 0) r = appendProperties(m, id, names);
  if (r >= 0) r = sd_bus_message_open_container(m, 'a', "v");
  const Node* node = nodeOf(id);
  if (node && depth != 0)
    for (int32_t child : node->children) {
      if (r >= 0) r = sd_bus_message_open_container(m, 'v', "(ia{sv}av)");
      if (r >= 0) r = appendLayout(m, child, depth - 1, names);
      if (r >= 0) r = sd_bus_message_close_container(m);
    }
  // Closes the child array, then the item's structure; each level must balance its own containers
  // before the parent closes the variant around it.
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

// Unknown ids, the root, and items that are disabled or not pickable are dropped here, so a host
// that sends such a click causes nothing.
void DBusMenu::clicked(int32_t id) {
  const Node* node = nodeOf(id);
  if (!node || !node->item || !node->item->pickable || !node->item->enabled) return;
  // The pick runs from the loop, after the host has its answer; the
  // handler may replace the menu.
  MenuItem picked = *node->item;
  // The weak pointer guards the captured this: if the menu object is destroyed before the loop
  // gets to the function, lock fails and nothing is touched. The handler is read at that moment
  // too, not when the click arrived.
  loop_.post([this, picked, alive = std::weak_ptr<int>(alive_)] {
    if (alive.lock() && handler_) handler_->picked(picked);
  });
}

void DBusMenu::opens() {
  loop_.post([this, alive = std::weak_ptr<int>(alive_)] {
    if (alive.lock() && handler_) handler_->menuWillOpen();
  });
}

// ---------------------------------------------------------------- methods

int DBusMenu::getLayout(sd_bus_message* m, void* self, sd_bus_error*) {
  auto* menu = static_cast<DBusMenu*>(self);
  int32_t parent = 0, depth = -1;
  std::vector<std::string> names;
  int r = sd_bus_message_read(m, "ii", &parent, &depth);
  if (r >= 0) r = readNames(m, &names);
  if (r < 0) return r;
  if (!menu->nodeOf(parent))
    return sd_bus_reply_method_errorf(m, "com.canonical.dbusmenu.Error.UnknownId", "no item %d", parent);
  sd_bus_message* reply = nullptr;
  r = sd_bus_message_new_method_return(m, &reply);
  if (r >= 0) r = sd_bus_message_append(reply, "u", menu->revision_);
  if (r >= 0) r = menu->appendLayout(reply, parent, depth, names);
  // With a null bus, sd-bus sends over the connection the message belongs to. Sending does not use
  // up our reference, so it is dropped afterwards; dropping a null reply does nothing.
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

int DBusMenu::getGroupProperties(sd_bus_message* m, void* self, sd_bus_error*) {
  auto* menu = static_cast<DBusMenu*>(self);
  std::vector<int32_t> ids;
  std::vector<std::string> names;
  int r = readIds(m, &ids);
  if (r >= 0) r = readNames(m, &names);
  if (r < 0) return r;
  // No ids means all of them, the root included. Ids that are not in the menu are skipped in the
  // loop below instead of failing the call.
  if (ids.empty())
    for (size_t id = 0; id < menu->nodes_.size(); id++) ids.push_back(int32_t(id));
  sd_bus_message* reply = nullptr;
  r = sd_bus_message_new_method_return(m, &reply);
  if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "(ia{sv})");
  for (int32_t id : ids) {
    if (!menu->nodeOf(id)) continue;
    if (r >= 0) r = sd_bus_message_open_container(reply, 'r', "ia{sv}");
    if (r >= 0) r = sd_bus_message_append(reply, "i", id);
    if (r >= 0) r = menu->appendProperties(reply, id, names);
    if (r >= 0) r = sd_bus_message_close_container(reply);
  }
  if (r >= 0) r = sd_bus_message_close_container(reply);
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

int DBusMenu::getProperty(sd_bus_message* m, void* self, sd_bus_error*) {
  auto* menu = static_cast<DBusMenu*>(self);
  int32_t id = 0;
  const char* name = nullptr;
  int r = sd_bus_message_read(m, "is", &id, &name);
  if (r < 0) return r;
  const Node* node = menu->nodeOf(id);
  if (!node) return sd_bus_reply_method_errorf(m, "com.canonical.dbusmenu.Error.UnknownId", "no item %d", id);
  std::vector<std::string> present = menu->propertiesOf(*node);
  // Checked against the node's own list because appendValue relies on it. Asking a separator for
  // its label, for example, gets the unknown-property error.
  if (std::find(present.begin(), present.end(), name) == present.end())
    return sd_bus_reply_method_errorf(m, "com.canonical.dbusmenu.Error.UnknownProperty", "no property %s", name);
  sd_bus_message* reply = nullptr;
  r = sd_bus_message_new_method_return(m, &reply);
  if (r >= 0) r = menu->appendValue(reply, *node, name);
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

int DBusMenu::event(sd_bus_message* m, void* self, sd_bus_error*) {
  auto* menu = static_cast<DBusMenu*>(self);
  int32_t id = 0;
  const char* kind = nullptr;
  // Only the first two of the four arguments matter, so the event's data and timestamp stay
  // unread. Kinds other than "clicked" are acknowledged and have no effect.
  int r = sd_bus_message_read(m, "is", &id, &kind);
  if (r < 0) return r;
  if (std::string(kind) == "clicked") menu->clicked(id);
  return sd_bus_reply_method_return(m, "");
}

// Handles several events in one call and replies with the ids it did not know; the known ones
// still take effect.
int DBusMenu::eventGroup(sd_bus_message* m, void* self, sd_bus_error*) {
  auto* menu = static_cast<DBusMenu*>(self);
  std::vector<int32_t> unknown;
  int r = sd_bus_message_enter_container(m, 'a', "(isvu)");
  while (r > 0) {
    int32_t id = 0;
    const char* kind = nullptr;
    r = sd_bus_message_enter_container(m, 'r', "isvu");
    if (r <= 0) break;
    r = sd_bus_message_read(m, "is", &id, &kind);
    // The unused data and timestamp must be stepped over here, since a container can be left only
    // when its contents have been read to the end.
    if (r >= 0) r = sd_bus_message_skip(m, "vu");
    if (r >= 0) r = sd_bus_message_exit_container(m);
    if (r < 0) return r;
    if (!menu->nodeOf(id)) unknown.push_back(id);
    else if (std::string(kind) == "clicked") menu->clicked(id);
    // The calls above may leave r at 0, which would end the loop early; 1 sends it back to look
    // for the next structure. The end of the array then gives 0 and leaves the loop through the
    // break.
    r = 1;
  }
  if (r < 0) return r;
  sd_bus_message* reply = nullptr;
  r = sd_bus_message_new_method_return(m, &reply);
  if (r >= 0) r = sd_bus_message_append_array(reply, 'i', unknown.data(), unknown.size() * sizeof(int32_t));
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

int DBusMenu::aboutToShow(sd_bus_message* m, void* self, sd_bus_error*) {
  auto* menu = static_cast<DBusMenu*>(self);
  int32_t id = 0;
  int r = sd_bus_message_read(m, "i", &id);
  if (r < 0) return r;
  // Id 0 is the menu itself being opened; submenus do not count as an opening. The handler runs
  // later from the loop, so a menu it sets reaches the host through the LayoutUpdated signal, not
  // through this reply.
  if (id == 0) menu->opens();
  return sd_bus_reply_method_return(m, "b", 0);  // the layout is always current
}

int DBusMenu::aboutToShowGroup(sd_bus_message* m, void* self, sd_bus_error*) {
  auto* menu = static_cast<DBusMenu*>(self);
  std::vector<int32_t> ids, unknown;
  int r = readIds(m, &ids);
  if (r < 0) return r;
  for (int32_t id : ids) {
    if (!menu->nodeOf(id)) unknown.push_back(id);
    if (id == 0) menu->opens();
  }
  sd_bus_message* reply = nullptr;
  r = sd_bus_message_new_method_return(m, &reply);
  // Two arrays go back in this order: the ids needing an update, which is none, and then the ids
  // that are unknown.
  if (r >= 0) r = sd_bus_message_append_array(reply, 'i', nullptr, 0);
  if (r >= 0) r = sd_bus_message_append_array(reply, 'i', unknown.data(), unknown.size() * sizeof(int32_t));
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

namespace {

// One getter serves all four properties, told apart by name. The last return covers IconThemePath
// with an array of zero strings; the 0 is the element count.
int constantProperty(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void*,
                     sd_bus_error*) {
  std::string name = property;
  if (name == "Version") return sd_bus_message_append(reply, "u", 3u);
  if (name == "TextDirection") return sd_bus_message_append(reply, "s", "ltr");
  if (name == "Status") return sd_bus_message_append(reply, "s", "normal");
  return sd_bus_message_append(reply, "as", 0);  // IconThemePath
}

}  // namespace

const sd_bus_vtable* DBusMenu::vtable() {
  // Static because sd-bus keeps using the table after registration. The signature strings must
  // match what each method reads and appends, so changing one side means changing the other.
  static const sd_bus_vtable table[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("GetLayout", "iias", "u(ia{sv}av)", getLayout, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("GetGroupProperties", "aias", "a(ia{sv})", getGroupProperties, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("GetProperty", "is", "v", getProperty, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("Event", "isvu", "", event, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("EventGroup", "a(isvu)", "ai", eventGroup, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("AboutToShow", "i", "b", aboutToShow, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("AboutToShowGroup", "ai", "aiai", aboutToShowGroup, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_PROPERTY("Version", "u", constantProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("TextDirection", "s", constantProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("Status", "s", constantProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("IconThemePath", "as", constantProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_SIGNAL("ItemsPropertiesUpdated", "a(ia{sv})a(ias)", 0),
      SD_BUS_SIGNAL("LayoutUpdated", "ui", 0),
      SD_BUS_SIGNAL("ItemActivationRequested", "iu", 0),
      SD_BUS_VTABLE_END,
  };
  return table;
}

}  // namespace desktop::x11
