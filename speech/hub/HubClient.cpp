#include "speech/hub/HubClient.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>

#include "base/Files.h"
#include "base/Json.h"
#include "base/Text.h"
#include "speech/hub/Glob.h"

namespace ferrule {
namespace {

constexpr std::string_view kPublicEndpoint = "https://huggingface.co";
constexpr size_t kMaxListingPage = size_t(64) << 20;  // bytes of one listing page
constexpr int kMaxListingPages = 10000;

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A path stays inside the repository folder: relative, no empty, "." or ".."
// part, no backslash or control character.
bool isSafeRelativePath(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  for (unsigned char c : path)
    if (c < 0x20 || c == '\\' || c == 0x7f) return false;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    std::string_view part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

bool isValidRepoId(std::string_view repo) {
  if (!isSafeRelativePath(repo)) return false;
  // Only unreserved characters and "/": what percent-encoding leaves alone.
  if (base::percentEncoded(repo, "/") != repo) return false;
  return repo.front() != '.';
}

std::string trimSlashes(std::string text) {
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

struct CurlHandle {
  CURL* curl;
  curl_slist* headers = nullptr;
  CurlHandle() : curl(curl_easy_init()) {}
  ~CurlHandle() {
    curl_slist_free_all(headers);
    if (curl) curl_easy_cleanup(curl);
  }
};

// Response headers of the last response in a redirect chain.
struct ResponseHeaders {
  std::string link;
  std::string errorMessage;
  std::string contentRange;
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* headers = static_cast<ResponseHeaders*>(user);
  std::string_view line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    *headers = {};
    return size * count;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return size * count;
  std::string name(line.substr(0, colon));
  for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
    value.remove_suffix(1);
  if (name == "link") headers->link = std::string(value);
  if (name == "x-error-message") headers->errorMessage = std::string(value.substr(0, 300));
  if (name == "content-range") headers->contentRange = std::string(value.substr(0, 100));
  return size * count;
}

}  // namespace

std::optional<std::string> nextListingPage(const std::string& link) {
  size_t pos = 0;
  while (pos < link.size()) {
    size_t open = link.find('<', pos);
    if (open == std::string::npos) break;
    size_t close = link.find('>', open);
    if (close == std::string::npos) break;
    size_t end = link.find(',', close);
    std::string params = link.substr(close + 1, end == std::string::npos ? std::string::npos : end - close - 1);
    if (params.find("rel=\"next\"") != std::string::npos || params.find("rel=next") != std::string::npos)
      return link.substr(open + 1, close - open - 1);
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return std::nullopt;
}

namespace {

class Reporter {
 public:
  Reporter(const HubProgressHandler& handler, int64_t total) : handler_(handler) { progress_.totalUnitCount = total; }

  void add(int64_t bytes) {
    progress_.completedUnitCount += bytes;
    if (progress_.completedUnitCount > progress_.totalUnitCount)
      progress_.completedUnitCount = progress_.totalUnitCount;
    report(false);
  }
  void report(bool force) {
    if (!handler_) return;
    auto now = std::chrono::steady_clock::now();
    double fraction = progress_.fractionCompleted();
    if (!force && fraction - lastFraction_ < 0.005 && now - lastTime_ < std::chrono::milliseconds(100)) return;
    lastFraction_ = fraction;
    lastTime_ = now;
    handler_(progress_);
  }
  void finish() {
    progress_.completedUnitCount = progress_.totalUnitCount;
    report(true);
  }

 private:
  const HubProgressHandler& handler_;
  HubProgress progress_;
  double lastFraction_ = -1;
  std::chrono::steady_clock::time_point lastTime_{};
};

struct FileSink {
  int fd = -1;
  EVP_MD_CTX* sha = nullptr;
  int64_t written = 0;  // bytes in the file, those of an earlier attempt included
  std::optional<int64_t> expected;
  int writeErrno = 0;
  bool tooLarge = false;
  bool badRange = false;
  Reporter* reporter = nullptr;
  // Set while a ranged request for the bytes from `written` on is under way;
  // the first bytes of the answer tell whether the hub honoured it.
  CURL* ranged = nullptr;
  const ResponseHeaders* headers = nullptr;
};

// "bytes <first>-<last>/<total>" of a 206 answer: its first byte.
std::optional<int64_t> rangeStart(const std::string& contentRange) {
  if (contentRange.rfind("bytes ", 0) != 0) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  long long first = std::strtoll(contentRange.c_str() + 6, &end, 10);
  if (errno || end == contentRange.c_str() + 6 || *end != '-' || first < 0) return std::nullopt;
  return first;
}

// A hub that ignores the range sends the whole file (200): the bytes kept
// from before are dropped and the file starts over. One that honours it must
// start exactly where the kept bytes end.
bool takeRangeAnswer(FileSink& sink) {
  long status = 0;
  curl_easy_getinfo(sink.ranged, CURLINFO_RESPONSE_CODE, &status);
  sink.ranged = nullptr;
  if (status == 206) {
    if (rangeStart(sink.headers->contentRange) != sink.written) {
      sink.badRange = true;
      return false;
    }
    if (sink.reporter) sink.reporter->add(sink.written);
    return true;
  }
  if (::ftruncate(sink.fd, 0) != 0 || ::lseek(sink.fd, 0, SEEK_SET) != 0) {
    sink.writeErrno = errno;
    return false;
  }
  EVP_DigestInit_ex(sink.sha, EVP_sha256(), nullptr);
  sink.written = 0;
  return true;
}

size_t onFileData(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<FileSink*>(user);
  size_t bytes = size * count;
  if (sink->ranged && !takeRangeAnswer(*sink)) return 0;
  if (sink->expected && sink->written + int64_t(bytes) > *sink->expected) {
    sink->tooLarge = true;
    return 0;
  }
  size_t done = 0;
  while (done < bytes) {
    ssize_t n = ::write(sink->fd, data + done, bytes - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      sink->writeErrno = n < 0 ? errno : ENOSPC;
      return 0;
    }
    done += size_t(n);
  }
  EVP_DigestUpdate(sink->sha, data, bytes);
  sink->written += int64_t(bytes);
  if (sink->reporter) sink->reporter->add(int64_t(bytes));
  return bytes;
}

struct MemorySink {
  std::string body;
  bool tooLarge = false;
};

size_t onMemoryData(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<MemorySink*>(user);
  size_t bytes = size * count;
  if (sink->body.size() + bytes > kMaxListingPage) {
    sink->tooLarge = true;
    return 0;
  }
  sink->body.append(data, bytes);
  return bytes;
}

std::string hex(const unsigned char* bytes, unsigned length) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < length; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

std::string errnoText(int error) { return std::strerror(error); }

}  // namespace

void readListingPage(std::string_view body, const std::string& url, const std::string& repo,
                     std::vector<HubFile>& files) {
  auto listing = base::parseJson(body);
  if (!listing || !listing->is_array())
    throw HubError("The hub answered " + url + " with something that is not a file listing");
  for (const auto& entry : *listing) {
    if (!entry.is_object()) throw HubError("The file listing from " + url + " holds an entry that is not an object");
    auto type = base::stringMember(entry, "type");
    auto path = base::stringMember(entry, "path");
    if (!path) throw HubError("The file listing from " + url + " holds an entry without a path");
    if (!isSafeRelativePath(*path))
      throw HubError("Refusing the path \"" + *path + "\" in the file listing of " + repo +
                     ": it leaves the repository folder");
    if (type && *type != "file") continue;
    HubFile file;
    file.path = *path;
    if (auto size = base::integerMember(entry, "size"); size && *size >= 0) file.size = *size;
    if (const base::Json* lfs = base::objectMember(entry, "lfs")) {
      auto oid = base::stringMember(*lfs, "oid");
      if (oid && oid->size() == 64 && oid->find_first_not_of("0123456789abcdef") == std::string::npos)
        file.sha256 = *oid;
      if (auto size = base::integerMember(*lfs, "size"); size && *size >= 0) file.size = *size;
    }
    files.push_back(std::move(file));
  }
}

double HubProgress::fractionCompleted() const {
  if (totalUnitCount <= 0) return 1.0;
  double fraction = double(completedUnitCount) / double(totalUnitCount);
  return fraction < 0 ? 0 : fraction > 1 ? 1 : fraction;
}

std::string HubClient::defaultEndpoint() {
  const char* configured = std::getenv("HF_ENDPOINT");
  return trimSlashes(configured && *configured ? configured : std::string(kPublicEndpoint));
}

std::string HubClient::defaultDownloadBase() {
  if (const char* home = std::getenv("HF_HOME"); home && *home) return home;
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache) return base::joinPath(cache, "huggingface");
  return base::joinPath(base::homeFolder(), ".cache/huggingface");
}

HubClient::HubClient(HubClientOptions options)
    : options_(std::move(options)),
      downloadBase_(options_.downloadBase ? *options_.downloadBase : defaultDownloadBase()),
      endpoint_(options_.endpoint && !options_.endpoint->empty() ? trimSlashes(*options_.endpoint)
                                                                  : defaultEndpoint()) {
  initCurlOnce();
}

std::string HubClient::localRepoLocation(const std::string& repo) const {
  if (!isValidRepoId(repo)) throw HubError("Invalid repository id \"" + repo + "\"");
  return base::joinPath(base::joinPath(downloadBase_, "models"), repo);
}

namespace {

// Common options of every request; the token goes only to the endpoint's host.
void prepare(CurlHandle& handle, const std::string& url, const HubClientOptions& options, ResponseHeaders& headers) {
  CURL* curl = handle.curl;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, options.connectTimeoutSeconds);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "tarnwell-hub/1");
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &headers);
  if (options.token && !options.token->empty()) {
    std::string header = "Authorization: Bearer " + *options.token;
    handle.headers = curl_slist_append(handle.headers, header.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, handle.headers);
  }
}

// Aborts a transfer that has received no byte for the stall limit (curl's own
// low-speed check averages over a window, so a burst hides a stall).
struct StallWatch {
  long limitSeconds;
  curl_off_t lastBytes = -1;
  std::chrono::steady_clock::time_point lastChange = std::chrono::steady_clock::now();
  bool stalled = false;
};

int onTransferInfo(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t) {
  auto* watch = static_cast<StallWatch*>(user);
  auto now = std::chrono::steady_clock::now();
  if (downloaded != watch->lastBytes) {
    watch->lastBytes = downloaded;
    watch->lastChange = now;
    return 0;
  }
  if (now - watch->lastChange > std::chrono::seconds(watch->limitSeconds)) {
    watch->stalled = true;
    return 1;
  }
  return 0;
}

void watchForStalls(CurlHandle& handle, StallWatch& watch) {
  curl_easy_setopt(handle.curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle.curl, CURLOPT_XFERINFOFUNCTION, onTransferInfo);
  curl_easy_setopt(handle.curl, CURLOPT_XFERINFODATA, &watch);
}

// One request with the common options and the stall watch, its body handed
// to `write` with `data`.
class Transfer {
 public:
  Transfer(const std::string& url, const HubClientOptions& options, curl_write_callback write, void* data)
      : url_(url), watch_{options.stallTimeoutSeconds} {
    if (!handle_.curl) return;
    prepare(handle_, url_, options, headers_);
    curl_easy_setopt(handle_.curl, CURLOPT_ERRORBUFFER, errorBuffer_);
    curl_easy_setopt(handle_.curl, CURLOPT_WRITEFUNCTION, write);
    curl_easy_setopt(handle_.curl, CURLOPT_WRITEDATA, data);
    watchForStalls(handle_, watch_);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // False when curl could not make a handle; nothing is sent then.
  bool started() const { return handle_.curl != nullptr; }
  CURLcode perform() { return curl_easy_perform(handle_.curl); }

  // Turns a failed transfer into a description that names the URL.
  [[noreturn]] void fail(CURLcode code) {
    if (watch_.stalled)
      throw HubError("Transfer from " + url_ + " failed: no data received for " +
                     std::to_string(watch_.limitSeconds) + " seconds");
    long status = 0;
    curl_easy_getinfo(handle_.curl, CURLINFO_RESPONSE_CODE, &status);
    if (code == CURLE_HTTP_RETURNED_ERROR || status >= 400) {
      std::string text = "HTTP " + std::to_string(status) + " from " + url_;
      if (!headers_.errorMessage.empty()) text += ": " + headers_.errorMessage;
      throw HubError(text);
    }
    std::string detail = *errorBuffer_ ? errorBuffer_ : curl_easy_strerror(code);
    throw HubError("Transfer from " + url_ + " failed: " + detail);
  }

  const ResponseHeaders& headers() const { return headers_; }
  CURL* handle() const { return handle_.curl; }
  // Asks for the bytes from `offset` on.
  void from(int64_t offset) { curl_easy_setopt(handle_.curl, CURLOPT_RANGE, (std::to_string(offset) + "-").c_str()); }

 private:
  std::string url_;
  CurlHandle handle_;
  ResponseHeaders headers_;
  char errorBuffer_[CURL_ERROR_SIZE] = {0};
  StallWatch watch_;
};

}  // namespace

std::vector<HubFile> HubClient::listFiles(const std::string& repo, const std::string& revision) const {
  const std::string local = localRepoLocation(repo);
  std::vector<HubFile> files;
  if (offline()) {
    std::error_code error;
    std::filesystem::recursive_directory_iterator it(local, error), end;
    for (; !error && it != end; it.increment(error)) {
      if (!it->is_regular_file(error)) continue;
      HubFile file;
      file.path = std::filesystem::relative(it->path(), local, error).generic_string();
      file.size = int64_t(it->file_size(error));
      files.push_back(std::move(file));
    }
    return files;
  }

  std::string url = endpoint_ + "/api/models/" + repo + "/tree/" + base::percentEncoded(revision) + "?recursive=true";
  for (int page = 0; page < kMaxListingPages; ++page) {
    MemorySink sink;
    Transfer transfer(url, options_, onMemoryData, &sink);
    if (!transfer.started()) throw HubError("Could not start a transfer to " + url);
    CURLcode code = transfer.perform();
    if (sink.tooLarge) throw HubError("The file listing from " + url + " is too large");
    if (code != CURLE_OK) transfer.fail(code);

    readListingPage(sink.body, url, repo, files);

    auto next = nextListingPage(transfer.headers().link);
    if (!next) return files;
    // Further pages must come from the same hub: the token goes nowhere else.
    if (next->rfind(endpoint_ + "/", 0) != 0)
      throw HubError("The file listing from " + url + " continues on another host: " + *next);
    url = *next;
  }
  throw HubError("The file listing of " + repo + " does not end");
}

std::vector<std::string> HubClient::listFilenames(const std::string& repo, const std::string& revision,
                                                  const std::vector<std::string>& patterns) const {
  std::vector<std::string> names;
  for (const HubFile& file : listFiles(repo, revision))
    if (globSelectsAny(patterns, file.path)) names.push_back(file.path);
  return names;
}

namespace {

// The hub client's own files in <downloadBase>/models/.incomplete, for the
// repository `repo` (its id percent-encoded, so no two repositories share a
// name):
//   <repo>.snapshot          a snapshot under way, or one that was cut short:
//                            made before the first byte is fetched, removed
//                            once every file is in place, locked meanwhile
//   <repo>.<hash>.part       one file being fetched; the hash names the
//                            file's path, size and SHA-256, so a file found
//                            again is the same file, and one that was not
//                            finished resumes where it stopped
std::string repoKey(const std::string& repo) { return base::percentEncoded(repo); }

std::string incompleteFolder(const std::string& downloadBase) {
  return base::joinPath(base::joinPath(downloadBase, "models"), ".incomplete");
}

std::string partName(const std::string& repo, const HubFile& file) {
  std::string identity = file.path + "\n" + (file.size ? std::to_string(*file.size) : "") + "\n" + file.sha256.value_or("");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_Digest(identity.data(), identity.size(), digest, &length, EVP_sha256(), nullptr);
  return repoKey(repo) + "." + hex(digest, 8) + ".part";
}

// The mark of an unfinished snapshot, held locked while this one runs, so
// that two processes never fetch into the same files at once.
class SnapshotMark {
 public:
  SnapshotMark(const std::string& incomplete, const std::string& repo)
      : path_(base::joinPath(incomplete, repoKey(repo) + ".snapshot")) {
    while (!lockTheNamedFile()) ::close(fd_);
  }
  ~SnapshotMark() { ::close(fd_); }
  SnapshotMark(const SnapshotMark&) = delete;
  SnapshotMark& operator=(const SnapshotMark&) = delete;
  // Every file is in place: the copy is complete.
  void finished() { ::unlink(path_.c_str()); }

