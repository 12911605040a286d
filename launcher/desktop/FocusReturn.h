// Focus return: once a link in one of the application's schemes reached the
// child, the focus goes back to the application that was in front before
// the launcher, unless the child declared that it replies to links
// ({"focus": "replies"}). Then the launcher waits for the child's reply to
// that link ({"url", "result" or "error", optional "focus" and "panel"}):
// a reply with "focus": "panel" keeps the focus with the panel process it
// names (or the child), any other reply gives it back.
//
// Every decision is recorded in the links log, with "at" and "launcher":
//   {"focus": "launcher-active", "owed", "childReplies", "answered", "link", "previous"}
//   {"focus": "returned" | "refused", "link", "to", "pid"}
//   {"focus": "kept", "link", "activated"}
//
// One object per process, created at start-up; everything runs on the main
// queue.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

#include "base/Json.h"
#include "launcher/core/ChildLife.h"
#include "launcher/core/Fixed.h"
#include "launcher/core/MessageStream.h"
#include "platform/desktop/Desktop.h"

namespace launcher {

inline const std::string FOCUS_REPLIES = "replies";
inline const std::string PANEL_FOCUS = "panel";

class FocusReturn {
 public:
  // Observes other applications' activation and end, and the launcher's
  // own activation, through `application`.
  FocusReturn(desktop::Desktop& application, const Fixed& fixed, const ChildLife& life);
  ~FocusReturn();
  FocusReturn(const FocusReturn&) = delete;
  FocusReturn& operator=(const FocusReturn&) = delete;

  // {"focus": "replies"}, and the child's replies to links (also copied to
  // standard output).
  ChildMessageMatchers matchers();
  // A reply to a link: {"url", "focus", "panel"} (each present only when
  // the message has it with the right type), or nothing.
  static std::optional<base::Json> replyIn(const base::Json& message);

  void otherActivated(const std::optional<desktop::Application>& activated);
  void otherEnded(const std::optional<desktop::Application>& ended);
  void becameActive();
  void linkArrived(const std::string& link);
  void replied(const std::string& url, const std::optional<std::string>& focus, std::optional<int32_t> panel);
  void reopened() { owed = false; }
  void giveBack();
  bool isAWindowlessAccessory(const desktop::Application& candidate);

  std::optional<desktop::Application> previous;  // the last other application in front
  bool owed = false;                             // the focus is owed back for `link`
  std::string link;
  bool childReplies = false;
  bool answered = false;
  std::optional<pid_t> panelHeld;

 private:
  bool hasTerminated(const desktop::Application& candidate);
  // The registered application of the running child, if it is one.
  std::optional<desktop::Application> childApplication();
  void log(base::Json record);

  desktop::Desktop& application_;
  const Fixed& fixed_;
  const ChildLife& life_;
  int tokens_[3] = {0, 0, 0};
};

}  // namespace launcher
