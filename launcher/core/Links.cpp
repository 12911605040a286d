/*
 * Carries URLs to the child as JSON lines on its standard input, and turns link files, service
 * files and display changes into such URLs. A URL from the system enters through `openURL` or
 * `openURLs` and reaches `arrived`, which sorts it by scheme: one of ours goes on through
 * `deliver`, `holdOrWrite` and `write`, a relayed one from a link file goes back to the
 * application to be opened. The shared `life_` decides whether a URL is written now or joins
 * `waiting`. The functions that fill `Fixed` must run before any of this, schemes before the
 * display URL.
 */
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
#include "launcher/core/DeathLog.h"
#include "launcher/core/URLComponents.h"

namespace launcher {

namespace {

const std::string kURLSource = "url";
constexpr size_t kSenderChainLength = 32;

// The set holds lower-cased schemes, so callers pass a lower-cased one; a URL without a scheme is
// never ours.
bool isOurs(const Fixed& fixed, const std::optional<std::string>& scheme) {
  return scheme && fixed.schemes.count(*scheme) > 0;
}

bool isRelayed(const Fixed& fixed, const std::optional<std::string>& scheme) {
  const auto& prefix = fixed.linkRelayPrefix;
  // A scheme shorter than the prefix compares unequal, so no length check is needed.
  return scheme && prefix && scheme->compare(0, prefix->size(), *prefix) == 0;
}

// Reads a link file without ever blocking: a named pipe or a device with
// the link extension is refused, not waited on.
std::optional<std::string> readLinkFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  struct stat st {};
  // Checked on the open descriptor, so the type and size belong to the very file that is read
  // next.
  bool fine = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && size_t(st.st_size) <= linkFileBytes;
  char buffer[8192];
  while (fine) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Only end of file counts as success; a read error discards the bytes gathered so far.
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

}  // namespace

// ---------------------------------------------------------------- delivery

Links::Links(const Fixed& fixed, ChildLife& life, desktop::Desktop& application)
    : fixed_(fixed), life_(life), application_(application) {}

void Links::deliver(const std::string& url, const std::string& source) {
  // Without an input pipe the URL is dropped, not held: no child was set up to read it.
  if (!life_.input.valid()) return;
  holdOrWrite(url, source, std::chrono::system_clock::now());
}

// Holds a URL for the next child, or writes it now.
void Links::holdOrWrite(const std::string& url, const std::string& source, base::TimePoint received) {
  // Both conditions matter: an old child being replaced may still run, and a supervised one may
  // already have ended.
  if (!mayWriteToTheChild(life_.state.phase) || !life_.running()) {
    life_.waiting.push_back({url, source, received});
    return;
  }
  write(url, source, received, true);
}

void Links::write(const std::string& url, const std::string& source, base::TimePoint received, bool ready) {
  if (!life_.input.valid()) return;
  auto waited = std::chrono::duration<double, std::milli>(std::chrono::system_clock::now() - received).count();
  // The record has no "kind", so `append` adds no envelope and the time and launcher pid are set
  // here. "at" is when the URL was received, not written: one held for 1.5 seconds gets "waitedMs"
  // 1500.
  base::Json record = {{"at", base::clockString(received)},
                       {"url", url},
                       {"ready", ready},
                       {"shell", life_.pid()},
                       {"waitedMs", int64_t(std::llround(waited))},
                       {"launcher", getpid()}};
  base::Json message = {{"url", url}};
  // The ordinary source is left out of both the message and the log, so a missing "source" means
  // "url".
  if (source != kURLSource) {
    record["source"] = source;
    message["source"] = source;
  }
  std::string line = base::compact(message);
  line.push_back('\n');
  // Cleared so that a failure which sets no error is reported as EIO and not as some earlier
  // call's error.
  errno = 0;
  if (base::writeAll(life_.input.get(), line)) {
    record["delivered"] = true;
  } else {
    std::string description = std::strerror(errno ? errno : EIO);
    record["delivered"] = false;
    record["error"] = description;
    base::writeAll(2, "URL delivery failed: " + description + "\n");
  }
  append(record, fixed_.linkLog);
}

// ---------------------------------------------------------------- link files

std::optional<std::string> linkIn(const Fixed& fixed, std::string_view bytes) {
  // Bytes that are not valid UTF-8 refuse the whole file. Otherwise the entire text, trimmed at
  // both ends only, is taken as one link.
  auto points = base::decodeUtf8(bytes);
  if (!points) return std::nullopt;
  std::u32string_view text = *points;
  // A byte-order mark is not part of the text.
  if (!text.empty() && text.front() == 0xFEFF) text.remove_prefix(1);
  while (!text.empty() && base::isUnicodeWhiteSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && base::isUnicodeWhiteSpace(text.back())) text.remove_suffix(1);
  std::string link = base::encodeUtf8(text);
  auto scheme = lowerCasedSchemeOf(link);
  if (isOurs(fixed, scheme) || isRelayed(fixed, scheme)) return link;
  return std::nullopt;
}

std::optional<std::string> linkOf(const Fixed& fixed, const std::string& path) {
  // Both sides are lower-cased, so the case of the file's extension does not matter. When no
  // extension is declared, no file is opened at all.
  if (!fixed.linkExtension || base::asciiLowercased(pathExtension(path)) != *fixed.linkExtension) return std::nullopt;
  auto bytes = readLinkFile(path);
  if (!bytes) return std::nullopt;
  return linkIn(fixed, *bytes);
}

bool isOneOfOurURLs(const Fixed& fixed, std::string_view url) {
  return url.size() <= linkFileBytes && isOurs(fixed, lowerCasedSchemeOf(url));
}

// ---------------------------------------------------------------- receiver

void Links::openURL(const std::string& url, std::optional<pid_t> sender) {
  if (url.size() > linkFileBytes) return;
  arrived(url, sender, std::nullopt);
}

void Links::openURLs(const std::vector<std::string>& urls, std::optional<pid_t> sender) {
  for (const std::string& url : urls) {
    if (auto path = desktop::pathOfFileURL(url)) {
      // Passing the path along marks the URL as coming from a link file, which is what lets
      // `arrived` relay it. A file that yields no link is skipped and the remaining URLs still go
      // through.
      if (auto text = linkOf(fixed_, *path)) arrived(*text, sender, *path);
    } else if (url.size() <= linkFileBytes) {
      arrived(url, sender, std::nullopt);
    }
  }
}

void Links::arrived(const std::string& url, std::optional<pid_t> sender, const std::optional<std::string>& file) {
  // Logged before the scheme is looked at, so URLs that are then ignored appear in the "opens"
  // file too.
  if (auto opens = fixed_.runtimeMember("opens")) {
    base::Json record = {
        {"at", base::clockNow()}, {"url", url}, {"receiver", fixed_.identity}, {"sender", senderOf(sender)}};
    if (file) record["file"] = *file;
    append(record, *opens);
  }
  auto scheme = lowerCasedSchemeOf(url);
  if (isOurs(fixed_, scheme)) {
    deliver(url, kURLSource);
    if (linkArrived) linkArrived(url);
  } else if (file && isRelayed(fixed_, scheme)) {
    application_.openURL(url);
  }
}

base::Json senderOf(std::optional<pid_t> pid) {
  auto pathJson = [](pid_t process) -> base::Json {
    if (auto path = base::executablePath(process)) return *path;
    return nullptr;
  };
  // An unknown sender has an empty chain and no "path" member, unlike a known process whose path
  // cannot be read, which has a null "path".
  if (!pid || *pid <= 0) return {{"pid", nullptr}, {"chain", base::Json::array()}};
  base::Json chain = base::Json::array();
  // The chain starts with the sender itself and climbs through its parents until none is found or
  // 32 entries exist, so a sender with 40 ancestors is cut off after its 31st.
  for (std::optional<pid_t> at = *pid; at && *at > 0 && chain.size() < kSenderChainLength; at = base::parentPid(*at))
    chain.push_back({{"pid", *at}, {"path", pathJson(*at)}});
  return {{"pid", *pid}, {"path", pathJson(*pid)}, {"chain", chain}};
}

// ---------------------------------------------------------------- services

std::string serviceURL(const std::string& scheme, const std::string& userData, const std::string& path) {
  return urlWithQueryItem(scheme, userData, "path", path);
}

std::optional<std::string> Links::openFiles(const std::vector<std::string>& files, const std::string& userData) {
  std::vector<std::string> paths;
  for (const std::string& file : files)
    if (!file.empty()) paths.push_back(file);
  if (fixed_.schemes.empty() || userData.empty() || paths.empty()) return std::string("No file for the service");
  // The set is sorted, so this is the alphabetically first scheme, not the first declared: with
  // "notes" and "draw" it is "draw".
  const std::string& scheme = *fixed_.schemes.begin();
  for (const std::string& path : paths) {
    if (!life_.input.valid()) continue;
    // Each file becomes its own URL, so three files give three lines to the child, or three held
    // entries while it is being replaced.
    holdOrWrite(serviceURL(scheme, userData, path), kURLSource, std::chrono::system_clock::now());
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- start-up

void readTheLinkValues(Fixed& fixed) {
  if (auto extension = base::stringMember(fixed.info, linkExtensionKey))
    fixed.linkExtension = base::asciiLowercased(*extension);
  if (auto prefix = base::stringMember(fixed.info, linkRelayPrefixKey))
    fixed.linkRelayPrefix = base::asciiLowercased(*prefix);
}

namespace {

// Strings of an array; other elements are skipped.
std::vector<std::string> stringsOf(const base::Json* array) {
  std::vector<std::string> strings;
  // An absent member arrives as null and counts as an empty list.
  if (!array) return strings;
  for (const base::Json& item : *array)
    if (item.is_string()) strings.push_back(item.get<std::string>());
  return strings;
}

}  // namespace

void readTheSchemesAndServices(Fixed& fixed) {
  if (const base::Json* types = base::arrayMember(fixed.info, "CFBundleURLTypes"))
    for (const base::Json& type : *types)
      for (const std::string& scheme : stringsOf(base::arrayMember(type, "CFBundleURLSchemes")))
        fixed.schemes.insert(base::asciiLowercased(scheme));
  for (const std::string& scheme : stringsOf(base::arrayMember(fixed.info, "TarnwellURLSchemes")))
    fixed.schemes.insert(base::asciiLowercased(scheme));
  if (const base::Json* declared = base::arrayMember(fixed.info, "NSServices"))
    for (const base::Json& service : *declared)
      if (service.is_object()) fixed.services.push_back(service);
  readTheLinkValues(fixed);
  // Needs the schemes and services gathered above. A service alone is enough to give the child a
  // pipe, and the menu setting counts only with that pipe.
  fixed.piped = !fixed.schemes.empty() || !fixed.services.empty();
  fixed.drawsTheChildsMenu = fixed.piped && fixed.runtimeSays("menu", "child");
}

void readTheDisplayChangeURL(Fixed& fixed) {
  // Depends on `schemes` being filled already; a URL with any other scheme leaves the member
  // absent, and `watchTheDisplays` then does nothing.
  if (auto url = base::stringMember(fixed.info, displayChangeKey); url && isOurs(fixed, lowerCasedSchemeOf(*url)))
    fixed.displayChangeURL = *url;
}

void Links::registerWithTheApplication() {
  // The callbacks hold `this`, so this object must outlive their registration. Each is installed
  // only when the bundle declares something for it.
  if (!fixed_.services.empty())
    application_.setServicesProvider([this](const std::vector<std::string>& files, const std::string& userData) {
      return openFiles(files, userData);
    });
  if (!fixed_.schemes.empty())
    application_.setURLHandler([this](const std::string& url, std::optional<pid_t> sender) { openURL(url, sender); });
}

void Links::watchTheDisplays() {
  if (!fixed_.displayChangeURL) return;
  application_.setDisplayCallback([this](uint32_t flags) {
    // Skipping this call leaves the ones that follow the change, so the child hears of the
    // displays once they are reconfigured.
    if (flags & 1) return;  // only the beginning of a reconfiguration
    deliver(*fixed_.displayChangeURL, displayChangeSource);
  });
}

// Stops only URLs from the system; the services provider and the display callback stay registered.
void Links::stopReceivingURLs() { application_.setURLHandler(nullptr); }

}  // namespace launcher
