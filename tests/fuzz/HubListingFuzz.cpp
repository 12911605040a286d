// A page of a hub's file listing as the hub client reads it: the first line
// is the answer's Link header, the rest its JSON body. A page is refused
// with a HubError, or every file it yields has a path that stays inside the
// repository's folder, a size that is not negative and a SHA-256 of 64
// lower-case hexadecimal digits; the next page, when named, is the target
// of a link in the header.
#include <filesystem>

#include "speech/hub/HubClient.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

using fuzz::check;

bool staysInside(const std::string& path) {
  const std::filesystem::path folder = "/models/acme/voices";
  const std::string joined = (folder / path).lexically_normal().string();
  return joined.rfind(folder.string() + "/", 0) == 0 && joined.size() > folder.string().size() + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes = fuzz::bytesOf(data, size);
  size_t cut = bytes.find('\n');
  if (cut == std::string_view::npos) return 0;
  const std::string link(bytes.substr(0, cut));
  if (auto next = ferrule::nextListingPage(link))
    check(link.find("<" + *next + ">") != std::string::npos, "the next page is a link's target");
  std::vector<ferrule::HubFile> files;
  try {
    ferrule::readListingPage(bytes.substr(cut + 1), "https://hub/api/models/acme/voices/tree/main", "acme/voices",
                             files);
  } catch (const ferrule::HubError&) {
    return 0;
  }
  for (const ferrule::HubFile& file : files) {
    check(staysInside(file.path), "a listed path stays in the repository");
    check(!file.size || *file.size >= 0, "a listed size is not negative");
    check(!file.sha256 || (file.sha256->size() == 64 &&
                           file.sha256->find_first_not_of("0123456789abcdef") == std::string::npos),
          "a listed SHA-256 is 64 hexadecimal digits");
  }
  return 0;
}
