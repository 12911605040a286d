// Path extensions, link-file contents, services URLs, the sender chain and the
// quit texts, without a launcher.
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/Processes.h"
#include "launcher/core/Links.h"
#include "launcher/core/TerminationRelay.h"
#include "launcher/core/URLComponents.h"

namespace {

using base::Json;
using namespace launcher;

// The extension is what follows the last dot of the last path component. A dot in a folder name, a
// leading dot and a trailing dot all give an empty extension, so "/a.d/b" gives "" while
// "/a/b.tar.gz" gives "gz".
TEST(URLText, PathExtensions) {
  struct Row {
    const char* path;
    const char* extension;
  } rows[] = {
      {"/a/b.hLink", "hLink"}, {"/a/b.tar.gz", "gz"}, {"/a.d/b", ""}, {"/a/.hidden", ""}, {"/a/b.", ""}, {"b.x", "x"},
  };
  for (const Row& row : rows) EXPECT_EQ(pathExtension(row.path), row.extension) << row.path;
}

// The user data stands in the host position, so its slash is escaped too: "my host/x" becomes
// "my%20host%2Fx". In the path slashes stay, but "&", "=", "+", "#" and "%" are escaped, because
// left bare they could split the query, start a fragment or be decoded as something else.
TEST(Links, ServiceURLsKeepThePathWhole) {
  struct Row {
    const char* userData;
    const char* path;
    const char* url;
  } rows[] = {
      {"h", "/a b", "s://h?path=/a%20b"},
      {"h", "/x&y=z+w#q", "s://h?path=/x%26y%3Dz%2Bw%23q"},
      {"h", "/caf\xc3\xa9/%", "s://h?path=/caf%C3%A9/%25"},
      {"h", "/a:b@c?d!$'()*,;", "s://h?path=/a:b@c?d!$'()*,;"},
      {"my host/x", "/f", "s://my%20host%2Fx?path=/f"},
  };
  for (const Row& row : rows) {
    std::string url = serviceURL("s", row.userData, row.path);
    EXPECT_EQ(url, row.url);
    // The built URL must also be accepted by the launcher's own parser, not just match the
    // expected text.
    EXPECT_TRUE(parseURLComponents(url)) << url;
  }
}

// A link file holds one link. A byte order mark and surrounding white space, Unicode kinds
// included, are dropped, while white space inside the link, a second link, a NUL or bad UTF-8
// gives no link at all.
TEST(Links, LinkFileContents) {
  Fixed fixed;
  fixed.schemes = {"hello"};
  // With this prefix any scheme that starts with "web" is accepted whatever its case, which is why
  // both "web+mail" and "WEBCAL" pass below.
  fixed.linkRelayPrefix = "web";
  struct Row {
    std::string bytes;
    std::optional<std::string> link;
  } rows[] = {
      {"  HELLO://open?x=1 \n", "HELLO://open?x=1"},
      {"\xef\xbb\xbfhello:x\r\n", "hello:x"},
      {"\xe3\x80\x80\t\xc2\xa0hello:x\xe2\x80\xa8", "hello:x"},  // ideographic space, no-break space, line separator
      {"web+mail:someone", "web+mail:someone"},
      {"WEBCAL://feed", "WEBCAL://feed"},
      {"other:x", std::nullopt},
      {"hello:a b", std::nullopt},
      {"hello:x\n\nhello:y\n", std::nullopt},
      {"", std::nullopt},
      {"\xff hello:x", std::nullopt},
      {"hello:x\xc0\xaf", std::nullopt},      // overlong
      {"hello:x\xed\xa0\x80", std::nullopt},  // a surrogate
      {"hello:x\xe2\x82", std::nullopt},      // truncated
      {std::string("hello:x\0", 8), std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(linkIn(fixed, row.bytes), row.link) << row.bytes;
  // Without the prefix only the listed scheme "hello" is left, so the link accepted above is now
  // refused.
  fixed.linkRelayPrefix.reset();
  EXPECT_EQ(linkIn(fixed, "web+mail:someone"), std::nullopt);
}

TEST(Links, HostURLsUpToTheSizeLimit) {
  Fixed fixed;
  fixed.schemes = {"hello"};
  // The head is 10 bytes, so padding it with linkFileBytes - 10 letters lands exactly on the
  // limit, which still passes. One letter more fails.
  std::string head = "HELLO://x/";
  EXPECT_TRUE(isOneOfOurURLs(fixed, head + std::string(linkFileBytes - head.size(), 'a')));
  EXPECT_FALSE(isOneOfOurURLs(fixed, head + std::string(linkFileBytes - head.size() + 1, 'a')));
  EXPECT_FALSE(isOneOfOurURLs(fixed, "other://x"));
  EXPECT_FALSE(isOneOfOurURLs(fixed, "hello://x y"));
}

TEST(Links, SenderChainFollowsParents) {
  // No sender and pid 0 mean the same: a null pid and an empty chain.
  EXPECT_EQ(senderOf(std::nullopt), Json::parse(R"({"pid": null, "chain": []})"));
  EXPECT_EQ(senderOf(0), Json::parse(R"({"pid": null, "chain": []})"));

  // A child of ours: itself, us, our parent... up to process 1 or 32 entries.
  pid_t child = fork();
  // The child only has to stay alive while its path and parents are read. _exit keeps it from
  // running the test program's exit handlers.
  if (child == 0) {
    pause();
    _exit(0);
  }
  Json sender = senderOf(child);
  EXPECT_EQ(sender["pid"], child);
  EXPECT_EQ(sender["path"], *base::executablePath(getpid()));  // the forked copy runs our program
  const Json& chain = sender["chain"];
  ASSERT_GE(chain.size(), 2u);
  EXPECT_EQ(chain[0], Json({{"pid", child}, {"path", sender["path"]}}));
  EXPECT_EQ(chain[1]["pid"], getpid());
  EXPECT_LE(chain.size(), 32u);
  for (size_t i = 1; i < chain.size(); i++)
    EXPECT_EQ(base::parentPid(chain[i - 1]["pid"].get<pid_t>()), chain[i]["pid"].get<pid_t>());
  // A chain below the cap of 32 must have reached process 1. At 32 entries it may have been cut,
  // so its end is not checked.
  if (chain.size() < 32) {
    EXPECT_EQ(chain.back()["pid"], 1);
  }
  kill(child, SIGKILL);
  // Until it is waited for, the killed child stays in the process table as a zombie, so the pid is
  // gone only after this call.
  waitpid(child, nullptr, 0);

  // A process that no longer exists: its pid alone.
  EXPECT_EQ(senderOf(child),
            Json({{"pid", child}, {"path", nullptr}, {"chain", Json::array({{{"pid", child}, {"path", nullptr}}})}}));
}

TEST(QuitRelay, ReasonsAndTexts) {
  for (const char* reason : {"logo", "rlgo", "rrst", "rsdn", "rest", "shut"}) {
    // The first letter goes into the highest byte: "logo" becomes 0x6C6F676F. The casts through
    // uint8_t keep a negative char from spilling into the higher bytes.
    uint32_t code = uint32_t(uint8_t(reason[0])) << 24 | uint32_t(uint8_t(reason[1])) << 16 |
                    uint32_t(uint8_t(reason[2])) << 8 | uint32_t(uint8_t(reason[3]));
    EXPECT_TRUE(TerminationRelay::quitIsForTheSession(code)) << reason;
  }
  EXPECT_FALSE(TerminationRelay::quitIsForTheSession(std::nullopt));
  EXPECT_FALSE(TerminationRelay::quitIsForTheSession(0x71756974u));  // 'quit'
  EXPECT_FALSE(TerminationRelay::quitIsForTheSession(0x6F676F6Cu));  // 'logo' read the other way round

  desktop::Alert alert = quitAlertFor("Hello World");
  EXPECT_EQ(alert.message, "Quit Hello World?");
  EXPECT_EQ(alert.informativeText, "Every window and helper process of Hello World will close.");
  EXPECT_EQ(alert.buttons, (std::vector<std::string>{"Quit", "Cancel"}));
}

}  // namespace
