// URLs, link files, services requests and display changes delivered to a
// real child through the built launcher on a headless desktop; the links
// log and the audit log.
#include <fcntl.h>
#include <regex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/Processes.h"
#include "tests/launcher/DesktopApp.h"

namespace {

using base::Json;
using namespace harness;

// UTC with exactly three digits of milliseconds. It is used with regex_match, so the whole text
// must fit, and a missing "at", read as "", fails.
const std::regex kClock(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");

// Drops the receiving pid and keeps the order of arrival, for comparing messages alone.
std::vector<Json> messagesOf(const std::vector<Received>& received) {
  std::vector<Json> messages;
  for (const Received& one : received) messages.push_back(one.message);
  return messages;
}

Json urlMessage(const std::string& url) { return {{"url", url}}; }

TEST(Delivery, LinkFilesAndOpenedURLs) {
  // The extension is declared as "hLink" and the relay prefix as "WEB", while the files and URLs
  // below use other cases: neither comparison may depend on case.
  DesktopApp app(echoChild(), {{"TarnwellLinkExtension", "hLink"}, {"TarnwellLinkRelayPrefix", "WEB"}},
                 {{"opens", "~/audit.jsonl"}});
  std::string links = app.folder / "links";
  std::string head = "hello://x/";
  // The head is 10 bytes, so 32758 letters bring the URL to exactly 32768 bytes, the longest that
  // is accepted.
  std::string exact = head + std::string(32768 - head.size(), 'a');
  // The spaces and line feed around the URL are trimmed, but its upper-case scheme must reach the
  // child as written.
  writeText(links + "/upper.HLINK", "  HELLO://one?x=1 \n");
  writeText(links + "/exact.hlink", exact);
  writeText(links + "/huge.hlink", exact + "a");
  // A lone 0xE9 byte is not valid UTF-8, so this file must yield nothing.
  writeText(links + "/latin1.hlink", "hello://caf\xe9");
  writeText(links + "/foreign.hlink", "other://x");
  // The semicolon and $(id) would show up as a changed argument if the URL ever passed through a
  // shell.
  writeText(links + "/relay.hlink", "web+chat://room;echo$(id)\n");
  writeText(links + "/link.txt", "hello://wrong-extension");
  writeText(links + "/two.hlink", "hello://a\nhello://b\n");
  // Opening a FIFO for reading normally blocks until a writer comes, and none does here; a
  // launcher that waited on it would never deliver the later files.
  mkfifo((links + "/pipe.hlink").c_str(), 0600);
  base::makeFolders(links + "/folder.hlink");
  // The system's opener, standing in for xdg-open: records its arguments.
  writeText(app.folder / "bin/xdg-open", "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" >> \"$HOME/opened\"\n", true);
  // Set before the start, with the fake opener's folder first, so that it is found ahead of any
  // real one.
  app.options.environment["PATH"] = app.folder / "bin" + ":/usr/bin:/bin";
  pid_t child = app.start();
  ASSERT_GT(child, 0);

  // exact.hlink stands last, so its arrival shows that the refused files and the missing one
  // before it did not end the run.
  Json files = Json::array();
  for (const char* name :
       {"upper.HLINK", "pipe.hlink", "huge.hlink", "latin1.hlink", "foreign.hlink", "relay.hlink", "link.txt",
        "two.hlink", "folder.hlink", "missing.hlink", "exact.hlink"})
    files.push_back(links + "/" + name);
  EXPECT_EQ(app.send({{"event", "open-urls"}, {"files", files}, {"sender", getpid()}})["ok"], true);
  EXPECT_EQ(app.send({{"event", "open-urls"},
                      {"urls", {"hello://direct", "web+chat://clicked", "other://x", "not a url"}}})["ok"],
            true);

  ASSERT_TRUE(app.waitForReceived(3));
  EXPECT_EQ(messagesOf(app.received()),
            (std::vector<Json>{urlMessage("HELLO://one?x=1"), urlMessage(exact), urlMessage("hello://direct")}));
  for (const Received& one : app.received()) EXPECT_EQ(one.pid, child);

  // Only the link file in a relayed scheme went to the system, as one
  // argument of xdg-open.
  std::vector<Json> opened = app.desk.ops("open-url");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0]["url"], "web+chat://room;echo$(id)");
  // The opener runs as a process of its own, hence the wait. It writes its argument count before
  // the arguments, so "1|" shows the URL was not split.
  EXPECT_TRUE(waitUntil([&] { return readText(app.options.home + "/opened") == "1|web+chat://room;echo$(id)|"; }))
      << readText(app.options.home + "/opened");

