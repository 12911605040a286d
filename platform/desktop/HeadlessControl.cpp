// The headless desktop's control socket: desktop events as JSON lines, each
// answered with one acknowledgement line once the launcher has handled it.
#include <cstdio>
#include <unistd.h>

#include "base/Files.h"
#include "base/LineServer.h"
#include "base/Loop.h"
#include "platform/desktop/Headless.h"

namespace desktop {

using base::Json;

namespace {

// A missing member gives an empty list, and items that are not strings are dropped: ["a", 3, "b"]
// gives "a" and "b".
std::vector<std::string> stringsIn(const Json& request, std::string_view key) {
  std::vector<std::string> strings;
  if (const Json* array = base::arrayMember(request, key))
    for (const Json& item : *array)
      if (item.is_string()) strings.push_back(item.get<std::string>());
  return strings;
}

// Sets "ok" to false itself. Successful answers leave "ok" out, and control() then adds true.
Json failure(const std::string& error) { return {{"ok", false}, {"error", error}}; }

}  // namespace

void HeadlessDesktop::listenForControl() {
  std::string path = base::joinPath(folder_, "control.sock");
  unlink(path.c_str());  // a socket left by an earlier launcher of this folder
  std::string error;
  auto listening = base::listenOnUnixSocket(path, 16, &error);
  if (!listening) {
    // A failed listen ends in the journal and nowhere else: controlServer_ stays null, which is
    // why control() tests it before sending.
    journal({{"op", "control-unavailable"}, {"socket", path}, {"error", error}});
    return;
  }
  controlServer_ = std::make_unique<base::LineServer>(
      mainQueue_, std::move(*listening),
      [this](base::LineServer::PeerId peer, std::string_view line) { control(peer, line); });
}

// Turns one line into one answer, even when the line is not JSON or names no event. A reopen that
// handle() answers with {"handled": true} goes out with "ack": "reopen" and "ok": true added.
void HeadlessDesktop::control(uint64_t peer, std::string_view line) {
  Json reply;
  bool endsTheApplication = false;
  auto request = base::parseJsonObject(line);
  // Stays empty for an unparsable line as well as for a missing event, so the "ack" below is null
  // in both cases.
  std::optional<std::string> event = request ? base::stringMember(*request, "event") : std::nullopt;
  if (!request) {
    reply = failure("not a JSON object");
  } else if (!event) {
    reply = failure("no event");
  } else {
    reply = handle(*event, *request, &endsTheApplication);
  }
  reply["ack"] = event ? Json(*event) : Json(nullptr);
  if (!reply.contains("ok")) reply["ok"] = true;
  // The posted task runs after this call has returned, so it holds its own copy of the bytes and
  // nothing that points into the line or the reply.
  std::string bytes = base::compact(reply) + "\n";
  // Whatever the launcher queued on the main queue while handling the event
  // runs before the acknowledgement goes out.
  mainQueue_.post([this, peer, bytes, endsTheApplication] {
    // Looked up when the task runs, not when it is posted.
    if (controlServer_) controlServer_->send(peer, bytes);
    if (endsTheApplication) {
      // The desktop ends an application that agreed to quit.
      fflush(nullptr);
      // _exit neither flushes stdio buffers nor runs atexit handlers, so the flush has to come
      // before it and the acknowledgement before both.
      _exit(0);
    }
  });
}

// Dispatches on the event name; the first matching branch returns. Failures come from failure(),
// successes are objects without "ok". The flag is written by "quit" alone, so the caller must
// start it as false.
Json HeadlessDesktop::handle(const std::string& event, const Json& request, bool* endsTheApplication) {
  // Applications are named by "pid" or by "bundle".
  auto target = [&]() -> std::optional<pid_t> {
    // A pid wins over a bundle and is not looked up here; the method that receives it decides
    // whether it fits. A bundle gives the first running application with that identifier.
    if (auto pid = base::pidMember(request, "pid")) return pid;
    if (auto bundle = base::stringMember(request, "bundle"))
      for (const Application& application : runningApplications())
        if (application.bundleIdentifier == *bundle) return application.pid;
    return std::nullopt;
  };

  if (event == "activate") {
    auto pid = target();
    if (!pid || !activate(*pid)) return failure("no such application");
    return Json::object();
  }
  if (event == "launch") {
    Application application = applicationOf(request);
    if (!launch(application)) return failure("a launched application needs a pid of its own");
    // The launch has already succeeded at this point, so the result of the activation does not
    // change the answer.
    if (base::boolMember(request, "activate").value_or(false)) activate(application.pid);
    return Json::object();
  }
  if (event == "terminate" || event == "hide" || event == "unhide") {
    auto pid = target();
    // The launcher's own pid is turned down before terminate() or hide() is reached. "hide" and
    // "unhide" share one method, told apart by its second argument.
    bool done = pid && *pid != ownPid_ &&
                (event == "terminate" ? terminate(*pid) : hide(*pid, event == "hide"));
    if (!done) return failure("no such application");
    return Json::object();
  }
  if (event == "press-hotkey") {
    std::optional<int32_t> status;
    auto code = base::unsigned32Member(request, "code"), modifiers = base::unsigned32Member(request, "modifiers");
    auto signature = base::stringMember(request, "signature");
    auto id = base::unsigned32Member(request, "id");
    // Code and modifiers win when both pairs are given. An empty status means that no hot key
    // matched, while whatever status a handler returned is passed on as a success.
    if (code && modifiers) status = pressHotKey(*code, *modifiers);
    else if (signature && id) status = pressHotKey(HotKeyID{fourCharCode(*signature), *id});
    else return failure("press-hotkey needs code and modifiers, or signature and id");
    if (!status) return failure("no such hot key is registered");
    return {{"status", *status}};
  }
  if (event == "pick") {
    bool picked = false;
    if (auto item = base::stringMember(request, "item")) picked = pick(*item);
    else if (auto title = base::stringMember(request, "title")) picked = pickTitled(*title);
    else return failure("pick needs item or title");
    if (!picked) return failure("no enabled item to pick");
    return Json::object();
  }
  if (event == "open-menu") return {{"handled", openMenu()}};
  if (event == "quit") {
    std::optional<uint32_t> reason;
    if (auto text = base::stringMember(request, "reason")) {
      // The length is counted in bytes and checked before quit() is called: "abcd" passes, "abc"
      // is refused and nothing quits.
      if (text->size() != 4) return failure("a quit reason is four characters");
      reason = fourCharCode(*text);
    } else if (auto code = base::unsigned32Member(request, "reason")) {
      reason = *code;
    }
    // Any reply other than now is reported as "cancel". The process does not end here: control()
    // acts on the flag once the answer is sent.
    bool now = quit(reason) == ApplicationDelegate::TerminateReply::now;
    *endsTheApplication = now;
    return {{"reply", now ? "now" : "cancel"}};
  }
  if (event == "reopen") return {{"handled", reopen()}};
  if (event == "open-urls") {
    std::vector<std::string> urls = stringsIn(request, "urls");
    // Files follow the given URLs, in their own order. With neither member present, openURLs()
    // gets an empty list.
    for (const std::string& file : stringsIn(request, "files")) urls.push_back(fileURLOf(file));
    openURLs(urls, base::pidMember(request, "sender"));
    return Json::object();
  }
  if (event == "url") {
    auto url = base::stringMember(request, "url");
    if (!url) return failure("url needs a url");
    bool handled = urlEvent(*url, base::pidMember(request, "sender"));
    return {{"handled", handled}};
  }
  if (event == "services") {
    auto error = servicesRequest(stringsIn(request, "files"), base::stringMember(request, "userData").value_or(""));
    // The error travels in "serviceError" and not through failure(), so the answer still carries
    // "ok": true.
    return {{"serviceError", error ? Json(*error) : Json(nullptr)}};
  }
  if (event == "display-change") {
    auto flags = base::unsigned32Member(request, "flags");
    // Missing flags count as 0.
    return {{"handled", displayChange(flags.value_or(0))}};
  }
  if (event == "scene") {
    updateScene(request);
    return Json::object();
  }
  return failure("unknown event");
}

}  // namespace desktop
