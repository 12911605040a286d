// A request file's bytes as speechd reads them: the request, and where its
// WAV goes. A request that decodes says the same when written back; one that
// does not is refused with a description, and only bytes that may still be
// growing (not JSON yet) are taken for a file being written; the WAV path is
// absolute, normal, a ".wav" file and free of NUL bytes.
#include "base/Json.h"
#include "speech/server/Engine.h"
#include "speech/server/Request.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

using fuzz::check;

base::Json encoded(const speech::Request& request) {
  base::Json json = {{"text", request.text}};
  if (request.voice) json["voice"] = *request.voice;
  if (request.out) json["out"] = *request.out;
  return json;
}

void checkWavPath(const speech::Request& request) {
  static const speech::ServerFolders folders("/home/fuzz");
  const std::string path = speech::wavPath(request, "id", folders);
  check(!path.empty() && path.front() == '/', "the WAV path is absolute");
  check(path.ends_with(".wav"), "the WAV path names a WAV file");
  check(path.find('\0') == std::string::npos, "the system sees the whole WAV path (no NUL byte)");
  check(std::filesystem::path(path).lexically_normal().string() == path, "the WAV path is normal");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes = fuzz::bytesOf(data, size);
  speech::Request request;
  try {
    request = speech::decodeRequest(bytes);
  } catch (const speech::RequestError& error) {
    check(std::string_view(error.what()).rfind("The request", 0) == 0, "a refusal says what is wrong");
    if (error.mayBeIncomplete) check(!base::parseJson(bytes).has_value(), "only bytes that are not JSON may grow");
    return 0;
  }
  speech::Request again = speech::decodeRequest(base::compact(encoded(request)));
  check(again.text == request.text && again.voice == request.voice && again.out == request.out,
        "a request written back reads the same");
  checkWavPath(request);
  return 0;
}