  // Every URL that arrived is audited, link files with their path.
  std::vector<Json> audit = readJsonLines(app.options.home + "/audit.jsonl");
  // Three link files and four plain URLs. A foreign scheme is audited when it comes as a URL, but
  // foreign.hlink leaves no record.
  ASSERT_EQ(audit.size(), 7u);
  struct Expected {
    std::string url;
    std::optional<std::string> file;
  } expected[] = {
      {"HELLO://one?x=1", links + "/upper.HLINK"},
      {"web+chat://room;echo$(id)", links + "/relay.hlink"},
      {exact, links + "/exact.hlink"},
      {"hello://direct", std::nullopt},
      {"web+chat://clicked", std::nullopt},
      {"other://x", std::nullopt},
      {"not a url", std::nullopt},
  };
  for (size_t i = 0; i < audit.size(); i++) {
    const Json& record = audit[i];
    EXPECT_EQ(record["url"], expected[i].url) << i;
    EXPECT_EQ(record["receiver"], "app.test.hello");
    EXPECT_TRUE(std::regex_match(record.value("at", ""), kClock));
    // Link files were sent with this test's pid and carry a full sender; the plain URLs named
    // none, so theirs has a null pid and an empty chain.
    if (expected[i].file) {
      EXPECT_EQ(record["file"], *expected[i].file);
      EXPECT_EQ(record["sender"]["pid"], getpid());
      EXPECT_EQ(record["sender"]["path"], *base::executablePath(getpid()));
      // The chain begins with the sender itself, followed by its parent. The size is asserted
      // first because both entries are indexed below.
      ASSERT_GE(record["sender"]["chain"].size(), 2u);
      EXPECT_EQ(record["sender"]["chain"][0]["pid"], getpid());
      EXPECT_EQ(record["sender"]["chain"][1]["pid"], getppid());
    } else {
      EXPECT_FALSE(record.contains("file"));
      EXPECT_EQ(record["sender"], Json({{"pid", nullptr}, {"chain", Json::array()}}));
    }
  }

  // One links-log record per write.
  std::vector<Json> log = readJsonLines(app.linksLog());
  // Only URLs written to the child are logged here; the relayed and refused ones appear in the
  // audit log at most.
  ASSERT_EQ(log.size(), 3u);
  for (const Json& record : log) {
    EXPECT_EQ(record["ready"], true);
    EXPECT_EQ(record["delivered"], true);
    EXPECT_EQ(record["shell"], child);
    EXPECT_EQ(record["launcher"], app.launcher->pid());
    EXPECT_FALSE(record.contains("source"));
    EXPECT_FALSE(record.contains("error"));
    EXPECT_TRUE(std::regex_match(record.value("at", ""), kClock));
    EXPECT_GE(record.value("waitedMs", -1), 0);
    // The child was already running, so no URL should have waited long.
    EXPECT_LT(record.value("waitedMs", -1), 1000);
  }
  EXPECT_EQ(log[0]["url"], "HELLO://one?x=1");
  EXPECT_EQ(log[2]["url"], "hello://direct");
}

