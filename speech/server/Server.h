// The request-folder server: start-up, the drain that takes requests one at a
// time, oldest first, and the idle exit.
//
// Every member runs on the main loop's thread. The speaker runs on the
// server's engine thread; the main loop keeps turning while it works, so
// folder events and idle ticks still arrive (and find the server busy).
//
// One request, start to end:
//   requests/abc.json            read and decoded (a fault answer if unusable)
//   answers/abc.progress.json    rewritten as the speaker reports progress
//   answers/abc.json             the answer, written once, atomically
//   then the progress file and the request file are removed.
// A request file stays in place until its answer is written, so a server
// killed at any moment answers it after the next start, and exactly once: a
// request found beside an answer written after it was only left to remove.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <tuple>

#include "base/Loop.h"
#include "speech/server/RequestFolder.h"
#include "base/SerialExecutor.h"
#include "speech/server/ServerFolders.h"
#include "speech/server/ServerLog.h"
#include "speech/server/Speaker.h"

namespace speech {

struct ServerSettings {
  double idleExitSeconds = DEFAULT_IDLE_EXIT_SECONDS;
  double idleCheckSeconds = IDLE_CHECK_SECONDS;
  // A request file that is not JSON yet and was modified less than this long
  // ago is read again shortly (a client may still be writing it in place).
  double incompleteGraceSeconds = 1.0;
  Logger log = speech::log;
  // Called after the idle line; the program exits with status 0 here.
  std::function<void()> exitWhenIdle;
};

class Server {
 public:
  Server(base::Loop& loop, ServerFolders folders, ServerSettings settings, Speaker& speaker);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Makes the folders (a failure fills `error` and returns false before
  // anything is written), writes server.json, installs the folder watch and
  // the idle timer, and drains once.
  bool start(std::string* error);

  // Takes the oldest request up, unless one is in progress.
  void drain();
  // Exits when nothing is pending, nothing runs and the server has been idle
  // longer than the setting.
  void idleCheck();

  bool busy() const { return busy_; }
  const ServerFolders& folders() const { return folders_; }

 private:
  struct Job;
  void read(const std::shared_ptr<Job>& job);
  void speak(const std::shared_ptr<Job>& job, Request request);
  void finish(const std::shared_ptr<Job>& job, base::Json answer, const std::string* fault);
  // Removes the request and its progress file, and goes on with the next.
  void settle(const std::shared_ptr<Job>& job);
  bool answeredAlready(const Job& job) const;
  bool pending();
  // Runs `work` on the main queue unless the server is gone by then.
  void later(std::function<void()> work);
  bool stuck(const RequestEntry& entry) const;

  base::Loop& loop_;
  const ServerFolders folders_;
  const ServerSettings settings_;
  Speaker& speaker_;

  bool busy_ = false;
  double lastWork_;  // monotonic seconds
  // Request files answered but impossible to remove (a folder named x.json,
  // a requests folder without write permission): never taken up again while
  // the same file lies there. (name, device, inode)
  std::set<std::tuple<std::string, uint64_t, uint64_t>> stuck_;

  std::unique_ptr<base::FolderWatch> watch_;
  std::unique_ptr<base::Timer> idle_;
  std::unique_ptr<base::Timer> retry_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  base::SerialExecutor engineThread_;  // last: joined first when the server goes
};

}  // namespace speech
