// The child's output as the launcher reads it: bytes in chunks of any size
// split into lines, each line offered to every service's matcher in their
// order. The lines handed out, each with its line feed, are exactly the
// input up to its last line feed, and what is left waits for the next read.
#include "tests/fuzz/FuzzSupport.h"
#include "tests/launcher/AllServices.h"

namespace {

using namespace launcher;

// Every service takes messages, in the order the application registers them.
struct AllServices : launcher_test::AllServices {
  AllServices() : launcher_test::AllServices("app.fuzz") { matchers = childMessageMatchers(services, fixed); }
  ChildMessageMatchers matchers;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::scratchHome();
  static AllServices* all = new AllServices();  // lives as long as the process, like the launcher's
  std::string_view input = fuzz::bytesOf(data, size);
  // The first byte decides how the bytes arrive: reads of 1 to 64 bytes.
  const size_t chunk = size ? 1 + data[0] % 64 : 1;
  // A small line limit, so that inputs reach the pieces of overlong lines.
  constexpr size_t kMaxLine = 200;
  LineSplitter splitter(kMaxLine);
  std::string handedOut;
  for (size_t at = 0; at < size; at += chunk)
    splitter.feed(
        input.substr(at, chunk),
        [&](std::string_view line) {
          fuzz::check(line.size() <= kMaxLine + chunk, "a whole line is at most the limit and one read");
          handedOut.append(line);
          handedOut.push_back('\n');
          MatchedMessage matched = matchChildMessage(line, all->matchers);
          if (matched.matcher) fuzz::check(!base::compact(matched.payload).empty(), "a payload serialises");
        },
        [&](std::string_view piece) { handedOut.append(piece); });
  fuzz::check(handedOut.size() + splitter.pending() == size, "every byte is handed out or waits");
  fuzz::check(handedOut == input.substr(0, handedOut.size()), "bytes are handed out in order, unchanged");
  fuzz::check(splitter.pending() <= kMaxLine, "what waits is at most a line's limit");
  return 0;
}