TEST(Delivery, URLEventsInAndOutOfTheSchemes) {
  // "Second" is declared in the bundle and "hello" works beside it; both are matched whatever
  // their case.
  DesktopApp app(echoChild(), {{"CFBundleURLTypes", {{{"CFBundleURLSchemes", {"Second"}}}}}}, {{"opens", "~/audit.jsonl"}});
  pid_t child = app.start();
  ASSERT_GT(child, 0);
  std::string head = "hello://x/";
  std::string exact = head + std::string(32768 - head.size(), 'a');
  // Delivery and audit are separate outcomes: a foreign scheme or a URL with a space is audited
  // but not delivered, and one byte over the limit gives neither.
  struct Row {
    std::string url;
    bool delivered;
    bool audited;
  } rows[] = {
      {"Hello://Mixed/Case", true, true},
      {"SECOND:thing", true, true},
      {"other://x", false, true},
      {"hello:a b", false, true},
      {exact + "a", false, false},
      {exact, true, true},
  };
  std::vector<Json> delivered, audited;
  for (const Row& row : rows) {
    Json ack = app.send({{"event", "url"}, {"url", row.url}, {"sender", getpid()}});
    // The acknowledgement is the same for accepted and refused URLs, so only the child's messages
    // and the two logs can tell them apart.
    EXPECT_EQ(ack["handled"], true) << row.url;
    if (row.delivered) delivered.push_back(urlMessage(row.url));
    if (row.audited) audited.push_back(row.url);
  }
  ASSERT_TRUE(app.waitForReceived(delivered.size()));
  // Compared in order, so a refused URL that slipped through between the others would show.
  EXPECT_EQ(messagesOf(app.received()), delivered);
  std::vector<Json> audit;
  for (const Json& record : readJsonLines(app.options.home + "/audit.jsonl")) {
    audit.push_back(record["url"]);
    EXPECT_EQ(record["sender"]["pid"], getpid());
  }
  EXPECT_EQ(audit, audited);
  EXPECT_EQ(readJsonLines(app.linksLog()).size(), delivered.size());
}

// One request on a Unix socket, one reply line back; null when either fails.
Json askOnce(const std::string& path, const Json& request) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copying at most one byte less than the field leaves its last zero in place, so the path stays
  // terminated.
  memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof address.sun_path - 1));
  std::string reply;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    std::string line = request.dump() + "\n";
    // MSG_NOSIGNAL turns a connection closed by the other side into a failed send instead of a
    // SIGPIPE that would end the test program.
    if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) == ssize_t(line.size())) {
      char buffer[4096];
      ssize_t n;
      while (reply.find('\n') == std::string::npos && (n = recv(fd, buffer, sizeof buffer, 0)) > 0) reply.append(buffer, size_t(n));
    }
  }
  close(fd);
  // Without a line feed substr takes everything received; text that does not parse, the empty one
  // included, becomes null.
  return base::parseJson(reply.substr(0, reply.find('\n'))).value_or(nullptr);
}

TEST(Delivery, HostURLsReachTheChild) {
  // The child prints a menu on starting, and the hosted environment below makes the launcher offer
  // it on menu.sock.
  DesktopApp app(echoChild(R"(console.log(JSON.stringify({menu: [{id: "a", title: "A"}]}));)"), Json::object(),
                 {{"menu", "child"}, {"opens", "~/audit.jsonl"}});
  app.options.environment["MENU_BAR_HOSTED"] = "1";
  pid_t child = app.start();
  ASSERT_GT(child, 0);
  std::string socket = app.supportFolder() + "/menu.sock";
  // The socket appears some time after the child has started, and askOnce does not retry.
  ASSERT_TRUE(waitUntil([&] { return base::fileExists(socket); }));
  EXPECT_EQ(askOnce(socket, {{"url", "Hello://from-host"}}), Json({{"delivered", "Hello://from-host"}, {"shell", child}}));
  // A foreign scheme is refused in the reply itself. The single audit record below shows it is not
  // audited either.
  EXPECT_EQ(askOnce(socket, {{"url", "other://x"}}), Json({{"error", "url-scheme-not-mine"}, {"url", "other://x"}}));
  ASSERT_TRUE(app.waitForReceived(1));
  EXPECT_EQ(messagesOf(app.received()), std::vector<Json>{urlMessage("Hello://from-host")});
  std::vector<Json> audit = readJsonLines(app.options.home + "/audit.jsonl");
  ASSERT_EQ(audit.size(), 1u);
  // A URL from the host names no sender, so the record has the same empty one as a plain opened
  // URL.
  EXPECT_EQ(audit[0]["sender"], Json({{"pid", nullptr}, {"chain", Json::array()}}));
  EXPECT_FALSE(audit[0].contains("file"));
  EXPECT_EQ(readJsonLines(app.linksLog()).size(), 1u);
}

