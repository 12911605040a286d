// How a URL reaches the running application.
//
// On this desktop a URL in one of the application's schemes starts the
// application's launcher once more, as "<launcher> --open-url <url>" (the
// opener it claimed its schemes with). That second launcher hands the URL to
// the running one through the Unix socket `urls.sock` in the per-user folder
// and ends with status 0 once it was taken: the running one receives it as a
// URL event whose sender is the second launcher, and delivers it to its
// child. With no application running, the launcher started with the URL
// becomes the application and receives its URL itself once its child runs.
//
// One JSON object per line each way, as the host socket answers URLs:
//   {"url": u}   {"delivered": u, "shell": child pid or null} for a URL in one of our schemes
//                {"error": "url-scheme-not-mine", "url": u} otherwise (not received)
//
// The socket is owner-only, in the owner-only per-user folder, and a peer
// running as another user is refused. It listens from start-up (when the
// application has URL schemes) until the launcher ends; a second application
// process that finds it taken by a live one does not listen.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

#include "base/Json.h"
#include "base/LineServer.h"
#include "launcher/core/ChildLife.h"
#include "launcher/core/Fixed.h"

namespace launcher {

inline const std::string openURLFlag = "--open-url";

// `urls.sock` in the per-user folder.
std::string urlSocketPath(const Fixed& fixed);

// The answer to a URL handed over by a host or a second launcher: `arrived`
// receives it when it is one of our URLs.
base::Json answerForURL(const Fixed& fixed, const ChildLife& life, const std::string& url,
                        const std::function<void(const std::string& url)>& arrived);

// The second launcher's side.
enum class Forwarded {
  delivered,      // the running application took the URL
  nobodyListens,  // no application runs: this launcher becomes it
  refused,        // it answered otherwise, or did not answer in time
};
// Hands `url` to the application listening at `socketPath` and waits at
// most `seconds` for its answer; `detail` gets the refusal.
Forwarded forwardTheURL(const std::string& socketPath, const std::string& url, double seconds,
                        std::string* detail);

// The running application's side.
class URLRelay {
 public:
  // `arrived` receives each URL with the process that forwarded it.
  URLRelay(const Fixed& fixed, const ChildLife& life,
           std::function<void(const std::string& url, std::optional<pid_t> sender)> arrived);
  ~URLRelay();
  URLRelay(const URLRelay&) = delete;
  URLRelay& operator=(const URLRelay&) = delete;

  // Listens at `urlSocketPath`, clearing a dead socket first; false when
  // the socket could not be made (a live one is there, or the path is too
  // long for a socket).
  bool listen();
  // Stops listening and removes the socket (when it is still ours).
  void stop();
  bool listening() const { return server_ != nullptr; }

 private:
  const Fixed& fixed_;
  const ChildLife& life_;
  std::function<void(const std::string& url, std::optional<pid_t> sender)> arrived_;
  std::unique_ptr<base::LineServer> server_;
  std::string path_;
  ino_t inode_ = 0;
};

// "--open-url <url>" (start-up step 2): takes the URL out of the command
// line into `openedURL`; anything but exactly one URL after the flag writes
// the usage line and exits 1.
void takeTheOpenedURL(Fixed& fixed);
// After step 9: hands the opened URL to the running application and ends
// (0 when it was taken, 1 with one line on standard error when it was
// refused); returns when no application runs.
void forwardTheOpenedURL(const Fixed& fixed);

}  // namespace launcher
