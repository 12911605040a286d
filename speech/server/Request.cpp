/*
 * Turns a request file into a Request, or into a RequestError that says why it cannot be used.
 * Reading opens and checks the file, gathers its bytes under the size limit and hands them to the
 * decoder, which insists on an object with a string text. The decoder marks a parse failure,
 * except for too deep nesting, as possibly temporary.
 */
#include "speech/server/Request.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/Json.h"

namespace speech {

namespace {

// A null member counts as missing, while an empty string is kept as a value, so an empty text
// passes the decoder.
std::optional<std::string> optionalString(const base::Json& object, const char* key) {
  auto member = object.find(key);
  if (member == object.end() || member->is_null()) return std::nullopt;
  if (!member->is_string())
    throw RequestError(std::string("The request's \"") + key + "\" is not a string");
  return member->get<std::string>();
}

}  // namespace

Request decodeRequest(std::string_view bytes) {
  std::string problem;
  std::optional<base::Json> parsed = base::parseJson(bytes, &problem);
  // Text still being written in place is not JSON yet; nesting too deep never becomes JSON.
  if (!parsed) throw RequestError("The request is not valid JSON: " + problem, problem != base::tooDeepProblem());
  const base::Json& json = *parsed;
  if (!json.is_object()) throw RequestError("The request is not a JSON object");
  Request request;
  auto text = optionalString(json, "text");
  if (!text) throw RequestError("The request has no \"text\"");
  request.text = std::move(*text);
  request.voice = optionalString(json, "voice");
  request.out = optionalString(json, "out");
  return request;
}

Request readRequest(const std::string& path) {
  // Without O_NONBLOCK, opening a pipe that has no writer would hang here, before the file type
  // check below could refuse it.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw RequestError("Could not read the request file " + path + ": " + std::strerror(errno));
  // Closes the descriptor on every way out, including the throws below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0)
    throw RequestError("Could not read the request file " + path + ": " + std::strerror(errno));
  if (!S_ISREG(info.st_mode)) throw RequestError("The request file " + path + " is not a regular file");
  if (size_t(info.st_size) > MAX_REQUEST_BYTES)
    throw RequestError("The request file " + path + " is larger than " + std::to_string(MAX_REQUEST_BYTES) +
                       " bytes");
  std::string bytes;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw RequestError("Could not read the request file " + path + ": " + std::strerror(errno));
    if (n == 0) break;
    // Checked before the append, so the buffer never passes the limit: 1048576 bytes are accepted,
    // one more is refused.
    if (bytes.size() + size_t(n) > MAX_REQUEST_BYTES)  // grew while being read
      throw RequestError("The request file " + path + " is larger than " + std::to_string(MAX_REQUEST_BYTES) +
                         " bytes");
    bytes.append(buffer, size_t(n));
  }
  return decodeRequest(bytes);
}

std::string requestId(const std::string& fileName) {
  auto dot = fileName.rfind('.');
  return dot == std::string::npos ? fileName : fileName.substr(0, dot);
}

}  // namespace speech