// Ends a few hundred milliseconds after the termination signal, or when
// told to through a file, so that URLs can arrive while it is replaced.
const char* kSlowToEnd = R"(
process.on("SIGTERM", () => {
  console.log("ending " + process.pid);
  const release = process.env.HOME + "/release";
  const poll = setInterval(() => {
    if (require("fs").existsSync(release)) { clearInterval(poll); process.exit(0); }
  }, 10);
});
)";

TEST(Delivery, HeldWhileReplacedThenReplayed) {
  DesktopApp app(echoChild(kSlowToEnd),
                 {{"NSServices", {{{"NSMessage", "openFiles"}}}}, {"TarnwellDisplayChangeURL", "hello://display"}});
  pid_t first = app.start();
  ASSERT_GT(first, 0);
  EXPECT_EQ(app.send({{"event", "url"}, {"url", "hello://before"}})["handled"], true);
  // Waited for before the signal, so that this URL surely belongs to the first child and is not
  // among the held ones.
  ASSERT_TRUE(app.waitForReceived(1));

  app.launcher->signal(SIGHUP);
  // Once "ending" is printed the first child has its termination signal but still runs, which
  // opens the window in which the next three messages must be held.
  ASSERT_TRUE(app.launcher->outputHas("ending " + std::to_string(first)));
  EXPECT_EQ(app.send({{"event", "url"}, {"url", "hello://held"}})["handled"], true);
  // A request that is held still counts as a success for the caller: no service error.
  EXPECT_EQ(app.send({{"event", "services"}, {"files", {"/tmp/a b"}}, {"userData", "svc"}})["serviceError"], nullptr);
  EXPECT_EQ(app.send({{"event", "display-change"}, {"flags", 0}})["handled"], true);
  // Taken after all three acknowledgements, so each message has waited at least as long as the
  // sleep that follows.
  auto heldAt = std::chrono::steady_clock::now();
  // A measured gap between the arrivals and the replacement.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Lets the first child exit. The file stays, but the second child looks for it only after a
  // termination signal of its own.
  writeText(app.options.home + "/release", "");

  ASSERT_TRUE(app.waitForReceived(4));
  auto gapMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - heldAt).count();
  std::vector<Received> received = app.received();
  std::vector<pid_t> started = startedIn(app.launcher->output());
  ASSERT_EQ(started.size(), 2u);
  pid_t second = started[1];
  EXPECT_EQ(received[0].pid, first);
  for (size_t i = 1; i < 4; i++) EXPECT_EQ(received[i].pid, second);
  // The three held messages come out in the order they arrived, whatever their kind, and the space
  // in the file's path has become %20.
  EXPECT_EQ(messagesOf(received), (std::vector<Json>{urlMessage("hello://before"), urlMessage("hello://held"),
                                                     urlMessage("hello://svc?path=/tmp/a%20b"),
                                                     {{"url", "hello://display"}, {"source", "display-change"}}}));

  std::vector<Json> swapped = recordsOfKind(app.deathLog(), "shell-swapped");
  ASSERT_EQ(swapped.size(), 1u);
  // The swap's record counts the held messages; the one delivered earlier is not among them.
  EXPECT_EQ(swapped[0]["waiting"], 3);
  EXPECT_EQ(swapped[0]["from"], first);
  EXPECT_EQ(swapped[0]["to"], second);

  std::vector<Json> log = readJsonLines(app.linksLog());
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0]["ready"], true);
  EXPECT_EQ(log[0]["shell"], first);
  for (size_t i = 1; i < 4; i++) {
    // "ready" tells whether a child could take the URL when it arrived, "delivered" how the later
    // write went.
    EXPECT_EQ(log[i]["ready"], false) << i;
    EXPECT_EQ(log[i]["shell"], second) << i;
    EXPECT_EQ(log[i]["delivered"], true) << i;
    EXPECT_GE(log[i].value("waitedMs", 0), 300) << i;
    // The messages arrived slightly before `heldAt`, so their wait may exceed the measured gap; 50
    // ms is allowed for that.
    EXPECT_LE(log[i].value("waitedMs", 0), gapMs + 50) << i;
  }
  EXPECT_EQ(log[3]["source"], "display-change");
  // Only display changes carry a source; the services request is logged without one.
  EXPECT_FALSE(log[2].contains("source"));
}

