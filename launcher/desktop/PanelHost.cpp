#include "launcher/desktop/PanelHost.h"

#include <atomic>
#include <dlfcn.h>

#include "base/Files.h"
#include "base/Loop.h"
#include "base/Text.h"
#include "launcher/core/DeathLog.h"

namespace launcher {

namespace {

// The library's callback is a plain C function without a context argument,
// so it reaches the host through this one pointer, set while a host lives.
// Read on whichever thread the library calls back from; written only on the
// main thread, before the child (and so any panel) exists.
std::atomic<PanelHost*> actingHost{nullptr};

}  // namespace

extern "C" void panelAct(const char* text) {
  if (!text) return;
  std::string copy(text);
  base::Loop& mainQueue = base::Loop::main();
  if (mainQueue.onLoopThread()) {
    if (PanelHost* host = actingHost.load()) host->act(copy);
    return;
  }
  mainQueue.post([copy = std::move(copy)] {
    if (PanelHost* host = actingHost.load()) host->act(copy);
  });
}

PanelHost::PanelHost(std::string viewsPath, const Fixed& fixed, ChildLife& life)
    : viewsPath_(std::move(viewsPath)), fixed_(fixed), life_(life) {
  actingHost = this;
}

PanelHost::~PanelHost() {
  PanelHost* self = this;
  actingHost.compare_exchange_strong(self, nullptr);
}

void PanelHost::act(const std::string& text) { tellTheChild(life_, {{"act", text}}); }

ChildMessageMatchers PanelHost::matchers() {
  if (!fixed_.hostsTheChildsPanel) return {};
  auto panelIn = [](const base::Json& message) -> std::optional<base::Json> {
    if (const base::Json* panel = base::objectMember(message, "panel")) return *panel;
    return std::nullopt;
  };
  return {{"panel", panelIn, [this](base::Json panel) { call(panel); }}};
}

std::string viewsPathFor(const std::map<std::string, std::string>& childEnvironment, const std::string& bundle,
                         const std::function<bool(const std::string&)>& exists) {
  static const std::string kInBundle = "Contents/Frameworks/libViews.dylib";
  if (auto given = childEnvironment.find("NATIVE_VIEWS_DYLIB");
      given != childEnvironment.end() && !given->second.empty() && exists(given->second))
    return given->second;
  std::string own = base::joinPath(bundle, kInBundle);
  if (exists(own)) return own;
  std::string outermost = bundle;
  if (size_t at = bundle.find(".app/"); at != std::string::npos) outermost = bundle.substr(0, at) + ".app";
  return outermost + "/" + kInBundle;
}

bool isAPanelName(const std::string& name) {
  for (char c : name)
    if (!base::isAsciiLetter(c) && c != '_') return false;
  return true;
}

void* PanelHost::entry(const std::string& symbol, std::string* error) {
  auto loaderError = [error] {
    const char* text = dlerror();
    if (error) *error = text ? text : "";
  };
  if (!library_) {
    // A path without a "/" would send the loader searching its own
    // folders instead of opening the file named.
    std::string path = viewsPath_.find('/') == std::string::npos ? "./" + viewsPath_ : viewsPath_;
    dlerror();
    library_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library_) {
      loaderError();
      return nullptr;
    }
  }
  dlerror();
  void* found = dlsym(library_, symbol.c_str());
  if (!found) loaderError();
  return found;
}

void PanelHost::call(const base::Json& panel) {
  auto name = base::stringMember(panel, "name");
  auto call = base::stringMember(panel, "call");
  if (!name || !call || !isAPanelName(*name)) return;
  std::string look = base::stringMember(panel, "look").value_or("");

  std::string symbol = *name + "_" + *call;
  std::string error;
  void* found = entry(symbol, &error);
  if (!found) {
    pid_t pid = life_.pid();
    append({{"kind", "panel-entry-missing"}, {"entry", symbol}, {"views", viewsPath_}, {"error", error}},
           deathLog(fixed_, pid));
    return;
  }
  if (*call == "prepare" || *call == "open") {
    opened_.insert(*name);
    reinterpret_cast<PanelOpenEntry>(found)(look.c_str(), panelAct);
  } else if (*call == "update") {
    reinterpret_cast<PanelUpdateEntry>(found)(look.c_str());
  } else if (*call == "close") {
    reinterpret_cast<PanelCloseEntry>(found)();
  }
}

void PanelHost::closeAll() {
  // Copied: a close entry may call back into the launcher.
  std::set<std::string> names = opened_;
  for (const std::string& name : names)
    if (void* found = entry(name + "_close")) reinterpret_cast<PanelCloseEntry>(found)();
}

}  // namespace launcher
