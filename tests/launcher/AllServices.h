// An application in which every service takes the child's messages: it hosts
// panels, the child owns hot keys and draws the menu; on the headless desktop.
#pragma once

#include <unistd.h>

#include <string>

#include "base/Loop.h"
#include "launcher/app/Launcher.h"
#include "platform/desktop/Headless.h"

namespace launcher_test {

struct AllServices {
  explicit AllServices(const std::string& identity = "app.test") {
    using namespace launcher;
    fixed.hostsTheChildsPanel = fixed.childOwnsHotKeys = fixed.drawsTheChildsMenu = true;
    services.remoteSessions = std::make_unique<RemoteSessions>(base::Json::object());
    services.application = std::make_unique<desktop::HeadlessDesktop>(base::Loop::main(), getpid(), identity, "");
    desktop::Desktop& desk = *services.application;
    services.panelHost = std::make_unique<PanelHost>("", fixed, life);
    services.childHotKeys = std::make_unique<ChildHotKeys>(desk, *services.remoteSessions, life, nullptr);
    services.appsWatch = std::make_shared<AppsWatch>(desk, base::Loop::main(), life);
    services.menuOwner = std::make_unique<MenuOwner>(desk, fixed, life);
    services.badgeOwner = std::make_unique<BadgeOwner>(desk, base::Loop::main());
    services.focusReturn = std::make_unique<FocusReturn>(desk, fixed, life);
  }
  launcher::Fixed fixed;
  launcher::ChildLife life;
  launcher::Services services;
};

}  // namespace launcher_test
