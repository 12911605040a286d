/*
 * An accept thread hands each incoming connection to its own thread, which reads one HTTP request,
 * logs it, answers from the folders under the root and closes the socket. The answer is chosen in
 * one pass: a matching failure rule is looked up first, then the path is split and routed to the
 * listing or to a file download. Tests change rules, revisions and listing settings from their own
 * thread while connections run, so that state sits behind one mutex. The destructor stops the
 * accept thread before it joins the connection threads.
 */
#include "tests/speech/hub/LocalHub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>

#include "base/Files.h"
#include "base/Text.h"

namespace testing_support {
namespace {

// Each byte gives two digits, high half first, so the 32-byte digest becomes 64 characters; 0xaf
// becomes "af".
std::string sha256Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < length; ++i) {
    out += digits[digest[i] >> 4];
    out += digits[digest[i] & 15];
  }
  return out;
}

// Loops because send may take only part of the data. False means the peer can no longer be written
// to.
bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // could end the whole test process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(size_t(n));
  }
  return true;
}

void sendResponse(int fd, int status, const std::string& reason, const std::string& body,
                  const std::string& extraHeaders = {}) {
  // The blank line that ends the head follows extraHeaders directly, so each extra header must
  // bring its own CRLF.
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\nConnection: close\r\n" + extraHeaders + "\r\n";
  sendAll(fd, head);
  sendAll(fd, body);
}

void sendNotFound(int fd, const std::string& message) {
  sendResponse(fd, 404, "Not Found", "{\"error\":\"" + message + "\"}", "X-Error-Message: " + message + "\r\n");
}

}  // namespace

LocalHub::LocalHub(std::string root) : root_(std::move(root)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname reads back below for endpoint() and
  // the redirect address.
  address.sin_port = 0;
  ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listenFd_, 64);
  socklen_t length = sizeof address;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // Started last, since the loop needs the listening socket to be set up.
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

LocalHub::~LocalHub() {
  // Set before the shutdown wakes the accept loop; paced and slow sends also watch this flag and
  // end early.
  stopping_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  // Once this thread is gone nothing can add to connections_, so the swap below catches every
  // connection thread.
  acceptThread_.join();
  ::close(listenFd_);
  std::vector<std::thread> connections;
  {
    // The threads are moved out so that joining happens without the mutex, which a running
    // connection needs in order to finish.
    std::lock_guard lock(mutex_);
    connections.swap(connections_);
  }
  for (auto& thread : connections) thread.join();
}

void LocalHub::fail(const std::string& route, Failure failure, int times) {
  std::lock_guard lock(mutex_);
  // Order matters: takeFailure uses the first rule that matches, so an earlier rule hides a later
  // one until its count runs out.
  rules_.push_back({route, failure, times});
}

void LocalHub::clearFailures() {
  std::lock_guard lock(mutex_);
  rules_.clear();
}

void LocalHub::setRevisions(std::set<std::string> revisions) {
  std::lock_guard lock(mutex_);
  // Replaces the whole set, so "main" must be passed again if it should stay known; the /cdn/
  // route depends on it.
  revisions_ = std::move(revisions);
}

void LocalHub::setPageSize(size_t entries) {
  std::lock_guard lock(mutex_);
  pageSize_ = entries;
}

void LocalHub::addListingEntry(base::Json entry) {
  std::lock_guard lock(mutex_);
  // Extra entries follow the folder's own, outside the sort, and count towards paging.
  extraEntries_.push_back(std::move(entry));
}

void LocalHub::setLfsThreshold(int64_t bytes) {
  std::lock_guard lock(mutex_);
  lfsThreshold_ = bytes;
}

std::vector<LocalHub::Request> LocalHub::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void LocalHub::clearRequests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

void LocalHub::acceptLoop() {
  while (!stopping_) {
    // The destructor's shutdown makes this call fail, and the return below then ends the thread.
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;
    }
    std::lock_guard lock(mutex_);
    // The new thread owns fd and closes it after serve, whichever way serve returns. Finished
    // threads stay in the vector until the destructor joins them.
    connections_.emplace_back([this, fd] {
      serve(fd);
      ::close(fd);
    });
  }
}

// A rule added with times 2 counts 2, 1, 0 and is then skipped, letting a later rule match; a
// negative count is left alone. An empty route matches every target. Without a match, failure is
// not written.
bool LocalHub::takeFailure(const std::string& target, Failure& failure) {
  std::lock_guard lock(mutex_);
  for (Rule& rule : rules_) {
    if (rule.times == 0 || target.find(rule.route) == std::string::npos) continue;
    if (rule.times > 0) --rule.times;
    failure = rule.failure;
    return true;
  }
  return false;
}

