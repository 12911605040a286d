/*
 * Drives an sd-bus connection from the main loop. The descriptor watch and the deadline timer both
 * lead to process(), while beforeWait() renews what the loop waits for before it sleeps. Once
 * sd-bus reports an error, lost_ is set for good and both methods return at once.
 */
#include "platform/desktop/SessionBus.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <poll.h>

#include <systemd/sd-bus.h>

#include "base/Loop.h"

namespace desktop::x11 {

namespace {

// sd_bus_get_timeout() gives absolute times on this same clock, so the two can be subtracted.
uint64_t monotonicMicroseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return uint64_t(now.tv_sec) * 1000000 + uint64_t(now.tv_nsec) / 1000;
}

}  // namespace

std::unique_ptr<SessionBus> SessionBus::open(base::Loop& loop, std::string* error) {
  sd_bus* bus = nullptr;
  int result = sd_bus_open_user(&bus);
  if (result < 0) {
    if (error) *error = std::string("no session bus: ") + strerror(-result);
    return nullptr;
  }
  return std::unique_ptr<SessionBus>(new SessionBus(loop, bus));
}

SessionBus::SessionBus(base::Loop& loop, sd_bus* bus) : loop_(loop), bus_(bus) {
  watch_ = std::make_unique<base::PollSource>(loop_, sd_bus_get_fd(bus_), [this](bool, bool) { process(); });
  beforeWait_ = std::make_unique<base::BeforeWaitSource>(loop_, [this] { beforeWait(); });
}

SessionBus::~SessionBus() {
  // The callbacks of these sources use bus_, so they go before the connection is closed.
  watch_.reset();
  beforeWait_.reset();
  deadline_.reset();
  sd_bus_flush_close_unref(bus_);
}

bool SessionBus::hasOwner(const std::string& name) {
  sd_bus_message* reply = nullptr;
  int owned = 0;
  int result = sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "NameHasOwner", nullptr, &reply, "s", name.c_str());
  // sd-bus writes a boolean as an int, hence the type of owned. If the call fails it stays 0 and
  // the answer is false.
  if (result >= 0) sd_bus_message_read(reply, "b", &owned);
  sd_bus_message_unref(reply);
  return owned != 0;
}

void SessionBus::process() {
  if (lost_) return;
  for (;;) {
    // One call handles at most one message, so it is repeated until it returns 0.
    int result = sd_bus_process(bus_, nullptr);
    if (result < 0) {
      // The bus went away: whatever was exported is gone with it.
      lost_ = true;
      watch_.reset();
      deadline_.reset();
      return;
    }
    if (result == 0) return;
  }
}

void SessionBus::beforeWait() {
  if (lost_) return;
  // A synchronous call may have left messages read and queued.
  uint64_t at = 0;
  // A timeout of 0 means there is work now. Messages already read no longer make the descriptor
  // readable, so the loop would sleep over them.
  if (sd_bus_get_timeout(bus_, &at) >= 0 && at == 0) process();
  if (lost_) return;
  int events = sd_bus_get_events(bus_);
  if (events >= 0 && watch_) watch_->wantWritable(events & POLLOUT);
  if (sd_bus_get_timeout(bus_, &at) < 0) at = UINT64_MAX;
  if (at == UINT64_MAX) {
    deadline_.reset();
    deadlineAt_ = 0;
    return;
  }
  // An unchanged deadline keeps its running timer.
  if (deadline_ && at == deadlineAt_) return;
  deadlineAt_ = at;
  uint64_t now = monotonicMicroseconds();
  // A deadline already past gives 0; one 500000 microseconds ahead gives 0.5.
  double seconds = at > now ? double(at - now) / 1e6 : 0;
  deadline_ = base::delay(loop_, seconds, [this] {
    // Forgets the spent deadline, so that beforeWait() sets a new timer even for the same time.
    deadlineAt_ = 0;
    process();
  });
}

}  // namespace desktop::x11
