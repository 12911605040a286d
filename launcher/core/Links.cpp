#include "launcher/core/Links.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/Loop.h"
#include "base/Processes.h"
#include "base/Text.h"
#include "launcher/core/Child.h"
#include "launcher/core/DeathLog.h"
#include "launcher/core/Extensions.h"
#include "launcher/core/URLComponents.h"
#include "launcher/core/Values.h"
#include "platform/desktop/Desktop.h"

namespace launcher {

namespace {

const std::string kURLSource = "url";
constexpr size_t kSenderChainLength = 32;

bool childCanTakeIt() { return mayWriteToTheChild(childState.phase) && child && child->running(); }

bool isOurs(const std::optional<std::string>& scheme) { return scheme && schemes.count(*scheme) > 0; }

bool isRelayed(const std::optional<std::string>& scheme) {
  return scheme && linkRelayPrefix && scheme->compare(0, linkRelayPrefix->size(), *linkRelayPrefix) == 0;
}

// Reads a link file without ever blocking: a named pipe or a device with
// the link extension is refused, not waited on.
std::optional<std::string> readLinkFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  struct stat st {};
  bool fine = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && size_t(st.st_size) <= linkFileBytes;
  char buffer[8192];
  while (fine) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      fine = n == 0;
      break;
    }
    bytes.append(buffer, size_t(n));
    fine = bytes.size() <= linkFileBytes;  // it may have grown since
  }
  close(fd);
  if (!fine) return std::nullopt;
  return bytes;
}

// Holds a URL for the next child, or writes it now.
void holdOrWrite(const std::string& url, const std::string& source, base::TimePoint received) {
  if (!childCanTakeIt()) {
    waiting.push_back({url, source, received});
    return;
  }
  write(url, source, received, true);
}

}  // namespace

// ---------------------------------------------------------------- delivery

void deliver(const std::string& url, const std::string& source) {
  if (!input.valid()) return;
  holdOrWrite(url, source, std::chrono::system_clock::now());
}

void write(const std::string& url, const std::string& source, base::TimePoint received, bool ready) {
  if (!input.valid()) return;
  auto waited = std::chrono::duration<double, std::milli>(std::chrono::system_clock::now() - received).count();
  base::Json record = {{"at", base::clockString(received)},
                       {"url", url},
                       {"ready", ready},
                       {"shell", child ? child->pid() : 0},
                       {"waitedMs", int64_t(std::llround(waited))},
                       {"launcher", getpid()}};
  base::Json message = {{"url", url}};
  if (source != kURLSource) {
    record["source"] = source;
    message["source"] = source;
  }
  std::string line = base::compact(message);
  line.push_back('\n');
  errno = 0;
  if (base::writeAll(input.get(), line)) {
    record["delivered"] = true;
  } else {
    std::string description = std::strerror(errno ? errno : EIO);
    record["delivered"] = false;
    record["error"] = description;
    base::writeAll(2, "URL delivery failed: " + description + "\n");
  }
  append(record, linkLog);
}

// ---------------------------------------------------------------- link files

std::optional<std::string> linkIn(std::string_view bytes) {
  auto points = base::decodeUtf8(bytes);
  if (!points) return std::nullopt;
  std::u32string_view text = *points;
  // A byte-order mark is not part of the text.
  if (!text.empty() && text.front() == 0xFEFF) text.remove_prefix(1);
  while (!text.empty() && base::isUnicodeWhiteSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && base::isUnicodeWhiteSpace(text.back())) text.remove_suffix(1);
  std::string link = base::encodeUtf8(text);
  auto scheme = lowerCasedSchemeOf(link);
  if (isOurs(scheme) || isRelayed(scheme)) return link;
  return std::nullopt;
}

std::optional<std::string> linkOf(const std::string& path) {
  if (!linkExtension || base::asciiLowercased(pathExtension(path)) != *linkExtension) return std::nullopt;
  auto bytes = readLinkFile(path);
  if (!bytes) return std::nullopt;
  return linkIn(*bytes);
}

bool isOneOfOurURLs(std::string_view url) { return url.size() <= linkFileBytes && isOurs(lowerCasedSchemeOf(url)); }