 private:
  // Opens and locks the mark; false when the file locked is no longer the
  // one at the path (the snapshot waited for finished and removed it), as a
  // lock on a removed file would keep out nobody who comes after.
  bool lockTheNamedFile() {
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd_ < 0) throw HubError("Could not create " + path_ + ": " + errnoText(errno));
    while (::flock(fd_, LOCK_EX) != 0)
      if (errno != EINTR) {
        const int failure = errno;
        ::close(fd_);
        throw HubError("Could not lock " + path_ + ": " + errnoText(failure));
      }
    struct stat locked {}, named {};
    return ::fstat(fd_, &locked) == 0 && ::lstat(path_.c_str(), &named) == 0 && locked.st_dev == named.st_dev &&
           locked.st_ino == named.st_ino;
  }

  std::string path_;
  int fd_ = -1;
};

// Removes the part files of `repo` other than `wanted` (left by a snapshot
// of files that have changed or gone since).
void removeStaleParts(const std::string& incomplete, const std::string& repo, const std::set<std::string>& wanted) {
  const std::string prefix = repoKey(repo) + ".";
  std::error_code error;
  for (std::filesystem::directory_iterator it(incomplete, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(prefix, 0) == 0 && name.ends_with(".part") && !wanted.count(name))
      ::unlink(it->path().c_str());
  }
}

int64_t sizeOf(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 ? int64_t(info.st_size) : 0;
}

// Feeds the file's first `bytes` bytes to the digest; false on a read error.
bool digestPrefix(int fd, int64_t bytes, EVP_MD_CTX* sha) {
  char buffer[65536];
  for (int64_t at = 0; at < bytes;) {
    ssize_t n = ::pread(fd, buffer, size_t(std::min<int64_t>(sizeof buffer, bytes - at)), at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    EVP_DigestUpdate(sha, buffer, size_t(n));
    at += n;
  }
  return ::lseek(fd, bytes, SEEK_SET) == bytes;
}

// One file to fetch: where from, where to, and what it is.
struct Fetch {
  std::string repo;
  std::string local;  // the repository's local folder
  std::string url;
  std::string target;
  std::string part;
  const HubFile& file;
};

void fetch(const Fetch& job, const HubClientOptions& options, Reporter& reporter) {
  // Plain references: clang 14 cannot capture a structured binding in the lambda below.
  const std::string &repo = job.repo, &local = job.local, &url = job.url, &target = job.target, &part = job.part;
  const HubFile& file = job.file;
  // Only a file whose SHA-256 is listed resumes: the digest checks the
  // bytes kept from before together with the new ones.
  const bool resumable = file.sha256 && file.size;
  FileSink sink;
  sink.fd = ::open(part.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (sink.fd < 0) throw HubError("Could not create " + part + ": " + errnoText(errno));
  sink.expected = file.size;
  sink.reporter = &reporter;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  sink.sha = sha.get();
  EVP_DigestInit_ex(sink.sha, EVP_sha256(), nullptr);

  // A failure keeps the bytes fetched so far only where they can resume.
  auto discard = [&](const std::string& description, bool keep) {
    if (sink.fd >= 0) ::close(sink.fd);
    if (!keep || !resumable || sink.written == 0) ::unlink(part.c_str());
    throw HubError(description);
  };

  sink.written = resumable ? sizeOf(sink.fd) : 0;
  if (sink.written > file.size.value_or(0) || !digestPrefix(sink.fd, sink.written, sink.sha)) {
    sink.written = 0;
    EVP_DigestInit_ex(sink.sha, EVP_sha256(), nullptr);
  }
  if (sink.written == 0 && (::ftruncate(sink.fd, 0) != 0 || ::lseek(sink.fd, 0, SEEK_SET) != 0))
    discard("Could not write " + file.path + " of " + repo + ": " + errnoText(errno), false);

  if (sink.written < file.size.value_or(1)) {
    Transfer transfer(url, options, onFileData, &sink);
    if (!transfer.started()) discard("Could not start a transfer to " + url, true);
    if (sink.written > 0) {
      transfer.from(sink.written);
      sink.ranged = transfer.handle();
      sink.headers = &transfer.headers();
    }
    CURLcode code = transfer.perform();
    if (sink.writeErrno) discard("Could not write " + file.path + " of " + repo + ": " + errnoText(sink.writeErrno), false);
    if (sink.tooLarge)
      discard("Download of " + url + " is larger than the " + std::to_string(*file.size) + " bytes listed", false);
    if (sink.badRange) discard("Download of " + url + " did not resume where it stopped", false);
    if (code != CURLE_OK) {
      try {
        transfer.fail(code);
      } catch (const HubError& failure) {
        discard(failure.what(), true);
      }
    }
  } else {
    reporter.add(sink.written);  // every byte came before
  }
  if (file.size && sink.written != *file.size)
    discard("Download of " + url + " is incomplete: " + std::to_string(sink.written) + " of " +
                std::to_string(*file.size) + " bytes",
            true);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned digestLength = 0;
  EVP_DigestFinal_ex(sink.sha, digest, &digestLength);
  if (file.sha256 && hex(digest, digestLength) != *file.sha256)
    discard("Download of " + url + " is corrupt: its SHA-256 does not match the listing", false);

  if (::fchmod(sink.fd, 0644) != 0 || ::fsync(sink.fd) != 0)
    discard("Could not write " + file.path + " of " + repo + ": " + errnoText(errno), true);
  int closed = ::close(sink.fd);
  sink.fd = -1;
  if (closed != 0) discard("Could not write " + file.path + " of " + repo + ": " + errnoText(errno), true);
  std::string error;
  if (!base::makeFolders(base::parentFolder(target), 0755, &error))
    discard("Could not create the folder of " + target + ": " + error, true);
  if (::rename(part.c_str(), target.c_str()) != 0)
    discard("Could not move " + file.path + " into " + local + ": " + errnoText(errno), true);
}

}  // namespace

bool HubClient::snapshotUnfinished(const std::string& repo) const {
  return base::fileExists(base::joinPath(incompleteFolder(downloadBase_), repoKey(repo) + ".snapshot"));
}

std::string HubClient::snapshot(const std::string& repo, const std::string& revision,
                                const std::vector<std::string>& patterns, const HubProgressHandler& progress) const {
  const std::string local = localRepoLocation(repo);
  if (offline()) {
    if (!base::isFolder(local)) throw HubError("No local copy of " + repo + " at " + local + " (offline mode)");
    return local;
  }

  std::vector<HubFile> selected = listFiles(repo, revision);
  std::erase_if(selected, [&](const HubFile& file) { return !globSelectsAny(patterns, file.path); });

  std::string error;
  if (!base::makeFolders(local, 0755, &error)) throw HubError("Could not create " + local + ": " + error);
  const std::string incomplete = incompleteFolder(downloadBase_);
  if (!base::makeFolders(incomplete, 0755, &error)) throw HubError("Could not create " + incomplete + ": " + error);
  SnapshotMark mark(incomplete, repo);
  // Looked at only with the mark held: a snapshot that waited for another
  // one fetches only what that one did not put in place.
  std::vector<HubFile> missing;
  int64_t total = 0;
  for (HubFile& file : selected) {
    struct stat info;
    std::string target = base::joinPath(local, file.path);
    if (::stat(target.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (!file.size || *file.size == info.st_size))
      continue;
    total += file.size.value_or(0);
    missing.push_back(std::move(file));
  }
  std::set<std::string> parts;
  for (const HubFile& file : missing) parts.insert(partName(repo, file));
  removeStaleParts(incomplete, repo, parts);

  Reporter reporter(progress, total);
  reporter.report(true);
  for (const HubFile& file : missing) {
    const std::string url = endpoint_ + "/" + repo + "/resolve/" + base::percentEncoded(revision) + "/" +
                            base::percentEncoded(file.path, "/");
    fetch({repo, local, url, base::joinPath(local, file.path), base::joinPath(incomplete, partName(repo, file)), file},
          options_, reporter);
  }
  mark.finished();
  reporter.finish();
  return local;
}

}  // namespace ferrule
