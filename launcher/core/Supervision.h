// Supervision: the child's start, its end (replaced, the application
// restarted, or the launcher ended with a status derived from it), the
// signals of the supervision protocol, the reopen handshake, a confirmed
// quit, and following the process that started the launcher (the root).
//
// Every decision is a cell of the child's state table (ChildLife.h): the
// signal sources, the quit relay, the root watch and the child's end hand it
// their event, and the supervisor carries the cell's action out.
//
// The child's end is handled in two stages. Stage 1 logs a "child-exit"
// record; stage 2, on the main queue, replaces the child or ends the
// launcher, as the table says for the way it ended.
//
// One supervisor per launcher; everything runs on the main queue except the
// interrupt forwarder, which reads only the atomic pid of the running child.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>

#include "base/Loop.h"
#include "launcher/core/ChildLife.h"
#include "launcher/core/Fixed.h"
#include "launcher/core/MessageStream.h"

namespace launcher {

class Supervisor {
 public:
  // What supervision asks of the services; each may stay empty.
  struct Hooks {
    std::function<void()> closePanels;                    // the child ended (hosted panels)
    std::function<void(const HeldDelivery&)> replayHeld;  // to a replacement child, in order
    std::function<void()> tellTheChildTheFront;           // a replacement child started
    std::function<bool()> reopenMenu;                     // pops the menu up instead of a reopen
    std::function<void()> stopReceivingURLs;              // the launcher is about to end
  };

  // `matchers` are the services' child-message matchers; each child's reader
  // gets them as they are when it starts.
  Supervisor(const Fixed& fixed, ChildLife& life, const ChildMessageMatchers& matchers);
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  Hooks hooks;

  // Step 11: `child` and `input`, built, not started.
  void makeTheChild();
  // Step 22: reading the child's output (`listen`) and its two-stage end
  // handler (`watch`).
  void followTheChild();
  // Steps 12 and 13: the termination, interrupt and hang-up sources.
  void watchTheTerminationSignals();
  // Step 21: the reopen sources (user signal 1 to the launcher, and the
  // child's REOPEN_READY_SIGNAL).
  void watchTheReopenSignals();
  // Starts the current child (and its output reader); on failure `error`
  // holds the description.
  bool startTheChild(std::string* error);

  // Moves the child's state by `event` and carries out the cell's action,
  // for the events that need nothing more than themselves: the signals, a
  // confirmed quit, the reopen handshake.
  void supervise(ChildEvent event);

  // Reopen handshake.
  void askTheChildToReopen();
  // A reopen request (user signal 1, the desktop's reopen): the menu pops up
  // when it is drawn, else the child is asked.
  void reopen();

  // Root watch (RootWatch.cpp).
  void watchTheRoot(pid_t pid);
  void rootGone(pid_t pid);
  void waitForTheNextRoot(pid_t lost);
  void leaveWithTheParent(pid_t parent);

 private:
  ChildAction advance(ChildEvent event);
  void watch(Child& child);
  void childEnded(pid_t pid, int64_t status, int signal);
  void settle(pid_t pid, int64_t status, int signal);
  void replace(pid_t from, bool swapSignalled);
  void stopEverything();
  void quitTheChild();
  void leaving(pid_t parent);

  const Fixed& fixed_;
  ChildLife& life_;
  const ChildMessageMatchers& matchers_;
  base::Loop& mainQueue_;
  std::unique_ptr<base::SignalSource> termination_;       // main queue
  std::unique_ptr<base::BackgroundLoop> interruptionQueue_;
  std::unique_ptr<base::SignalSource> interruption_;      // on its own queue
  std::unique_ptr<base::SignalSource> swap_;              // main queue
  std::unique_ptr<base::SignalSource> reopenHeard_;       // REOPEN_READY_SIGNAL
  std::unique_ptr<base::SignalSource> menuAsked_;         // user signal 1
  std::unique_ptr<base::ProcessExitWatch> rootWatch_;
  std::unique_ptr<base::Timer> rootWait_;
  std::unique_ptr<base::Timer> graceTimer_;
};

// Kills (signal 9) every pid of `first` and every descendant of the launcher
// that still exists.
void killWhatIsLeft(const std::vector<pid_t>& first);

}  // namespace launcher
