// The launcher's pure pieces: runtime choice, environment, framing,
// death-log envelope, the restart unit.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include "launcher/core/DeathLog.h"
#include "launcher/core/MessageStream.h"
#include "launcher/core/Runtime.h"
#include "launcher/core/Restart.h"
#include "tests/support/Wait.h"

namespace {

using base::Json;
using namespace launcher;

TEST(Runtime, ChoosesTheDescription) {
  // Either `file` is set and `problem` is empty, or the reverse.
  struct Row {
    std::vector<std::string> candidates;
    std::optional<std::string> file;
    std::string problem;
  } rows[] = {
      {{"/R/other-runtime.json", "/R/Hello-runtime.json"}, "/R/Hello-runtime.json", ""},
      {{"/R/say-runtime.json"}, "/R/say-runtime.json", ""},  // a single one wins whatever its name
      {{"/R/a-runtime.json", "/R/b-runtime.json"},
       std::nullopt,
       "Contents/Resources holds 2 *-runtime.json, none is Hello-runtime.json"},
      {{}, std::nullopt, "Contents/Resources holds 0 *-runtime.json, none is Hello-runtime.json"},
  };
  for (const Row& row : rows) {
    // With several candidates only the one named after "Hello" is chosen, wherever it stands in
    // the list; otherwise the problem gives the number of candidates.
    RuntimeChoice choice = chooseRuntimeFile(row.candidates, "Hello");
    EXPECT_EQ(choice.file, row.file);
    EXPECT_EQ(choice.problem, row.problem);
  }
}

TEST(Runtime, ValuesAndNames) {
  // "~/" is resolved through HOME, so a fixed value makes the expected paths independent of who
  // runs the test.
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(prefixOf("say"), "SAY_");
  EXPECT_EQ(prefixOf("menu-bar"), "MENU_BAR_");
  EXPECT_EQ(resolvedRuntimeValue("~/x", "/B.app"), "/home/u/x");
  EXPECT_EQ(resolvedRuntimeValue("Contents/Resources/y", "/B.app"), "/B.app/Contents/Resources/y");
  // The prefix counts only with its slash: "Contentsx" comes back unchanged.
  EXPECT_EQ(resolvedRuntimeValue("Contentsx", "/B.app"), "Contentsx");
  // Only string values survive, so true and 1 are dropped. "~/a.js" is expanded, but a lone "~"
  // stays as it is.
  EXPECT_EQ(runtimeStrings(Json{{"shell", "~/a.js"}, {"data", "~"}, {"temporary", true}, {"n", 1}}),
            (std::map<std::string, std::string>{{"shell", "/home/u/a.js"}, {"data", "~"}}));
  // Near misses mark the edges of the filter: NODE_OPTIONS goes but NODE_PATH stays, and a bare
  // CLAUDE stays although longer names that begin with it go.
  struct Row {
    const char* name;
    bool filtered;
  } rows[] = {{"CLAUDECODE", true},   {"CODEX_THREAD_ID", true}, {"CLAUDE_CODE_ENTRY", true},
              {"NODE_OPTIONS", true}, {"BUN_OPTIONS", true},     {"BUN_BE_BUN", true},
              {"CLAUDE", false},      {"NODE_PATH", false},      {"PATH", false}};
  for (const Row& row : rows) EXPECT_EQ(isFiltered(row.name), row.filtered) << row.name;
  // Being filtered does not make a variable a sign of a caller's session; the two checks must stay
  // apart.
  EXPECT_FALSE(isCallerSession("NODE_OPTIONS"));

  struct Seconds {
    const char* text;
    std::optional<double> value;
  } seconds[] = {{"5", 5}, {"2.5", 2.5}, {"-1", -1}, {"", std::nullopt}, {"5s", std::nullopt}, {" 5", std::nullopt}};
  // The whole text has to be a number: a trailing "s", a leading space or an empty text gives
  // nullopt, not a partial value. A negative number is passed through.
  for (const Seconds& row : seconds) EXPECT_EQ(parseSeconds(row.text), row.value) << row.text;
}

TEST(Runtime, ChildEnvironmentInOrder) {
  EnvironmentInputs in;
  // The MENU_BAR_ entries must vanish although the prefix here is SAY_; only PATH and KEEP are
  // carried over.
  in.inherited = {{"PATH", "/usr/bin"}, {"NODE_OPTIONS", "--x"}, {"CLAUDE_CODE_SSE", "1"},
                  {"MENU_BAR_HOSTED", "1"}, {"MENU_BAR_ROOT_WAIT_SECONDS", "4"}, {"KEEP", "k"}};
  // "logs" gives /l here, which "environment" below overrides through SAY_LOG_ROOT.
  in.runtime = {{"logs", "/l"}, {"data", "/d"}, {"socket", "/s"}, {"copy", "/c"}, {"temporary", "true"}};
  in.prefix = "SAY_";
  in.bundle = "/B.app";
  in.executable = "/opt/bun/bin/bun";
  in.launcherPid = 42;
  in.hostedByItsParent = true;
  in.runtimeObject = {{"environment", {{"EXTRA", "Contents/x"}, {"SAY_LOG_ROOT", "~/logs"}}}};
  setenv("HOME", "/home/u", 1);
  std::map<std::string, std::string> expected = {
      {"PATH", "/opt/bun/bin:/usr/bin"}, {"KEEP", "k"},
      {"SAY_LAUNCHER_PID", "42"},        {"SAY_HOSTED", "1"},
      {"SAY_REOPEN_READY_SIGNAL", "USR2"}, {"SAY_BUNDLE_PATH", "/B.app"},
      {"SAY_LOG_ROOT", "/home/u/logs"},  // "environment" comes last and wins
      {"TARNWELL_HOME", "/d"},           {"SAY_SOCKET_PATH", "/s"},
      {"SAY_COPY_OUTPUT_DIR", "/c"},     {"SAY_TEMPORARY", "1"},
      {"EXTRA", "/B.app/Contents/x"},
  };
  // Whole maps are compared, so a variable that should have been filtered fails the test just as a
  // missing one does.
  EXPECT_EQ(childEnvironment(in), expected);

  // Frozen: PATH stays; without an inherited PATH a default one follows the
  // runtime's folder; a non-string "environment" value drops it all.
  in.frozen = true;
  in.runtimeObject = {{"environment", {{"A", "a"}, {"B", 2}}}};
  // Only "true" has been seen to set SAY_TEMPORARY; "yes" must leave it out.
  in.runtime = {{"temporary", "yes"}};
  in.hostedByItsParent = false;
  auto frozen = childEnvironment(in);
  EXPECT_EQ(frozen["PATH"], "/usr/bin");
  // Absence is checked with count(), because operator[] on the map would insert an empty entry.
  EXPECT_FALSE(frozen.count("A"));
  EXPECT_FALSE(frozen.count("SAY_TEMPORARY"));
  EXPECT_FALSE(frozen.count("SAY_HOSTED"));
  in.frozen = false;
  in.inherited.erase("PATH");
  EXPECT_EQ(childEnvironment(in)["PATH"], "/opt/bun/bin:/usr/bin:/bin:/usr/sbin:/sbin");
}

std::vector<std::string> split(LineSplitter& splitter, const std::vector<std::string>& chunks,
                               std::string* pieces = nullptr) {
  // The callback receives views into the splitter's or the chunk's bytes, so each line is copied
  // into a string of its own.
  std::vector<std::string> lines;
  for (const std::string& chunk : chunks)
    splitter.feed(
        chunk, [&](std::string_view line) { lines.emplace_back(line); },
        [&](std::string_view piece) {
          // Callers that pass no `pieces` expect no overlong line. A failing ASSERT returns from
          // this lambda only, so the remaining chunks are still fed.
          ASSERT_TRUE(pieces) << "a piece of an overlong line: " << piece.substr(0, 40);
          pieces->append(piece);
        });
  return lines;
}

TEST(MessageStream, SplitsLinesAcrossAndWithinReads) {
  LineSplitter splitter;
  // The first object spans three chunks and ends with the line feed that opens the third. The
  // carriage return stays part of its line, and the last line feed yields an empty line.
  EXPECT_EQ(split(splitter, {"{\"a\":", "1}", "\n{\"b\":2}\n{\"c\"", ":3}\r\n\n"}),
            (std::vector<std::string>{"{\"a\":1}", "{\"b\":2}", "{\"c\":3}\r", ""}));
  EXPECT_EQ(split(splitter, {"tail without feed"}), std::vector<std::string>{});
  // All 17 bytes of the tail are held, and nothing else, which also shows that the earlier lines
  // left no remainder behind.
  EXPECT_EQ(splitter.pending(), 17u);
  // A long line arriving in many pieces comes out whole, once.
  LineSplitter big;
  // 1000 chunks of 1000 bytes make a line of 1,000,000 bytes. No `pieces` string is passed, so the
  // default limit has to lie above that.
  std::vector<std::string> pieces(1000, std::string(1000, 'x'));
  pieces.push_back("\n");
  auto lines = split(big, pieces);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].size(), 1000000u);
}

