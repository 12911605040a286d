/*
 * Turns the desktop's running applications and on-screen windows into one JSON message and sends
 * it to the child. A matched request runs start(), which registers the observers the first time
 * and sends at once. Later notifications go through soon(), which keeps at most one send waiting
 * on the main queue. The notification's own application is ignored: send() reads the desktop
 * afresh, so a message shows the state when it is sent.
 */
#include "launcher/desktop/AppsWatch.h"


namespace launcher {

base::Json appsSnapshot(const std::vector<desktop::Application>& applications, pid_t front,
                        const std::vector<desktop::Window>& windows) {
  base::Json apps = base::Json::array();
  for (const desktop::Application& app : applications) {
    if (app.terminated || app.bundleIdentifier.empty()) continue;
    apps.push_back({{"bundle", app.bundleIdentifier},
                    {"name", app.name.empty() ? app.bundleIdentifier : app.name},
                    {"path", app.path},
                    {"pid", app.pid},
                    {"policy", int(app.policy)},
                    {"active", app.pid == front}});
  }
  base::Json stack = base::Json::array();
  for (const desktop::Window& window : windows)
    stack.push_back({window.ownerPid.value_or(0), window.layer.value_or(-1)});
  return {{"apps", std::move(apps)}, {"windows", std::move(stack)}};
}

void AppsWatch::start() {
  if (!watching_) {
    watching_ = true;
    // The observers hold only a weak pointer, so a notification that comes after the watch is gone
    // does nothing. The object must be owned by a shared_ptr, or this pointer is empty and no
    // notification leads to a snapshot.
    std::weak_ptr<AppsWatch> owner = weak_from_this();
    // The desktop tells the launcher's own activation apart from the others';
    // both change which application is in front.
    for (desktop::Notification notification :
         {desktop::Notification::applicationLaunched, desktop::Notification::applicationTerminated,
          desktop::Notification::applicationActivated, desktop::Notification::launcherBecameActive,
          desktop::Notification::applicationHidden, desktop::Notification::applicationUnhidden})
      desktop_.observe(notification, [owner](const std::optional<desktop::Application>&) {
        if (auto watch = owner.lock()) watch->soon();
      });
  }
  send();
}

void AppsWatch::soon() {
  if (owed_) return;
  owed_ = true;
  mainQueue_.post([owner = weak_from_this()] {
    if (auto watch = owner.lock()) {
      // Cleared before sending, so a change notified during send() can queue another snapshot.
      watch->owed_ = false;
      watch->send();
    }
  });
}

void AppsWatch::send() {
  auto front = desktop_.frontApplication();
  pid_t frontPid = front ? front->pid : -1;
  tellTheChild(life_, appsSnapshot(desktop_.runningApplications(), frontPid, desktop_.onScreenWindows()));
}

ChildMessageMatchers AppsWatch::matchers() {
  auto request = [](const base::Json& message) -> std::optional<base::Json> {
    // A null payload means "matched, nothing to carry"; nullopt means no match.
    if (message.size() == 1 && base::stringMember(message, "watch") == "apps") return nullptr;
    return std::nullopt;
  };
  // The watch outlives every message: it is made once and never dropped.
  return {{"watch apps", request, [this](base::Json) { start(); }}};
}

}  // namespace launcher
