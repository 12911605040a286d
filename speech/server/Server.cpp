#include "speech/server/Server.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "base/Files.h"
#include "speech/engine/AudioOutput.h"
#include "speech/server/Engine.h"
#include "speech/server/JsonFile.h"
#include "speech/server/ServerFile.h"

namespace speech {

struct Server::Job {
  RequestEntry entry;
  std::string id;
  std::string requestFile;
  std::string answerFile;
  std::string progressFile;
  double start = 0;  // monotonic seconds, before the file was read
};

namespace {

// Seconds since the file's last modification; absent when it cannot be seen.
std::optional<double> secondsSinceModified(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return double(now.tv_sec - info.st_mtim.tv_sec) + double(now.tv_nsec - info.st_mtim.tv_nsec) * 1e-9;
}

}  // namespace

Server::Server(base::Loop& loop, ServerFolders folders, ServerSettings settings, Speaker& speaker)
    : loop_(loop),
      folders_(std::move(folders)),
      settings_(std::move(settings)),
      speaker_(speaker),
      lastWork_(base::monotonicSeconds()) {}

Server::~Server() { *alive_ = false; }

bool Server::start(std::string* error) {
  for (const std::string* folder : {&folders_.requests, &folders_.answers, &folders_.audio, &folders_.models})
    if (!base::makeFolders(*folder, 0755, error)) return false;
  // WAV files a killed run was writing for requests that are gone by now;
  // those of pending requests go when each is taken up.
  AudioOutput::removeUnfinishedWavs(folders_.audio);

  write(serverFile(::getpid(), settings_.idleExitSeconds), folders_.serverFile());

  watch_ = std::make_unique<base::FolderWatch>(loop_, folders_.requests, [this](const std::string&) { drain(); });
  idle_ = std::make_unique<base::Timer>(loop_, settings_.idleCheckSeconds, settings_.idleCheckSeconds,
                                        [this] { idleCheck(); });
  drain();
  return true;
}

bool Server::stuck(const RequestEntry& entry) const {
  return stuck_.count({entry.name, entry.device, entry.inode}) > 0;
}

bool Server::pending() {
  for (const RequestEntry& entry : listRequests(folders_.requests))
    if (!stuck(entry)) return true;
  return false;
}

void Server::drain() {
  if (busy_) return;
  std::vector<RequestEntry> entries = listRequests(folders_.requests);
  std::erase_if(entries, [this](const RequestEntry& entry) { return stuck(entry); });
  sortByCreation(entries);
  if (entries.empty()) return;

  busy_ = true;
  lastWork_ = base::monotonicSeconds();
  auto job = std::make_shared<Job>();
  job->entry = entries.front();
  job->id = requestId(job->entry.name);
  job->requestFile = base::joinPath(folders_.requests, job->entry.name);
  job->answerFile = folders_.answerFile(job->id);
  job->progressFile = folders_.progressFile(job->id);
  job->start = base::monotonicSeconds();
  if (answeredAlready(*job)) {
    settle(job);
    return;
  }
  read(job);
}

bool Server::answeredAlready(const Job& job) const {
  // A run killed after the answer was renamed into place, before the
  // request was removed, leaves both: the request was answered if it was
  // last changed before the answer was written (finish makes sure the times
  // say so). A client that reuses the id later writes a newer request,
  // which is spoken again.
  struct stat request {};
  return ::lstat(job.requestFile.c_str(), &request) == 0 && writtenAfter(job.answerFile, request.st_ctim);
}

void Server::read(const std::shared_ptr<Job>& job) {
  try {
    Request request = readRequest(job->requestFile);
    // A killed run may have left this request's WAV half-written.
    const std::string wav = wavPath(request, job->id, folders_);
    AudioOutput::removeUnfinishedWavs(base::parentFolder(wav), base::lastComponent(wav));
    speak(job, std::move(request));
  } catch (const RequestError& error) {
    if (error.mayBeIncomplete) {
      auto age = secondsSinceModified(job->requestFile);
      if (age && *age < settings_.incompleteGraceSeconds) {
        double wait = std::clamp(settings_.incompleteGraceSeconds - *age, 0.01, 0.25);
        // Read again from the main queue, not from inside the timer's own handler.
        retry_ = base::delay(loop_, wait, [this, job] { later([this, job] { read(job); }); });
        return;
      }
    }
    std::string fault = error.what();
    finish(job, {}, &fault);
  }
}

void Server::speak(const std::shared_ptr<Job>& job, Request request) {
  // Progress reports may come from several engine threads; one writer at a
  // time keeps them from tripping over the shared partial file.
  auto progressLock = std::make_shared<std::mutex>();
  ProgressCallback progress = [file = job->progressFile, progressLock](double fraction) {
    if (std::isnan(fraction)) return;
    std::lock_guard lock(*progressLock);
    write({{"progress", std::clamp(fraction, 0.0, 1.0)}}, file, false);
  };
  engineThread_.run([this, job, request = std::move(request), progress] {
    base::Json answer;
    std::string fault;
    bool failed = false;
    try {
      answer = speaker_.speak(request, job->id, progress);
    } catch (const std::exception& error) {
      failed = true;
      fault = error.what();
    } catch (...) {
      failed = true;
      fault = "unknown error";
    }
    later([this, job, answer = std::move(answer), fault = std::move(fault), failed]() mutable {
      finish(job, std::move(answer), failed ? &fault : nullptr);
    });
  });
}

void Server::finish(const std::shared_ptr<Job>& job, base::Json answer, const std::string* fault) {
  if (fault) {
    answer = {{"fault", *fault}};
    settings_.log(failedMessage(job->id, *fault));
  } else {
    if (!answer.is_object()) answer = base::Json::object();
    answer["ms"] = int64_t((base::monotonicSeconds() - job->start) * 1000.0);
    settings_.log(answeredMessage(job->id, answer));
  }
  // The answer's time comes after the request's last change, which is how
  // a later start tells this request answered (answeredAlready).
  struct stat request {};
  const bool requestSeen = ::lstat(job->requestFile.c_str(), &request) == 0;
  write(answer, job->answerFile, true, requestSeen ? &request.st_ctim : nullptr);
  settle(job);
}

void Server::settle(const std::shared_ptr<Job>& job) {
  ::unlink(job->progressFile.c_str());
  removePartial(job->progressFile);
  if (::unlink(job->requestFile.c_str()) != 0 && errno != ENOENT)
    stuck_.insert({job->entry.name, job->entry.device, job->entry.inode});

  busy_ = false;
  lastWork_ = base::monotonicSeconds();
  // From the main queue, so that a long run of bad requests does not nest.
  later([this] { drain(); });
}

void Server::later(std::function<void()> work) {
  loop_.post([alive = std::weak_ptr<bool>(alive_), work = std::move(work)] {
    if (auto stillAlive = alive.lock(); stillAlive && *stillAlive) work();
  });
}

void Server::idleCheck() {
  if (pending()) {
    // Normally the folder watch has taken it up already; this catches an
    // event the watch missed.
    drain();
    return;
  }
  if (busy_ || base::monotonicSeconds() - lastWork_ <= settings_.idleExitSeconds) return;
  settings_.log(idleMessage(settings_.idleExitSeconds));
  if (settings_.exitWhenIdle)
    settings_.exitWhenIdle();
  else
    std::exit(0);
}

}  // namespace speech
