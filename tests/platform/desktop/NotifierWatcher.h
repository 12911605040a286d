// A status-notifier watcher for tests, on the session bus named by
// DBUS_SESSION_BUS_ADDRESS: it owns org.kde.StatusNotifierWatcher, keeps
// the items that register, and calls the items and their menus as a panel
// would. Every call is asynchronous: `pump` runs the other side (the
// desktop's loop) while the answer is awaited. Header only; link
// libsystemd and tarnwell_base.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <systemd/sd-bus.h>

#include "base/Json.h"
#include "tests/support/Wait.h"

namespace test_support {

class NotifierWatcher {
 public:
  using Pump = std::function<void()>;

  // `serve`: owns the watcher's name; else only calls.
  NotifierWatcher(Pump pump, bool serve = true) : pump_(std::move(pump)) {
    sd_bus_open_user(&bus_);
    if (!serve || !bus_) return;
    sd_bus_add_object_vtable(bus_, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher", vtable(),
                             this);
    sd_bus_request_name(bus_, "org.kde.StatusNotifierWatcher", 0);
  }
  ~NotifierWatcher() { sd_bus_flush_close_unref(bus_); }
  NotifierWatcher(const NotifierWatcher&) = delete;
  NotifierWatcher& operator=(const NotifierWatcher&) = delete;

  sd_bus* bus() const { return bus_; }
  const std::vector<std::string>& registered() const { return registered_; }

  // Serves and pumps until `done` holds or `seconds` pass.
  bool waitFor(const std::function<bool()>& done, double seconds = 10) {
    return waitUntil(
        [&] {
          while (sd_bus_process(bus_, nullptr) > 0) {
          }
          pump_();
          return done();
        },
        seconds);
  }

  // Calls a method; `fill` appends the arguments; `read` reads the reply.
  // False when no reply came or it was an error.
  bool call(const std::string& destination, const std::string& path, const std::string& interface,
            const std::string& member, const std::function<void(sd_bus_message*)>& fill,
            const std::function<void(sd_bus_message*)>& read = nullptr) {
    sd_bus_message* message = nullptr;
    sd_bus_message_new_method_call(bus_, &message, destination.c_str(), path.c_str(), interface.c_str(),
                                   member.c_str());
    if (fill) fill(message);
    struct Answer {
      bool done = false, ok = false;
      std::function<void(sd_bus_message*)> read;
    } answer{false, false, read};
    sd_bus_slot* slot = nullptr;
    sd_bus_call_async(
        bus_, &slot, message,
        [](sd_bus_message* reply, void* data, sd_bus_error*) {
          auto* answer = static_cast<Answer*>(data);
          answer->done = true;
          answer->ok = !sd_bus_message_is_method_error(reply, nullptr);
          if (answer->ok && answer->read) answer->read(reply);
          return 0;
        },
        &answer, 10'000'000);
    sd_bus_message_unref(message);
    waitFor([&] { return answer.done; });
    sd_bus_slot_unref(slot);
    return answer.ok;
  }

  // A property of an interface, read by `read` from its variant.
  bool property(const std::string& destination, const std::string& path, const std::string& interface,
                const std::string& name, const std::function<void(sd_bus_message*)>& read) {
    return call(
        destination, path, "org.freedesktop.DBus.Properties", "Get",
        [&](sd_bus_message* m) { sd_bus_message_append(m, "ss", interface.c_str(), name.c_str()); },
        [&](sd_bus_message* m) {
          const char* contents = nullptr;
          sd_bus_message_peek_type(m, nullptr, &contents);
          sd_bus_message_enter_container(m, 'v', contents);
          read(m);
        });
  }

  std::string stringProperty(const std::string& destination, const std::string& path, const std::string& interface,
                             const std::string& name) {
    std::string value = "(none)";
    property(destination, path, interface, name, [&](sd_bus_message* m) {
      const char* text = nullptr;
      char type = 0;
      sd_bus_message_peek_type(m, &type, nullptr);
      if (sd_bus_message_read_basic(m, type, &text) >= 0 && text) value = text;
    });
    return value;
  }