TEST(MessageStream, ALineBeyondTheLimitPassesInPiecesWithoutBeingHeld) {
  // Limit 10: a line still unfinished beyond it goes out as its bytes come,
  // ending with its line feed; the lines around it stay whole.
  const struct {
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
    std::string pieces;
    // Bytes still held after the last chunk. In the fourth case it is 0 although the line never
    // ended, since its bytes have already gone out.
    size_t pending;
  } cases[] = {
      {{"short\n", "0123456789", "A", "BC", "D\nnext\n"}, {"short", "next"}, "0123456789ABCD\n", 0},
      {{"0123456789AB\n"}, {"0123456789AB"}, "", 0},  // whole within one read: never held past it
      {{"0123456789", "\n"}, {"0123456789"}, "", 0},
      {{"0123456789ABC", "DEF"}, {}, "0123456789ABCDEF", 0},
      {{"0123456789A", "BC\n{\"a\":1}\ntail"}, {"{\"a\":1}"}, "0123456789ABC\n", 4},
  };
  // In the first case ten digits reach the limit and are still held; "A" makes eleven, so the line
  // starts to go out and continues up to the feed after "D". "next" is then an ordinary line
  // again.
  for (const auto& c : cases) {
    LineSplitter splitter(10);
    std::string pieces;
    EXPECT_EQ(split(splitter, c.chunks, &pieces), c.lines) << c.chunks[0];
    // The pieces are joined before comparing, so the test fixes their bytes and order but not
    // where they are cut.
    EXPECT_EQ(pieces, c.pieces) << c.chunks[0];
    EXPECT_EQ(splitter.pending(), c.pending) << c.chunks[0];
  }
}

