// The user's session bus (sd-bus), watched by the main loop: its descriptor
// for reading, and for writing while messages wait to go out; its deadline
// (a method call's timeout) as a timer. Nothing here waits on the bus
// except the few calls the caller makes synchronously at set-up.
#pragma once

#include <memory>
#include <string>

typedef struct sd_bus sd_bus;

namespace base {
class Loop;
class PollSource;
class BeforeWaitSource;
class Timer;
}  // namespace base

namespace desktop::x11 {

class SessionBus {
 public:
  // Null, with a description in `error`, when there is no session bus.
  static std::unique_ptr<SessionBus> open(base::Loop& loop, std::string* error);
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  sd_bus* bus() const { return bus_; }
  bool lost() const { return lost_; }
  // Whether a client owns `name` now (one round trip).
  bool hasOwner(const std::string& name);

 private:
  SessionBus(base::Loop& loop, sd_bus* bus);
  void process();
  void beforeWait();

  base::Loop& loop_;
  sd_bus* bus_;
  bool lost_ = false;
  std::unique_ptr<base::PollSource> watch_;
  std::unique_ptr<base::BeforeWaitSource> beforeWait_;
  std::unique_ptr<base::Timer> deadline_;
  uint64_t deadlineAt_ = 0;  // CLOCK_MONOTONIC microseconds; 0: none
};

}  // namespace desktop::x11
