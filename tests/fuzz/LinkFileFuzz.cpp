// A link file's bytes as the launcher reads them when the desktop opens the
// file: the URL inside, in one of the application's schemes or a relayed one.
#include "base/Files.h"
#include "base/Text.h"
#include "launcher/core/Links.h"
#include "launcher/core/URLComponents.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

launcher::Fixed applicationWithLinks() {
  launcher::Fixed fixed;
  fixed.schemes = {"fuzz", "hello"};
  fixed.linkExtension = "fuzzlink";
  fixed.linkRelayPrefix = "relay";
  return fixed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const launcher::Fixed fixed = applicationWithLinks();
  static const std::string file = fuzz::scratchHome() + "/x.FuzzLink";
  std::string_view bytes = fuzz::bytesOf(data, size);
  auto link = launcher::linkIn(fixed, bytes);
  if (link) {
    auto scheme = launcher::lowerCasedSchemeOf(*link);
    fuzz::check(scheme.has_value(), "a link parses and has a scheme");
    fuzz::check(fixed.schemes.count(*scheme) || scheme->rfind("relay", 0) == 0, "a link is ours or relayed");
    fuzz::check(base::isValidUtf8(*link), "a link is UTF-8");
  }
  // The same bytes as a file the desktop hands over.
  if (!base::replaceFile(file, bytes)) return 0;
  auto read = launcher::linkOf(fixed, file);
  fuzz::check(read == (size <= launcher::linkFileBytes ? link : std::nullopt), "the file says what its bytes say");
  return 0;
}