TEST(Delivery, ServicesRequests) {
  // Neither declared scheme is used as written: the URLs below begin with "alpha", the second
  // entry in lower case.
  DesktopApp app(echoChild(), {{"TarnwellURLSchemes", {"zeta", "Alpha"}}, {"NSServices", {{{"NSMessage", "openFiles"}}}}});
  ASSERT_GT(app.start(), 0);
  // Each file gives one URL. In its path "&", "=" and "+" are escaped and slashes kept, so
  // /x&y=z+w becomes /x%26y%3Dz%2Bw. Empty user data is refused just like an empty file list.
  struct Row {
    Json files;
    std::string userData;
    Json error;
    std::vector<std::string> urls;
  } rows[] = {
      {{"/tmp/a b", "/x&y=z+w"}, "open", nullptr, {"alpha://open?path=/tmp/a%20b", "alpha://open?path=/x%26y%3Dz%2Bw"}},
      {{"/f"}, "", "No file for the service", {}},
      {Json::array(), "open", "No file for the service", {}},
  };
  std::vector<Json> expected;
  for (const Row& row : rows) {
    // Success is a null "serviceError", which is why the first row expects nullptr.
    EXPECT_EQ(app.send({{"event", "services"}, {"files", row.files}, {"userData", row.userData}})["serviceError"], row.error);
    for (const std::string& url : row.urls) expected.push_back(urlMessage(url));
  }
  ASSERT_TRUE(app.waitForReceived(expected.size()));
  // The refused requests added nothing to `expected`, so a URL sent for one of them would break
  // the comparison.
  EXPECT_EQ(messagesOf(app.received()), expected);
}

TEST(Delivery, DisplayChanges) {
  struct Row {
    const char* url;
    bool watched;
  } rows[] = {{"HELLO://display?x=1", true}, {"other://display", false}, {"hello:a b", false}};
  // The URL is read from the bundle, so each row needs an application of its own. The scheme may
  // be in any case but must be the application's, and the URL well formed.
  for (const Row& row : rows) {
    DesktopApp app(echoChild(), {{"TarnwellDisplayChangeURL", row.url}});
    ASSERT_GT(app.start(), 0);
    // Only a change that does not merely begin a reconfiguration counts.
    for (int flags : {1, 0, 1 | 4, 16}) EXPECT_EQ(app.send({{"event", "display-change"}, {"flags", flags}})["handled"], row.watched);
    if (!row.watched) continue;
    // Of the flags 1, 0, 5 and 16, those with the lowest bit set only announce a change; 0 and 16
    // give the two messages.
    ASSERT_TRUE(app.waitForReceived(2));
    Json message = {{"url", row.url}, {"source", "display-change"}};
    EXPECT_EQ(messagesOf(app.received()), (std::vector<Json>{message, message}));
    std::vector<Json> log = readJsonLines(app.linksLog());
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0]["source"], "display-change");
  }
}

TEST(Delivery, FailedWriteIsLogged) {
  // The child closes its standard input: the write fails with a broken pipe.
  DesktopApp app(R"(
require("fs").closeSync(0);
console.log("started " + process.pid);
setInterval(() => {}, 1000);
)");
  // The script closes its input before it prints "started", so by the time that line is out the
  // pipe has no reader.
  pid_t child = app.start();
  ASSERT_GT(child, 0);
  // The acknowledgement does not depend on the write; the failure shows only in the links log and
  // on standard error.
  EXPECT_EQ(app.send({{"event", "url"}, {"url", "hello://lost"}})["handled"], true);
  ASSERT_TRUE(waitUntil([&] { return !readJsonLines(app.linksLog()).empty(); }));
  std::vector<Json> log = readJsonLines(app.linksLog());
  // One record means the lost URL was not tried a second time by then.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["delivered"], false);
  EXPECT_EQ(log[0]["error"], "Broken pipe");
  EXPECT_EQ(log[0]["url"], "hello://lost");
  EXPECT_EQ(log[0]["shell"], child);
  // The whole error output is compared, so any further complaint would fail the test as well.
  EXPECT_TRUE(waitUntil([&] { return app.launcher->errors() == "URL delivery failed: Broken pipe\n"; }))
      << app.launcher->errors();
  // A failed write must not cost the child its life; it is neither ended nor replaced.
  EXPECT_TRUE(alive(child));
}

}  // namespace
