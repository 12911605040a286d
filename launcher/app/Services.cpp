#include "launcher/app/Services.h"

#include <unistd.h>

#include "base/Clock.h"
#include "base/Files.h"

namespace launcher {

namespace {

// 16, with URL schemes: the application claims them, with the launcher
// and "--open-url" as their opener, and takes the URLs that a second
// launcher started that way hands over.
void receiveURLsFromTheDesktop(Launcher& launcher) {
  const Fixed& fixed = launcher.fixed;
  if (fixed.schemes.empty()) return;
  Services& services = launcher.services;
  std::vector<std::string> schemes(fixed.schemes.begin(), fixed.schemes.end());
  services.application->claimURLSchemes(schemes, {applicationName(fixed), fixed.selfExecutable, {openURLFlag}});
  Links& links = *services.links;
  services.urlRelay = std::make_unique<URLRelay>(
      fixed, launcher.life,
      [&links](const std::string& url, std::optional<pid_t> sender) { links.openURL(url, sender); });
  services.urlRelay->listen();
}

// 16. The application object, activation-prohibited, with the relay as its
// delegate; focus return observes it from the start; the URL receiver and
// the file service.
void makeTheApplication(Launcher& launcher) {
  Fixed& fixed = launcher.fixed;
  ChildLife& life = launcher.life;
  Services& services = launcher.services;
  services.application = desktop::makeDesktop(base::Loop::main(), getpid(), fixed.identity);
  desktop::Desktop& application = *services.application;
  services.remoteSessions->attach(application);
  services.focusReturn = std::make_unique<FocusReturn>(application, fixed, life);
  application.setActivationPolicy(desktop::ActivationPolicy::prohibited);

  services.links = std::make_unique<Links>(fixed, life, application);
  Links& links = *services.links;
  FocusReturn& focusReturn = *services.focusReturn;
  links.linkArrived = [&focusReturn](const std::string& link) { focusReturn.linkArrived(link); };
  services.relay = std::make_unique<TerminationRelay>(fixed, life, application, *services.supervisor, links);
  services.relay->reopened = [&focusReturn] { focusReturn.reopened(); };
  application.setDelegate(services.relay.get());
  links.registerWithTheApplication();
  receiveURLsFromTheDesktop(launcher);

  Supervisor::Hooks& hooks = services.supervisor->hooks;
  hooks.replayHeld = [&links](const HeldDelivery& held) { links.write(held.url, held.source, held.received, false); };
  hooks.stopReceivingURLs = [&links, &services] {
    links.stopReceivingURLs();
    if (services.urlRelay) services.urlRelay->stop();
  };
  hooks.tellTheChildTheFront = [&fixed, &life, &application] { tellTheChildTheFront(fixed, life, application); };
}

}  // namespace

void startTheDesktop(Launcher& launcher) {
  Fixed& fixed = launcher.fixed;
  // 14. `clock` is base::clockString; `waiting` starts empty.
  fixed.linkLog = fixed.runtimeMember("links").value_or(
      base::joinPath(fixed.perUserFolder(), "links.jsonl"));
  // 15. `FOCUS_REPLIES`, `PANEL_FOCUS` and `sessionQuitReasons` are
  //     constants; `reopenMenu` is armed with the menu owner (20); focus
  //     return observes the desktop, so it comes with the application (16).
  // 16.
  makeTheApplication(launcher);
  // 17.
  readTheDisplayChangeURL(fixed);
  launcher.services.links->watchTheDisplays();
  // 18.
  fixed.hosted = fixed.hostedByItsParent;
  fixed.menuDirectory = fixed.perUserFolder();
  fixed.menuFile = base::joinPath(fixed.menuDirectory, "menu.json");
  fixed.menuSocketPath = base::joinPath(fixed.menuDirectory, "menu.sock");
  // 19.
  fixed.tellsTheChildItOpened = fixed.drawsTheChildsMenu && fixed.runtimeSays("opened", "tell");
  fixed.tellsTheChildTheFront = fixed.drawsTheChildsMenu && fixed.runtimeSays("front", "tell");
  if (fixed.tellsTheChildTheFront) {
    ChildLife& life = launcher.life;
    launcher.services.application->observe(
        desktop::Notification::applicationActivated,
        [&fixed, &life](const std::optional<desktop::Application>& activated) {
          std::optional<std::string> identifier;
          if (activated && !activated->bundleIdentifier.empty()) identifier = activated->bundleIdentifier;
          tellTheChildTheFront(fixed, life, identifier);
        });
  }
}

namespace {

// 20. The menu owner, and the host socket it opens with its first menu.
void makeTheMenuOwner(Launcher& launcher) {
  Services& services = launcher.services;
  services.menuOwner = std::make_unique<MenuOwner>(*services.application, launcher.fixed, launcher.life);
  MenuOwner& menuOwner = *services.menuOwner;
  Links& links = *services.links;
  services.hostSocket = std::make_unique<HostSocket>(
      launcher.fixed, launcher.life, menuOwner,
      [&links](const std::string& url) { links.arrived(url, std::nullopt, std::nullopt); });
  HostSocket& hostSocket = *services.hostSocket;
  menuOwner.listenOnceTheChildDraws = [&hostSocket] { hostSocket.listenOnceTheChildDraws(); };
  // Before the first menu there is nothing to pop up and the reopen goes to
  // the child.
  services.supervisor->hooks.reopenMenu = [&menuOwner] { return menuOwner.popUpAtTheCursor(); };
}

// Presses of hot keys are URL deliveries.
DeliverURL deliveryOf(Links& links) {
  return [&links](const std::string& url, const std::string& source) { links.deliver(url, source); };
}

// 23. The declared hot keys' owner, when `piped` and some are declared.
void makeTheHotKeyOwner(Launcher& launcher) {
  const Fixed& fixed = launcher.fixed;
  Services& services = launcher.services;
  if (!fixed.piped || launcher.declaredHotKeys.empty()) return;
  std::string file = base::joinPath(fixed.perUserFolder(), "shortcut-activation.json");
  services.hotKeyOwner = std::make_unique<HotKeyOwner>(*services.application, *services.remoteSessions, launcher.life,
                                                       launcher.declaredHotKeys, file, deliveryOf(*services.links));
}

// 24. The panel host; `childHotKeys` when `childOwnsHotKeys`; the apps watch.
void makeThePanelHostAndTheWatches(Launcher& launcher) {
  Fixed& fixed = launcher.fixed;
  Services& services = launcher.services;
  fixed.hostsTheChildsPanel = fixed.piped && fixed.runtimeSays("panel", "host");
  std::string views = viewsPathFor(fixed.environment, fixed.bundle, base::fileExists);
  services.panelHost = std::make_unique<PanelHost>(views, fixed, launcher.life);
  PanelHost& panelHost = *services.panelHost;
  services.supervisor->hooks.closePanels = [&panelHost] { panelHost.closeAll(); };
  fixed.childOwnsHotKeys = fixed.piped && fixed.runtimeSays("hotkeys", "child");
  if (fixed.childOwnsHotKeys)
    services.childHotKeys = std::make_unique<ChildHotKeys>(*services.application, *services.remoteSessions,
                                                           launcher.life, deliveryOf(*services.links));
  services.appsWatch = std::make_shared<AppsWatch>(*services.application, base::Loop::main(), launcher.life);
}

}  // namespace

void startTheServices(Launcher& launcher) {
  Fixed& fixed = launcher.fixed;
  Services& services = launcher.services;
  // 20. The host socket opens on the first menu.
  makeTheMenuOwner(launcher);
  launcher.life.childStartedAt = base::monotonicSeconds();
  // 21.
  services.supervisor->watchTheReopenSignals();
  // 22.
  services.badgeOwner = std::make_unique<BadgeOwner>(*services.application, base::Loop::main());
  services.supervisor->followTheChild();
  // 23. The hot-key constants are fixed.
  makeTheHotKeyOwner(launcher);
  // 24.
  makeThePanelHostAndTheWatches(launcher);
  launcher.childMessages = childMessageMatchers(services, fixed);
}

ChildMessageMatchers childMessageMatchers(Services& services, const Fixed& fixed) {
  ChildMessageMatchers matchers;
  auto add = [&matchers](ChildMessageMatchers more) {
    for (ChildMessageMatcher& matcher : more) matchers.push_back(std::move(matcher));
  };
  if (services.panelHost) add(services.panelHost->matchers());
  if (services.childHotKeys) add(services.childHotKeys->matchers());
  if (services.appsWatch) add(services.appsWatch->matchers());
  if (services.menuOwner) add(services.menuOwner->matchers());
  if (services.badgeOwner) add(services.badgeOwner->matchers(fixed));
  if (services.focusReturn) add(services.focusReturn->matchers());
  return matchers;
}

}  // namespace launcher
