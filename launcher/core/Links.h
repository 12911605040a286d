// Links, URLs and file delivery.
//
// The child cannot receive URLs itself, so the launcher does: URL events
// from the desktop, URLs and link files the desktop asks it to open, the
// host's "url" requests, services requests, hot keys and display changes.
// URLs in the application's schemes go to the child as one message each,
//   {"url": text}                     source "url"
//   {"url": text, "source": source}   "hotkey", "display-change"
// or wait in the child's `waiting` while the child is being replaced. Every
// write to the child is recorded in the links log (`linkLog`), and when the
// runtime description names an "opens" file, every received URL is recorded
// there with the chain of processes that sent it.
//
// A link file is a small UTF-8 text file (at most `linkFileBytes`) with the
// extension `linkExtension`, holding one URL. A link file whose URL is in a
// scheme starting with `linkRelayPrefix` is handed to the system's open
// (another application receives it); a clicked URL in such a scheme is not.
//
// Everything here runs on the main queue.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "base/Clock.h"
#include "base/Json.h"
#include "launcher/core/ChildLife.h"
#include "launcher/core/Fixed.h"
#include "platform/desktop/Desktop.h"

namespace launcher {

// The URL inside a link file, trimmed, when the file has the link
// extension, is a regular file of at most `linkFileBytes`, is UTF-8, and
// holds a URL in one of our schemes or in a relayed one.
std::optional<std::string> linkOf(const Fixed& fixed, const std::string& path);
// The same check on a file's bytes, for a file already found acceptable.
std::optional<std::string> linkIn(const Fixed& fixed, std::string_view bytes);

// Whether a text is a URL the application takes from a host: at most
// `linkFileBytes` bytes, parses, and its scheme is one of `schemes`.
bool isOneOfOurURLs(const Fixed& fixed, std::string_view url);

// The URL a services request makes of one file.
std::string serviceURL(const std::string& scheme, const std::string& userData, const std::string& path);

// {"pid", "path", "chain": [{"pid", "path"}...]} for a sender above 0: the
// sender, its parent, and so on, up to 32 entries; else
// {"pid": null, "chain": []}.
base::Json senderOf(std::optional<pid_t> pid);

// Step 9: `linkExtension` and `linkRelayPrefix` from the information list.
void readTheLinkValues(Fixed& fixed);
// All of step 9: `schemes` (lower-cased, from "CFBundleURLTypes" and
// "TarnwellURLSchemes"), `services` (the objects of "NSServices"), the link
// values, `piped` and `drawsTheChildsMenu`.
void readTheSchemesAndServices(Fixed& fixed);
// Step 17: `displayChangeURL`, when the information list names one in our
// schemes.
void readTheDisplayChangeURL(Fixed& fixed);

// The URL receiver and the file service, and the one writer of URL
// deliveries.
class Links {
 public:
  Links(const Fixed& fixed, ChildLife& life, desktop::Desktop& application);
  Links(const Links&) = delete;
  Links& operator=(const Links&) = delete;

  // A URL in one of the application's schemes was just delivered (or held):
  // the focus-return service's cue.
  std::function<void(const std::string& link)> linkArrived;

  // The single entry point for every URL forwarded to the child. Drops it
  // when the application is not piped; holds it in `waiting` while a
  // replacement is under way or no child runs; writes it otherwise.
  void deliver(const std::string& url, const std::string& source = "url");
  // Writes one delivery message to the child's input and appends its
  // links-log record; `ready` is false for a held delivery written later.
  void write(const std::string& url, const std::string& source, base::TimePoint received, bool ready);

  // The receiver: a URL event, with the sending process when the desktop
  // knows it.
  void openURL(const std::string& url, std::optional<pid_t> sender);
  // The desktop asks to open these URLs (link files among them).
  void openURLs(const std::vector<std::string>& urls, std::optional<pid_t> sender);
  // One received URL: audited, then delivered when it is in our schemes, or
  // relayed to the system when it came from a link file in a relayed scheme,
  // else dropped. The host's "url" request calls it with neither sender nor
  // file.
  void arrived(const std::string& url, std::optional<pid_t> sender, const std::optional<std::string>& file);

  // The file service of "NSServices": each file becomes
  // "<first scheme>://<user data>?path=<file>" written to the child. The
  // error text for the desktop, or nothing when served.
  std::optional<std::string> openFiles(const std::vector<std::string>& files, const std::string& userData);

  // Step 16: the receiver and the file service registered with the
  // application when `schemes` / `services` are non-empty.
  void registerWithTheApplication();
  // Step 17: the display callback, when `displayChangeURL` is present.
  void watchTheDisplays();
  // When the launcher ends: no more URL events.
  void stopReceivingURLs();

 private:
  void holdOrWrite(const std::string& url, const std::string& source, base::TimePoint received);

  const Fixed& fixed_;
  ChildLife& life_;
  desktop::Desktop& application_;
};

}  // namespace launcher
