// A speech request: the JSON file a client drops into the requests folder.
//
//   {"text": "Merhaba.", "voice": "serena", "out": "/home/me/hello.wav"}
//
// `text` is required; `voice` and `out` are optional; other keys are ignored.
// Unlike the rest of the system's JSON input, a known key of the wrong type
// makes the whole request unreadable rather than counting as absent.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "speech/runtime/Error.h"

namespace speech {

struct Request {
  std::string text;
  std::optional<std::string> voice;  // absent or empty: DEFAULT_VOICE
  std::optional<std::string> out;    // used only when it ends in ".wav"
};

// Why a request file could not be used; what() is the description that goes
// into the fault answer.
class RequestError : public Error {
 public:
  // `mayBeIncomplete`: the bytes are not (yet) JSON, as a file still being
  // written in place would be.
  RequestError(const std::string& description, bool mayBeIncomplete = false)
      : Error(description), mayBeIncomplete(mayBeIncomplete) {}
  bool mayBeIncomplete;
};

// Request files above this size are refused unread.
inline constexpr size_t MAX_REQUEST_BYTES = size_t(1) << 20;

// Decodes the bytes of a request file. Throws RequestError.
Request decodeRequest(std::string_view bytes);

// Reads the request file at `path` (a regular file of at most
// MAX_REQUEST_BYTES; never waits on a pipe or device) and decodes it.
// Throws RequestError.
Request readRequest(const std::string& path);

// The request id of a request file name: the name without its last
// extension ("abc.json" -> "abc", "a.b.json" -> "a.b").
std::string requestId(const std::string& fileName);

}  // namespace speech
