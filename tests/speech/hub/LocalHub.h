// A small model hub for tests: serves repository folders on 127.0.0.1 with the
// hub's listing and download routes, records every request, and can be told
// to fail a route.
//
//   GET /api/models/<owner>/<name>/tree/<revision>?recursive=true[&cursor=N]
//   GET /<owner>/<name>/resolve/<revision>/<path>
//
// A repository "owner/name" is the folder <root>/owner/name. Files of at least
// `lfsThreshold` bytes are listed with an "lfs" object carrying their SHA-256,
// as the hub lists large files; smaller ones with a size only. A download
// with "Range: bytes=N-" gets the bytes from N on (206), unless the hub is
// told to ignore ranges (then the whole file, 200).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/Json.h"

namespace testing_support {

class LocalHub {
 public:
  enum class Failure {
    notFound,     // 404 with an error message header
    serverError,  // 500
    cutBody,      // announces the whole length, sends half, closes
    slow,         // sends half, waits `slowSeconds`, sends the rest
    corrupt,      // the right length with changed bytes
    garbage,      // 200 with a body that is not JSON
    redirect,     // 302 to the same file on http://localhost:<port>/cdn/... (another host name)
  };

  struct Request {
    std::string target;         // path and query as sent
    std::string authorization;  // the Authorization header, or empty
    std::string range;          // the Range header, or empty
  };

  explicit LocalHub(std::string root);
  ~LocalHub();
  LocalHub(const LocalHub&) = delete;
  LocalHub& operator=(const LocalHub&) = delete;

  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::string& root() const { return root_; }

  // Requests whose target contains `route` fail as told, the next `times`
  // times (negative: always).
  void fail(const std::string& route, Failure failure, int times = -1);
  void clearFailures();
  double slowSeconds = 1.0;
  // Answers a download with its whole file, whatever range it asks for.
  std::atomic<bool> ignoresRanges{false};
  // File bodies go out at about this many bytes a second (0: at once).
  std::atomic<int64_t> bytesPerSecond{0};

  // Revisions the hub knows (default: "main").
  void setRevisions(std::set<std::string> revisions);
  // Listing entries per page; 0 lists everything on one page.
  void setPageSize(size_t entries);
  // Extra listing entries, served as they are (for hostile listings).
  void addListingEntry(base::Json entry);
  void setLfsThreshold(int64_t bytes);

  std::vector<Request> requests() const;
  void clearRequests();

 private:
  struct Rule {
    std::string route;
    Failure failure;
    int times;
  };

  void acceptLoop();
  void serve(int fd);
  void respond(int fd, const std::string& target, const std::string& range);
  void sendFile(int fd, const std::string& data, const std::string& range, bool failing, Failure failure);
  void sendPaced(int fd, std::string_view data);
  bool takeFailure(const std::string& target, Failure& failure);
  base::Json listing(const std::string& repoFolder) const;

  std::string root_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptThread_;
  mutable std::mutex mutex_;
  std::vector<std::thread> connections_;
  std::vector<Rule> rules_;
  std::vector<Request> requests_;
  std::set<std::string> revisions_ = {"main"};
  size_t pageSize_ = 0;
  std::vector<base::Json> extraEntries_;
  int64_t lfsThreshold_ = 64;
};

}  // namespace testing_support
