// The panel host: native panels live in the bundle's views library, a
// shared library loaded on demand whatever its file name says. The child's
// panel calls become calls of plain C entry points named after the panel and
// the call; the library talks back through one callback whose strings reach
// the child as {"act": <string>}.
//
//   {"panel": {"name": "clip", "call": "open", "look": "…"}}
//     "prepare"  clip_prepare(look, panelAct)   the name joins `opened`
//     "open"     clip_open(look, panelAct)      the name joins `opened`
//     "update"   clip_update(look)
//     "close"    clip_close()
//     other      the symbol is looked up, nothing is called
//
// A name holds only ASCII letters and "_"; anything else, or a missing name
// or call, makes the message do nothing. When the library cannot be loaded
// or the symbol is missing, a "panel-entry-missing" record goes to the
// child's death log (a failed load is tried again on the next call). When
// the child ends, every panel ever opened is closed again (`closeAll`).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "base/Json.h"
#include "launcher/core/ChildLife.h"
#include "launcher/core/Fixed.h"
#include "launcher/core/MessageStream.h"

namespace launcher {

// Entry-point signatures of the views library.
extern "C" {
using PanelActCallback = void (*)(const char* text);
using PanelOpenEntry = void (*)(const char* look, PanelActCallback act);
using PanelUpdateEntry = void (*)(const char* look);
using PanelCloseEntry = void (*)();
}

// The act callback handed to the library. Callable from any thread: a null
// text is ignored; otherwise the text is copied and told to the child on the
// main queue (at once when already there), by the panel host that lives.
extern "C" void panelAct(const char* text);

// Where the views library is, fixed once:
//   1. NATIVE_VIEWS_DYLIB of the child's environment, when a file exists there;
//   2. <bundle>/Contents/Frameworks/libViews.dylib, when it exists;
//   3. the outermost application bundle holding this one (the bundle path
//      up to its first ".app/", plus ".app"; the whole path when it has
//      none) + "/Contents/Frameworks/libViews.dylib", existing or not.
std::string viewsPathFor(const std::map<std::string, std::string>& childEnvironment, const std::string& bundle,
                         const std::function<bool(const std::string&)>& exists);

// Letters and "_" only.
bool isAPanelName(const std::string& name);

class PanelHost {
 public:
  // One per process: the library's act callback reaches the child through
  // the host made last.
  PanelHost(std::string viewsPath, const Fixed& fixed, ChildLife& life);
  ~PanelHost();
  PanelHost(const PanelHost&) = delete;
  PanelHost& operator=(const PanelHost&) = delete;

  // {"panel": {...}}, while `hostsTheChildsPanel` (none otherwise).
  ChildMessageMatchers matchers();
  // Tells the child {"act": text}; main thread.
  void act(const std::string& text);

  // One panel message body (the object under "panel"); main thread.
  void call(const base::Json& panel);
  // Calls <name>_close for every name ever opened, where the library loads
  // and has the symbol; main thread.
  void closeAll();
  // Loads the library if needed and looks `symbol` up; null when either
  // fails, with the loader's message in `error` ("" when it gave none).
  void* entry(const std::string& symbol, std::string* error = nullptr);

  const std::string& viewsPath() const { return viewsPath_; }
  const std::set<std::string>& opened() const { return opened_; }

 private:
  void* library_ = nullptr;  // never unloaded
  std::set<std::string> opened_;
  std::string viewsPath_;
  const Fixed& fixed_;
  ChildLife& life_;
};

}  // namespace launcher