void LocalHub::serve(int fd) {
  std::string request;
  char buffer[4096];
  // A request may arrive in pieces, so reading goes on until the blank line after the headers or
  // 64 KiB. A peer that closes earlier gets no answer and is not logged.
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    request.append(buffer, size_t(n));
  }
  size_t lineEnd = request.find("\r\n");
  std::string line = request.substr(0, lineEnd);
  // For "GET /a/b HTTP/1.1" the spaces are at 3 and 8, giving the four characters "/a/b". The
  // method itself is not looked at.
  size_t first = line.find(' ');
  size_t second = line.find(' ', first + 1);
  if (first == std::string::npos || second == std::string::npos) return;
  std::string target = line.substr(first + 1, second - first - 1);

  std::string authorization, range;
  size_t pos = lineEnd + 2;
  while (pos < request.size()) {
    size_t end = request.find("\r\n", pos);
    if (end == std::string::npos || end == pos) break;
    std::string header = request.substr(pos, end - pos);
    size_t colon = header.find(':');
    if (colon != std::string::npos) {
      std::string name = header.substr(0, colon);
      // Header names are case-insensitive in HTTP, so they are compared in lower case.
      std::transform(name.begin(), name.end(), name.begin(), ::tolower);
      std::string value = header.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      if (name == "authorization") authorization = value;
      if (name == "range") range = value;
    }
    pos = end + 2;
  }
  {
    // Logged before answering, so a test that has its response will find the request in
    // requests().
    std::lock_guard lock(mutex_);
    requests_.push_back({target, authorization, range});
  }
  respond(fd, target, range);
}

// Reads extraEntries_ and lfsThreshold_ without locking: the caller must hold mutex_, and locking
// it here would deadlock.
base::Json LocalHub::listing(const std::string& repoFolder) const {
  base::Json entries = base::Json::array();
  std::vector<std::filesystem::path> paths;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(repoFolder, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
    paths.push_back(it->path());
  // Directory iteration has no set order; sorting keeps cursors meaningful, because each page
  // request walks the folder anew.
  std::sort(paths.begin(), paths.end());
  for (const auto& path : paths) {
    std::string relative = std::filesystem::relative(path, repoFolder).generic_string();
    if (std::filesystem::is_directory(path)) {
      entries.push_back({{"type", "directory"}, {"oid", std::string(40, '0')}, {"size", 0}, {"path", relative}});
      continue;
    }
    std::string data = base::readFile(path.string(), size_t(1) << 30).value_or("");
    // This oid is the same for every file, whatever its content; the one in the lfs object is
    // computed from the bytes.
    base::Json entry = {{"type", "file"}, {"oid", std::string(40, 'a')}, {"size", data.size()}, {"path", relative}};
    if (int64_t(data.size()) >= lfsThreshold_)
      entry["lfs"] = {{"oid", sha256Hex(data)}, {"size", data.size()}, {"pointerSize", 134}};
    entries.push_back(entry);
  }
  for (const auto& extra : extraEntries_) entries.push_back(extra);
  return entries;
}

void LocalHub::respond(int fd, const std::string& target, const std::string& range) {
  Failure failure;
  // Uses up one count per matching request, before routing. The three failures below answer at
  // once on any path; the others act on downloads only and leave a listing unchanged.
  bool failing = takeFailure(target, failure);
  if (failing && failure == Failure::notFound) return sendNotFound(fd, "Entry not found");
  if (failing && failure == Failure::serverError)
    return sendResponse(fd, 500, "Internal Server Error", "oops", "X-Error-Message: Internal Error\r\n");
  if (failing && failure == Failure::garbage) return sendResponse(fd, 200, "OK", "<html>surprise</html>");

  std::string path = target, query;
  if (size_t q = target.find('?'); q != std::string::npos) {
    path = target.substr(0, q);
    query = target.substr(q + 1);
  }
  // Split into raw parts; each is percent-decoded on its own.
  std::vector<std::string> parts;
  // Splitting before decoding keeps an encoded slash inside its part. A trailing slash yields an
  // empty last part.
  for (size_t start = 1; start <= path.size();) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    parts.push_back(base::percentDecoded(path.substr(start, slash - start)));
    start = slash + 1;
  }
  std::set<std::string> revisions;
  size_t pageSize;
  {
    std::lock_guard lock(mutex_);
    revisions = revisions_;
    pageSize = pageSize_;
  }

  // /api/models/<owner>/<name>/tree/<revision>
  if (parts.size() == 6 && parts[0] == "api" && parts[1] == "models" && parts[4] == "tree") {
    std::string repoFolder = base::joinPath(root_, parts[2] + "/" + parts[3]);
    if (!base::isFolder(repoFolder)) return sendNotFound(fd, "Repository not found");
    if (!revisions.count(parts[5])) return sendNotFound(fd, "Revision not found");
    base::Json entries;
    {
      std::lock_guard lock(mutex_);
      entries = listing(repoFolder);
    }
    std::string extra;
    // With 5 entries and pages of 2, cursors 0 and 2 return two entries and a Link to 2 and 4;
    // cursor 4 returns the last one without a Link, which tells the client to stop.
    if (pageSize > 0) {
      size_t cursor = 0;
      if (size_t c = query.find("cursor="); c != std::string::npos) cursor = std::stoul(query.substr(c + 7));
      base::Json page = base::Json::array();
      for (size_t i = cursor; i < entries.size() && i < cursor + pageSize; ++i) page.push_back(entries[i]);
      if (cursor + pageSize < entries.size())
        extra = "Link: <" + endpoint() + path + "?recursive=true&cursor=" + std::to_string(cursor + pageSize) +
                ">; rel=\"next\"\r\n";
      entries = page;
    }
    return sendResponse(fd, 200, "OK", entries.dump(), "Content-Type: application/json\r\n" + extra);
  }

  // /<owner>/<name>/resolve/<revision>/<path...>, or /cdn/<owner>/<name>/<path...> after a redirect.
  std::string repo, revision, file;
  // The /cdn/ form carries no revision, so "main" is assumed. Parts cdn, o, n, a, b.bin give repo
  // "o/n" and file "a/b.bin".
  bool cdn = parts.size() >= 4 && parts[0] == "cdn";
  if (cdn) {
    repo = parts[1] + "/" + parts[2];
    revision = "main";
    for (size_t i = 3; i < parts.size(); ++i) file += (i > 3 ? "/" : "") + parts[i];
  } else if (parts.size() >= 5 && parts[2] == "resolve") {
    repo = parts[0] + "/" + parts[1];
    revision = parts[3];
    for (size_t i = 4; i < parts.size(); ++i) file += (i > 4 ? "/" : "") + parts[i];
  } else {
    return sendNotFound(fd, "Route not found");
  }
  if (!base::isFolder(base::joinPath(root_, repo))) return sendNotFound(fd, "Repository not found");
  if (!revisions.count(revision)) return sendNotFound(fd, "Revision not found");
  // Checked on decoded text, so encoded dots match too. A plain name such as "a..b" is also
  // answered with 404.
  if (file.find("..") != std::string::npos) return sendNotFound(fd, "Entry not found");
  auto data = base::readFile(base::joinPath(base::joinPath(root_, repo), file), size_t(1) << 30);
  if (!data || base::isFolder(base::joinPath(base::joinPath(root_, repo), file)))
    return sendNotFound(fd, "Entry not found");

  // The redirected request can match the same rule again; without the cdn test a lasting rule
  // would redirect it forever.
  if (failing && failure == Failure::redirect && !cdn) {
    std::string location = "http://localhost:" + std::to_string(port_) + "/cdn/" + repo + "/" + file;
    return sendResponse(fd, 302, "Found", "", "Location: " + location + "\r\n");
  }
  sendFile(fd, *data, range, failing, failure);
}

