// The hot-key pressed handlers of a desktop, asked newest first until one
// does not answer kEventNotHandled.
#pragma once

#include <utility>
#include <vector>

#include "platform/desktop/Desktop.h"

namespace desktop {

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
