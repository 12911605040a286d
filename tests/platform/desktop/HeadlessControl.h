// Driving a launcher's headless desktop from a black-box test: write the
// scene, send desktop events over the control socket and wait for their
// acknowledgements, read and wait on the journal. Header only; link
// tarnwell_base.
//
//   headless::Desktop desk(folder / "desktop");
//   desk.scene({{"applications", {...}}, {"front", "com.example.other"}});
//   options.environment["TARNWELL_DESKTOP"] = desk.variable();
//   ... start the launcher ...
//   auto ack = desk.send({{"event", "press-hotkey"}, {"code", 40}, {"modifiers", 768}});
//   ASSERT_TRUE(ack && (*ack)["ok"] == true);
//   auto menu = desk.waitForOp("menu");
#pragma once

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/Files.h"
#include "base/Json.h"
#include "tests/support/JsonLines.h"
#include "tests/support/Wait.h"

namespace headless {

class Desktop {
 public:
  // Creates the folder (scene.json, control.sock and journal.jsonl live there).
  explicit Desktop(std::string folder) : folder_(std::move(folder)) { base::makeFolders(folder_); }
  ~Desktop() { disconnect(); }
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  const std::string& folder() const { return folder_; }
  // The value of TARNWELL_DESKTOP that selects this desktop.
  std::string variable() const { return "headless:" + folder_; }
  std::string journalPath() const { return folder_ + "/journal.jsonl"; }
  std::string socketPath() const { return folder_ + "/control.sock"; }

  // Writes scene.json; do it before the launcher starts.
  void scene(const base::Json& scene) const { base::replaceFile(folder_ + "/scene.json", scene.dump()); }

  // Sends one event and waits for its acknowledgement. Connects first when
  // needed (the socket appears while the launcher starts up). Absent when no
  // acknowledgement came within `seconds` or the launcher went away; the
  // connection is then dropped, and the next send connects again.
  std::optional<base::Json> send(const base::Json& event, double seconds = 10) {
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    if (fd_ >= 0 && !stillConnected()) disconnect();  // e.g. a launcher that restarted
    if (fd_ < 0 && !connect(deadline)) return std::nullopt;
    std::string line = event.dump() + "\n";
    size_t sent = 0;
    while (sent < line.size()) {
      ssize_t n = ::send(fd_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        disconnect();
        return std::nullopt;
      }
      sent += size_t(n);
    }
    for (;;) {
      if (size_t feed = received_.find('\n'); feed != std::string::npos) {
        std::string reply = received_.substr(0, feed);
        received_.erase(0, feed + 1);
        return base::parseJson(reply);
      }
      int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
      if (left <= 0) {
        disconnect();
        return std::nullopt;
      }
      pollfd ready{fd_, POLLIN, 0};
      if (poll(&ready, 1, left) <= 0) continue;
      char buffer[4096];
      ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        disconnect();
        return std::nullopt;
      }
      received_.append(buffer, size_t(n));
    }
  }

  // Sends and tells whether the acknowledgement says "ok".
  bool sendOk(const base::Json& event, double seconds = 10) {
    auto ack = send(event, seconds);
    return ack && ack->value("ok", false);
  }

  // Every complete journal record so far.
  std::vector<base::Json> journal() const {
    return test_support::readJsonLines(journalPath());
  }

  // The records of one operation ("menu", "hotkey-register"...), in order.
  std::vector<base::Json> ops(const std::string& op) const {
    std::vector<base::Json> found;
    for (base::Json& record : journal())
      if (record.value("op", "") == op) found.push_back(std::move(record));
    return found;
  }

  // Waits until a record of `op` for which `matches` holds is in the
  // journal; the `skip` first records of that op are not considered (to wait
  // for a later one). Returns it, or nothing at the deadline.
  std::optional<base::Json> waitForOp(const std::string& op,
                                      const std::function<bool(const base::Json&)>& matches = nullptr,
                                      size_t skip = 0, double seconds = 10) const {
    std::optional<base::Json> found;
    test_support::waitUntil(
        [&] {
          auto records = ops(op);
          for (size_t i = skip; i < records.size(); i++)
            if (!matches || matches(records[i])) {
              found = records[i];
              return true;
            }
          return false;
        },
        seconds);
    return found;
  }

  void disconnect() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    received_.clear();
  }

 private:
  using Clock = std::chrono::steady_clock;

  // False once the other end has closed the connection.
  bool stillConnected() {
    pollfd ready{fd_, POLLIN | POLLRDHUP, 0};
    if (poll(&ready, 1, 0) <= 0) return true;
    if (ready.revents & (POLLRDHUP | POLLHUP | POLLERR)) return false;
    char byte;
    return recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
  }

  bool connect(Clock::time_point deadline) {
    std::string path = socketPath();
    sockaddr_un address{};
    if (path.size() >= sizeof address.sun_path) return false;
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path.data(), path.size());
    for (;;) {
      int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return false;
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        fd_ = fd;
        return true;
      }
      close(fd);
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  std::string folder_;
  int fd_ = -1;
  std::string received_;
};

}  // namespace headless