void LocalHub::sendFile(int fd, const std::string& data, const std::string& range, bool failing, Failure failure) {
  // "bytes=N-", the one form the client sends.
  size_t offset = 0;
  // "bytes=100-" has 10 characters, so 3 are taken from position 6: "100". The prefix test comes
  // first and ensures back() has a character to read. Other forms get the whole file with 200.
  bool ranged = !ignoresRanges && range.rfind("bytes=", 0) == 0 && range.back() == '-';
  if (ranged) offset = std::stoull(range.substr(6, range.size() - 7));
  // An offset equal to the size is refused too, so resuming a complete file gets 416. For 10
  // bytes, offset 4 sends 6 bytes marked "4-9/10".
  if (ranged && offset >= data.size())
    return sendResponse(fd, 416, "Range Not Satisfiable", "", "Content-Range: bytes */" + std::to_string(data.size()) + "\r\n");
  std::string body = data.substr(offset);
  std::string status = ranged ? "206 Partial Content" : "200 OK";
  std::string head = "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nConnection: close\r\n";
  if (ranged)
    head += "Content-Range: bytes " + std::to_string(offset) + "-" + std::to_string(data.size() - 1) + "/" +
            std::to_string(data.size()) + "\r\n";
  head += "\r\n";
  // XOR with a nonzero value changes every byte and keeps the length, so the damage shows only in
  // the content.
  if (failing && failure == Failure::corrupt)
    for (char& c : body) c = char(c ^ 0x5a);
  sendAll(fd, head);
  // The head has already announced the full length. A 5-byte body sends 2 bytes first; cutBody
  // then returns and the connection closes short, while slow sends the other 3 later.
  if (failing && (failure == Failure::cutBody || failure == Failure::slow)) {
    sendPaced(fd, std::string_view(body).substr(0, body.size() / 2));
    if (failure == Failure::cutBody) return;
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(slowSeconds);
    // Sleeping in short steps lets the destructor interrupt the wait.
    while (!stopping_ && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    sendPaced(fd, std::string_view(body).substr(body.size() / 2));
    return;
  }
  sendPaced(fd, body);
}

void LocalHub::sendPaced(int fd, std::string_view data) {
  // Read once, so a changed rate applies from the next call, not in the middle of this one.
  const int64_t rate = bytesPerSecond;
  if (rate <= 0) {
    sendAll(fd, data);
    return;
  }
  // Slices of a twentieth of a second each, until the peer goes.
  const size_t slice = size_t(std::max<int64_t>(rate / 20, 1));
  // At 1000 bytes a second, 50 bytes go out every 50 ms. Rates below 20 still send one byte per
  // step, so about 20 bytes a second is the slowest pace.
  while (!data.empty() && !stopping_) {
    size_t n = std::min(slice, data.size());
    if (!sendAll(fd, data.substr(0, n))) return;
    data.remove_prefix(n);
    if (!data.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace testing_support