  // The value of a dbusmenu property variant as JSON: strings, booleans,
  // "png <bytes>" for icon data, arrays of arrays of strings for shortcuts.
  static base::Json variantJson(sd_bus_message* m) {
    const char* contents = nullptr;
    sd_bus_message_peek_type(m, nullptr, &contents);
    std::string type = contents ? contents : "";
    sd_bus_message_enter_container(m, 'v', contents);
    base::Json value;
    if (type == "s") {
      const char* text = nullptr;
      sd_bus_message_read(m, "s", &text);
      value = text;
    } else if (type == "b") {
      int flag = 0;
      sd_bus_message_read(m, "b", &flag);
      value = flag != 0;
    } else if (type == "ay") {
      const void* data = nullptr;
      size_t size = 0;
      sd_bus_message_read_array(m, 'y', &data, &size);
      std::string bytes(static_cast<const char*>(data), size);
      value = bytes.rfind("\x89PNG", 0) == 0 ? "png" : "bytes";
    } else if (type == "aas") {
      value = base::Json::array();
      sd_bus_message_enter_container(m, 'a', "as");
      char** keys = nullptr;
      while (sd_bus_message_read_strv(m, &keys) > 0) {
        base::Json chord = base::Json::array();
        for (char** k = keys; k && *k; k++) chord.push_back(*k), free(*k);
        free(keys);
        value.push_back(chord);
      }
      sd_bus_message_exit_container(m);
    } else {
      sd_bus_message_skip(m, contents);
      value = "?" + type;
    }
    sd_bus_message_exit_container(m);
    return value;
  }

  // The whole menu of an item (GetLayout at /MenuBar) with its "revision";
  // null when the call failed.
  base::Json menuLayout(const std::string& item) {
    base::Json layout;
    call(
        item, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
        [](sd_bus_message* m) { sd_bus_message_append(m, "iias", 0, -1, 0); },
        [&](sd_bus_message* m) {
          uint32_t revision = 0;
          sd_bus_message_read(m, "u", &revision);
          layout = layoutJson(m);
          layout["revision"] = revision;
        });
    return layout;
  }

  // A click on a row of an item's menu, as a panel sends it.
  bool click(const std::string& item, int32_t id) {
    return call(item, "/MenuBar", "com.canonical.dbusmenu", "Event",
                [&](sd_bus_message* m) { sd_bus_message_append(m, "isvu", id, "clicked", "s", "", 0u); });
  }

  // The ids of a layout's rows by their labels.
  static void idsByLabel(const base::Json& node, std::map<std::string, int32_t>* ids) {
    if (node["properties"].contains("label")) (*ids)[node["properties"]["label"].get<std::string>()] = node["id"];
    for (const base::Json& child : node["children"]) idsByLabel(child, ids);
  }

  // A dbusmenu layout node, (ia{sv}av), as {"id", "properties", "children"}.
  static base::Json layoutJson(sd_bus_message* m) {
    base::Json node;
    int32_t id = 0;
    sd_bus_message_enter_container(m, 'r', "ia{sv}av");
    sd_bus_message_read(m, "i", &id);
    node["id"] = id;
    node["properties"] = base::Json::object();
    sd_bus_message_enter_container(m, 'a', "{sv}");
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
      const char* name = nullptr;
      sd_bus_message_read(m, "s", &name);
      std::string key = name;
      node["properties"][key] = variantJson(m);
      sd_bus_message_exit_container(m);
    }
    sd_bus_message_exit_container(m);
    node["children"] = base::Json::array();
    sd_bus_message_enter_container(m, 'a', "v");
    while (sd_bus_message_enter_container(m, 'v', "(ia{sv}av)") > 0) {
      node["children"].push_back(layoutJson(m));
      sd_bus_message_exit_container(m);
    }
    sd_bus_message_exit_container(m);
    sd_bus_message_exit_container(m);
    return node;
  }

 private:
  static int registerItem(sd_bus_message* m, void* self, sd_bus_error*) {
    const char* service = nullptr;
    sd_bus_message_read(m, "s", &service);
    static_cast<NotifierWatcher*>(self)->registered_.push_back(service ? service : "");
    return sd_bus_reply_method_return(m, "");
  }
  static int property(sd_bus*, const char*, const char*, const char* name, sd_bus_message* reply, void* self,
                      sd_bus_error*) {
    std::string property = name;
    if (property == "IsStatusNotifierHostRegistered") return sd_bus_message_append(reply, "b", 1);
    if (property == "ProtocolVersion") return sd_bus_message_append(reply, "i", 0);
    auto* watcher = static_cast<NotifierWatcher*>(self);
    int r = sd_bus_message_open_container(reply, 'a', "s");
    for (const std::string& item : watcher->registered_)
      if (r >= 0) r = sd_bus_message_append(reply, "s", item.c_str());
    return r >= 0 ? sd_bus_message_close_container(reply) : r;
  }
  static const sd_bus_vtable* vtable() {
    static const sd_bus_vtable table[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("RegisterStatusNotifierItem", "s", "", registerItem, 0),
        SD_BUS_PROPERTY("RegisteredStatusNotifierItems", "as", property, 0, 0),
        SD_BUS_PROPERTY("IsStatusNotifierHostRegistered", "b", property, 0, 0),
        SD_BUS_PROPERTY("ProtocolVersion", "i", property, 0, 0),
        SD_BUS_VTABLE_END,
    };
    return table;
  }

  Pump pump_;
  sd_bus* bus_ = nullptr;
  std::vector<std::string> registered_;
};

}  // namespace test_support