// Writes `line` to the non-blocking `fd` until `limit` lines went in or the
// pipe stayed full for half a second (its reader no longer takes lines).
size_t writeUntilHeldBack(int fd, const std::string& line, size_t limit) {
  size_t lines = 0;
  while (lines < limit) {
    ssize_t n = ::write(fd, line.data(), line.size());  // under PIPE_BUF: all or nothing
    if (n == ssize_t(line.size())) {
      lines++;
      continue;
    }
    pollfd room{fd, POLLOUT, 0};
    // poll() returns 0 only when its 500 ms pass without room; if room appears the same line is
    // tried again. errno is read before poll() can change it.
    if (n < 0 && errno == EAGAIN && ::poll(&room, 1, 500) == 0) break;
  }
  return lines;
}

TEST(MessageStream, AChildThatOutrunsTheServicesIsHeldBackByItsPipe) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  base::Fd writeEnd(fds[1]);
  // Only the write end is non-blocking. A blocking write to the full pipe would stop this thread,
  // which also has to turn the main loop further down.
  ASSERT_EQ(::fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
  auto output = std::make_shared<ChildOutput>(base::Fd(fds[0]));
  size_t acted = 0;
  // One matcher that takes every object, so `acted` counts messages one for one with the lines
  // written.
  output->begin({{"every object", [](const Json& message) { return std::optional<Json>(message); },
                  [&](Json) { acted++; }}});
  // The main queue does not turn meanwhile: no service takes a message.
  const size_t limit = 200000;
  // 200000 lines of 12 bytes are 2.4 MB. Stopping short of that shows the output is no longer read
  // once too many messages wait, instead of piling up in memory.
  const size_t written = writeUntilHeldBack(fds[1], "{\"menu\":[]}\n", limit);
  EXPECT_LT(written, limit);
  // Once the acts run, the rest flows and every message is acted on once.
  writeEnd.reset();
  ASSERT_TRUE(test_support::waitUntil([&] {
    // Acts run on the main loop, which nothing else turns in this test, so the wait has to turn it
    // itself.
    base::Loop::main().runOnce(false);
    return acted == written;
  }));
  output->drainAndStop(5);
  // Checked again after the drain, so that a message acted on twice at the end would show.
  EXPECT_EQ(acted, written);
}

TEST(DeathLog, EnvelopeAndNumbers) {
  Json record = withEnvelope({{"kind", "x"}, {"pid", 1}, {"shell", 5}}, 77, "NOW");
  // The envelope replaces the record's own pid 1 with 77 and adds "at"; "shell" is untouched.
  EXPECT_EQ(base::compact(record), R"({"at":"NOW","kind":"x","pid":77,"shell":5})");
  // A time already in the record wins over the one passed in.
  EXPECT_EQ(withEnvelope({{"kind", "x"}, {"at", "THEN"}}, 77, "NOW")["at"], "THEN");
  // Without a "kind" the record gets no envelope at all.
  EXPECT_EQ(withEnvelope({{"url", "u"}}, 77, "NOW"), (Json{{"url", "u"}}));
  // A whole number is written without a fraction, so 5.0 becomes 5 and 2.5 stays.
  EXPECT_EQ(base::compact(numberJson(5.0)), "5");
  EXPECT_EQ(base::compact(numberJson(2.5)), "2.5");
}

TEST(Supervision, ServiceUnitFromCgroup) {
  // Both cgroup layouts are covered. In the second row the "0::" line holds only "/", and the unit
  // is found on the name=systemd line.
  struct Row {
    const char* cgroup;
    std::optional<std::string> unit;
  } rows[] = {
      {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/app.x.service\n", "app.x.service"},
      {"1:name=systemd:/user.slice/user-1000.slice/user@1000.service/app.x.service\n0::/\n", "app.x.service"},
      {"0::/system.slice/app.x.service\n", std::nullopt},  // a system unit, not the user's manager
      {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/app.y.service\n", std::nullopt},
      {"0::/user.slice/user-1000.slice/session-2.scope\n", std::nullopt},
      {"", std::nullopt},
  };
  // The path must end in "app.x" plus ".service" below the user's manager; app.y.service in the
  // right place is still refused.
  for (const Row& row : rows) EXPECT_EQ(serviceUnitOf(row.cgroup, "app.x"), row.unit) << row.cgroup;
}

}  // namespace
