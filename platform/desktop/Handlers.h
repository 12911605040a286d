// What every desktop backend keeps for the launcher: its observers of
// notifications and its hot-key pressed handlers.
#pragma once

#include <map>
#include <utility>
#include <vector>

#include "platform/desktop/Desktop.h"

namespace desktop {

// Observers of notifications, by token.
class Observers {
 public:
  int add(Notification notification, Observer observer) {
    int token = nextToken_++;
    observers_[token] = {notification, std::move(observer)};
    return token;
  }
  void remove(int token) { observers_.erase(token); }
  void notify(Notification notification, const std::optional<Application>& application) const {
    // Observers may add or remove observers while being told.
    std::vector<Observer> told;
    for (const auto& [token, entry] : observers_)
      if (entry.first == notification) told.push_back(entry.second);
    for (auto& observer : told) observer(application);
  }

 private:
  int nextToken_ = 1;
  std::map<int, std::pair<Notification, Observer>> observers_;
};

// Hot-key pressed handlers, asked newest first until one does not answer
// kEventNotHandled.
class HotKeyHandlers {
 public:
  int add(HotKeyPressedHandler handler) {
    int token = nextToken_++;
    handlers_.push_back({token, std::move(handler)});
    return token;
  }
  void remove(int token) {
    std::erase_if(handlers_, [token](const auto& entry) { return entry.first == token; });
  }
  int32_t press(HotKeyID id) const {
    auto handlers = handlers_;  // a handler may add or remove handlers
    for (auto it = handlers.rbegin(); it != handlers.rend(); ++it) {
      int32_t status = it->second(id);
      if (status != kEventNotHandled) return status;
    }
    return kEventNotHandled;
  }

 private:
  int nextToken_ = 1;
  std::vector<std::pair<int, HotKeyPressedHandler>> handlers_;  // oldest first
};

}  // namespace desktop