// ---------------------------------------------------------------- receiver

void URLReceiver::openURL(const std::string& url, std::optional<pid_t> sender) {
  if (url.size() > linkFileBytes) return;
  arrived(url, sender, std::nullopt);
}

void URLReceiver::openURLs(const std::vector<std::string>& urls, std::optional<pid_t> sender) {
  for (const std::string& url : urls) {
    if (auto path = desktop::pathOfFileURL(url)) {
      if (auto text = linkOf(*path)) arrived(*text, sender, *path);
    } else if (url.size() <= linkFileBytes) {
      arrived(url, sender, std::nullopt);
    }
  }
}

void URLReceiver::arrived(const std::string& url, std::optional<pid_t> sender, const std::optional<std::string>& file) {
  if (auto opens = runtime.find("opens"); opens != runtime.end()) {
    base::Json record = {{"at", base::clockNow()}, {"url", url}, {"receiver", identity}, {"sender", URLReceiver::sender(sender)}};
    if (file) record["file"] = *file;
    append(record, opens->second);
  }
  auto scheme = lowerCasedSchemeOf(url);
  if (isOurs(scheme)) {
    deliver(url, kURLSource);
    if (focusHooks.linkArrived) focusHooks.linkArrived(url);
  } else if (file && isRelayed(scheme)) {
    if (application) application->openURL(url);
  }
}

base::Json URLReceiver::sender(std::optional<pid_t> pid) {
  auto pathJson = [](pid_t process) -> base::Json {
    if (auto path = base::executablePath(process)) return *path;
    return nullptr;
  };
  if (!pid || *pid <= 0) return {{"pid", nullptr}, {"chain", base::Json::array()}};
  base::Json chain = base::Json::array();
  for (std::optional<pid_t> at = *pid; at && *at > 0 && chain.size() < kSenderChainLength; at = base::parentPid(*at))
    chain.push_back({{"pid", *at}, {"path", pathJson(*at)}});
  return {{"pid", *pid}, {"path", pathJson(*pid)}, {"chain", chain}};
}

// ---------------------------------------------------------------- services

std::string serviceURL(const std::string& scheme, const std::string& userData, const std::string& path) {
  return urlWithQueryItem(scheme, userData, "path", path);
}

std::optional<std::string> FileService::openFiles(const std::vector<std::string>& files, const std::string& userData) {
  std::vector<std::string> paths;
  for (const std::string& file : files)
    if (!file.empty()) paths.push_back(file);
  if (schemes.empty() || userData.empty() || paths.empty()) return std::string("No file for the service");
  const std::string& scheme = *schemes.begin();
  for (const std::string& path : paths) {
    if (!input.valid()) continue;
    holdOrWrite(serviceURL(scheme, userData, path), kURLSource, std::chrono::system_clock::now());
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- start-up

void readTheLinkValues() {
  if (auto extension = base::stringMember(info, linkExtensionKey)) linkExtension = base::asciiLowercased(*extension);
  if (auto prefix = base::stringMember(info, linkRelayPrefixKey)) linkRelayPrefix = base::asciiLowercased(*prefix);
}

void registerTheURLReceiver() {
  supervisionHooks.replayHeld = [](const HeldDelivery& held) { write(held.url, held.source, held.received, false); };
  deliveryHooks.arrived = [](const std::string& url) { receiver.arrived(url, std::nullopt, std::nullopt); };
  if (!services.empty())
    application->setServicesProvider([](const std::vector<std::string>& files, const std::string& userData) {
      return fileService.openFiles(files, userData);
    });
  if (!schemes.empty())
    application->setURLHandler([](const std::string& url, std::optional<pid_t> sender) { receiver.openURL(url, sender); });
}

void watchTheDisplays() {
  if (auto url = base::stringMember(info, displayChangeKey); url && isOurs(lowerCasedSchemeOf(*url))) displayChangeURL = *url;
  if (!displayChangeURL) return;
  application->setDisplayCallback([](uint32_t flags) {
    if (flags & 1) return;  // only the beginning of a reconfiguration
    deliver(*displayChangeURL, displayChangeSource);
  });
}

}  // namespace launcher
