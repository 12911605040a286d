// URL text and UTF-8 as base/Text and the launcher's URL components read
// them, with the properties their callers rely on: UTF-8 decoding agrees with
// its validity check and round-trips; percent-encoding round-trips; a URL
// reference splits into parts that put it back together; whatever parses as
// URL components is ASCII without blanks; a services URL made of any host
// and path reads back to them; file URLs round-trip.
#include "base/Text.h"
#include "launcher/core/URLComponents.h"
#include "platform/desktop/Desktop.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

using fuzz::check;

void checkUtf8(std::string_view text) {
  auto points = base::decodeUtf8(text);
  check(points.has_value() == base::isValidUtf8(text), "decoding agrees with validity");
  std::string replaced;
  base::appendWithReplacement(text, replaced);
  check(base::isValidUtf8(replaced), "replacement gives UTF-8");
  check(base::encodeUtf8(base::decodeUtf8Lossy(text)) == replaced, "lossy decoding agrees with replacement");
  if (points) check(base::encodeUtf8(*points) == text && replaced == text, "valid UTF-8 round-trips");
}

void checkPercent(std::string_view text) {
  std::string encoded = base::percentEncoded(text);
  for (char c : encoded) check(c == '%' || base::isURLCharacter(c), "percent-encoding leaves URL characters");
  check(base::percentDecoded(encoded) == text, "percent-encoding round-trips");
}

void checkReference(std::string_view text) {
  base::URLReference parts = base::splitURLReference(text);
  std::string joined;
  if (parts.scheme) joined += std::string(*parts.scheme) + ":";
  if (parts.authority) joined += "//" + std::string(*parts.authority);
  joined += parts.path;
  if (parts.query) joined += "?" + std::string(*parts.query);
  if (parts.fragment) joined += "#" + std::string(*parts.fragment);
  check(joined == text, "the parts of a reference put it back together");
}

void checkComponents(std::string_view text) {
  auto url = launcher::parseURLComponents(text);
  if (!url) return;
  for (char c : text) check(c > ' ' && c < 0x7f, "a URL is ASCII without blanks");
  auto scheme = launcher::lowerCasedSchemeOf(text);
  check(scheme.has_value() == url->scheme.has_value(), "the scheme agrees");
}

void checkServiceURL(const std::string& text) {
  std::string url = launcher::urlWithQueryItem("fuzz", text, "path", text);
  auto parsed = launcher::parseURLComponents(url);
  check(parsed && parsed->host == text, "a services URL keeps its host");
  check(parsed->query && base::percentDecoded(*parsed->query) == "path=" + text, "and its path");
}

void checkFileURL(const std::string& text) {
  if (text.empty() || text[0] != '/' || text.find('\0') != std::string::npos) return;
  check(desktop::pathOfFileURL(desktop::fileURLOf(text)) == text, "file URLs round-trip");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(fuzz::bytesOf(data, size));
  checkUtf8(text);
  checkPercent(text);
  checkReference(text);
  checkComponents(text);
  checkServiceURL(text);
  checkFileURL(text);
  (void)launcher::pathExtension(text);
  (void)desktop::pathOfFileURL(text);
  return 0;
}
