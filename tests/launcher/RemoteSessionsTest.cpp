// Remote sessions: the switch and bridge files, live sessions seen through
// /proc with real TCP connections of this test process, and the 1-second
// session poll on the main queue.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/Files.h"
#include "base/Loop.h"
#include "launcher/core/RemoteSessions.h"
#include "platform/desktop/Headless.h"
#include "tests/support/TempFolder.h"

namespace {

using base::Json;
using namespace launcher;

// A TCP connection on loopback, both ends held by this process.
class Connection {
 public:
  // Binds to port 0, which the zeroed address holds, so the kernel picks a free port and parallel
  // test runs don't collide. getsockname then writes the chosen port back into the address, and
  // the client connects to it. Each step runs only if the ones before it succeeded; ok() tells
  // whether both ends exist.
  explicit Connection(bool v6 = false) {
    int family = v6 ? AF_INET6 : AF_INET;
    int listener = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage address{};
    socklen_t length;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&address);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      length = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&address);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof *a;
    }
    // The && chain stops at the first failure, so a failed socket call never reaches bind.
    // getsockname must come last: before bind and listen there is no port to read back.
    ok_ = listener >= 0 && bind(listener, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
          listen(listener, 1) == 0 && getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    if (ok_) {
      client_ = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      // A blocking connect in the same thread as the later accept doesn't deadlock: the kernel
      // completes the handshake on behalf of the listen queue, and accept4 then just takes the
      // finished connection out of it.
      ok_ = connect(client_, reinterpret_cast<sockaddr*>(&address), length) == 0;
      if (ok_) server_ = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      ok_ = ok_ && server_ >= 0;
    }
    // The listener has served its purpose once the pair exists. Closing it leaves this process
    // with just the two connected ends.
    if (listener >= 0) close(listener);
  }
  ~Connection() { end(); }
  // Resetting both descriptors to -1 makes a second call harmless. Without it, the destructor
  // running after an explicit end() would close numbers that may by then belong to other files.
  void end() {
    if (client_ >= 0) close(client_);
    if (server_ >= 0) close(server_);
    client_ = server_ = -1;
  }
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
  int client_ = -1, server_ = -1;
};

// The fourth column is the socket state in hexadecimal and the tenth is the inode. Of the rows, 0
// is listening (0A), 2 is in time-wait (06) and has inode 0, 4 has too few fields, and 5 has a
// state that is no hexadecimal number. Rows 1 and 3 have state 01, established.
TEST(RemoteSessions, EstablishedEntriesOfATcpTable) {
  const char* table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 111 1 0 100 0 0 10 0\n"
      "   1: 0100007F:A1B2 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000        0 222 1 0 20 4 30 10 -1\n"
      "   2: 0100007F:A1B3 0100007F:1F90 06 00000000:00000000 03:00000F3A 00000000     0        0 0 3 0\n"
      "   3: 0100007F:A1B4 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000        0 333 1 0 20 4 30 10 -1\n"
      "   4: garbage\n"
      "   5: 0100007F:A1B5 0100007F:1F90 0X 00000000:00000000 00:00000000 00000000  1000        0 444\n";
  // A bad line is skipped without ending the scan or throwing. An empty table, which lacks even
  // the heading, gives an empty set.
  EXPECT_EQ(establishedInodes(table), (std::set<uint64_t>{222, 333}));
  EXPECT_TRUE(establishedInodes("").empty());
}

// The first expectation needs a process that holds no established TCP connection yet, so a test
// that leaked one earlier in the same run would make this one fail.
TEST(RemoteSessions, ALiveConnectionOfAProcess) {
  EXPECT_FALSE(holdsAnEstablishedConnection(getpid()));
  {
    Connection connection;
    ASSERT_TRUE(connection.ok());
    EXPECT_TRUE(holdsAnEstablishedConnection(getpid()));
  }
  // Leaving the block closed both ends. The kernel may still list the pair in a closing state, but
  // no descriptor of this process refers to it any more.
  EXPECT_FALSE(holdsAnEstablishedConnection(getpid()));
  {
    Connection connection(true);
    // A machine without IPv6 loopback can't make this connection, so the check is skipped there
    // instead of failing.
    if (connection.ok()) {
      EXPECT_TRUE(holdsAnEstablishedConnection(getpid())) << "IPv6 loopback";
    }
  }
  // Neither number can be looked up as an ordinary process: 0 is no user process, and 999999999
  // lies above the highest pid Linux hands out. Both must answer false and not raise an error.
  EXPECT_FALSE(holdsAnEstablishedConnection(0));
  EXPECT_FALSE(holdsAnEstablishedConnection(999999999));
}

// The remote-session values of a bundle in a scratch home, with a headless
// desktop whose "com.remote.screen" application is this test process.
struct RemoteFixture {
  // Declared first because the two paths below are built from it, and members are initialised in
  // order of declaration. It is also destroyed last, after the objects that use its files.
  test_support::TempFolder home;
  std::string switchFile = home / ".remote/switch.json";
  std::string bridgeFile = home / ".remote/remote-bridge.json";

  // HOME has to be set before RemoteSessions is built, since the relative "config" path is
  // resolved against it. The setting is process-wide and stays after the fixture is gone; the next
  // fixture overwrites it.
  RemoteFixture() {
    setenv("HOME", home.path().c_str(), 1);
    base::makeFolders(home / "desktop");
    base::makeFolders(home / ".remote");
    // The screen application carries this process's own pid, so a Connection opened by a test
    // counts as its live session. The scene is written before the desktop that is given its folder
    // is constructed.
    Json scene = {{"applications",
                   {{{"bundle", "com.remote.screen"}, {"pid", getpid()}},
                    {{"bundle", "com.remote.viewer"}, {"pid", getppid()}},
                    {{"bundle", "com.example.editor"}, {"pid", 4242}}}},
                  {"front", "com.remote.screen"}};
    base::replaceFile(home / "desktop/scene.json", scene.dump());
    desktop = std::make_unique<desktop::HeadlessDesktop>(base::Loop::main(), 1, "app.test.hello", home / "desktop");
    // The viewer is in "bundles" but not in "session", so it yields without a live connection,
    // while the screen application needs one. The 7 is there to show that a bundle that isn't a
    // string is left out.
    sessions = std::make_unique<RemoteSessions>(Json{{"TarnwellRemoteMachines",
                                                      {{"bundles", {"com.remote.screen", "com.remote.viewer", 7}},
                                                       {"config", ".remote/switch.json"},
                                                       {"key", "forward"},
                                                       {"session", {"com.remote.screen"}}}}});
    sessions->attach(*desktop);
  }
  // Neither file exists until one of these is called. Calling again replaces the content, and
  // later answers follow the new text without a new RemoteSessions.
  void forwarding(const std::string& text) { base::replaceFile(switchFile, text); }
  void bridge(const std::string& text) { base::replaceFile(bridgeFile, text); }

  std::unique_ptr<desktop::HeadlessDesktop> desktop;
  std::unique_ptr<RemoteSessions> sessions;  // before the desktop goes
};

TEST(RemoteSessions, ValuesFromTheInformationList) {
  RemoteFixture f;
  const RemoteSessions& s = *f.sessions;
  EXPECT_EQ(s.remoteBundles, (std::set<std::string>{"com.remote.screen", "com.remote.viewer"}));
  EXPECT_EQ(s.remoteConfig, f.switchFile);
  EXPECT_EQ(s.remoteKey, "forward");
  EXPECT_EQ(s.sessionBundles, (std::set<std::string>{"com.remote.screen"}));
  // The information list names no bridge file. Its path comes from the folder of "config":
  // .remote/switch.json leads to .remote/remote-bridge.json. Without a usable "config", as in the
  // next case, there is no bridge path either.
  EXPECT_EQ(s.remoteBridgeFile, f.bridgeFile);

  // Values of the wrong type count as absent: a plain string isn't read as a list of one bundle,
  // and the number 3 isn't turned into a path. With no switch file to read, forwarding is off.
  RemoteSessions odd(Json{{"TarnwellRemoteMachines", {{"bundles", "com.remote.screen"}, {"config", 3}}}});
  EXPECT_TRUE(odd.remoteBundles.empty());
  EXPECT_FALSE(odd.remoteConfig.has_value());
  EXPECT_FALSE(odd.remoteBridgeFile.has_value());
  EXPECT_FALSE(odd.forwardingIsOn());
  RemoteSessions none(Json::object());
  EXPECT_FALSE(none.yieldsToTheRemote(std::string("com.remote.screen")));
}

TEST(RemoteSessions, SwitchBridgeAndRoutes) {
  // A usable bridge has "routes" whose values are strings and a "press" list of strings that isn't
  // empty. The rows below break one of these conditions at a time.
  const std::string usable = R"({"routes": {"⌃⌥K": "köprü", "⌘J": "burada", "⌘L": "elsewhere"}, "press": ["/bin/true", "{key}"]})";
  // The three expected answers build on each other: a route needs yielding, and yielding needs
  // forwarding. A faulty bridge file takes away just the route; the application in front still
  // yields.
  struct Row {
    const char* what;
    std::string switchText;  // "" leaves no file
    std::string bridgeText;
    std::string front;
    bool live;
    bool forwarding;
    bool yields;
    std::optional<std::string> route;  // of "key:⌃⌥K"
  } rows[] = {
      {"forwarding on, viewer needs no session", R"({"forward": "1"})", usable, "com.remote.viewer", false, true, true,
       "köprü"},
      {"the number 1 is not the string \"1\"", R"({"forward": 1})", usable, "com.remote.viewer", false, false, false,
       std::nullopt},
      {"another member", R"({"other": "1"})", usable, "com.remote.viewer", false, false, false, std::nullopt},
      {"no switch file", "", usable, "com.remote.viewer", false, false, false, std::nullopt},
      {"switch file not an object", R"(["1"])", usable, "com.remote.viewer", false, false, false, std::nullopt},
      {"session application without a live session", R"({"forward": "1"})", usable, "com.remote.screen", false, true,
       false, std::nullopt},
      {"session application with a live session", R"({"forward": "1"})", usable, "com.remote.screen", true, true, true,
       "köprü"},
      {"not a remote application", R"({"forward": "1"})", usable, "com.example.editor", true, true, false,
       std::nullopt},
      {"no front application", R"({"forward": "1"})", usable, "", true, true, false, std::nullopt},
      {"press is empty", R"({"forward": "1"})", R"({"routes": {"⌃⌥K": "köprü"}, "press": []})", "com.remote.viewer",
       false, true, true, std::nullopt},
      {"press holds a number", R"({"forward": "1"})", R"({"routes": {"⌃⌥K": "köprü"}, "press": ["/bin/true", 1]})",
       "com.remote.viewer", false, true, true, std::nullopt},
      {"a route is not a string", R"({"forward": "1"})", R"({"routes": {"⌃⌥K": "köprü", "x": 1}, "press": ["p"]})",
       "com.remote.viewer", false, true, true, std::nullopt},
      {"no routes", R"({"forward": "1"})", R"({"press": ["p"]})", "com.remote.viewer", false, true, true, std::nullopt},
      {"bridge not JSON", R"({"forward": "1"})", "routes", "com.remote.viewer", false, true, true, std::nullopt},
  };
  for (const Row& row : rows) {
    RemoteFixture f;
    if (!row.switchText.empty()) f.forwarding(row.switchText);
    f.bridge(row.bridgeText);
    RemoteSessions& s = *f.sessions;
    // Set by hand, so the rows need neither a real connection nor the poll.
    s.sessionLive = row.live;
    std::optional<std::string> front;
    // An empty text in the row stands for no front application, passed as an empty optional and
    // not as an empty bundle name.
    if (!row.front.empty()) front = row.front;
    EXPECT_EQ(s.forwardingIsOn(), row.forwarding) << row.what;
    EXPECT_EQ(s.yieldsToTheRemote(front), row.yields) << row.what;
    EXPECT_EQ(s.remoteRouteOf("key:⌃⌥K", front), row.route) << row.what;
    EXPECT_EQ(s.remoteRouteOf("⌃⌥K", front), row.route) << row.what << " (without the prefix)";
  }
  RemoteFixture f;
  RemoteSessions& s = *f.sessions;
  f.forwarding(R"({"forward": "1"})");
  f.bridge(usable);
  std::optional<std::string> viewer = "com.remote.viewer";
  EXPECT_EQ(s.remoteRouteOf("key:⌘J", viewer), "burada");
  EXPECT_EQ(s.remoteRouteOf("⌘L", viewer), "elsewhere");
  // A shortcut that the bridge doesn't list has no route, even though the viewer in front still
  // yields.
  EXPECT_EQ(s.remoteRouteOf("key:⌘M", viewer), std::nullopt);
  EXPECT_EQ(s.remoteRouteOf("key:key:⌘J", viewer), std::nullopt) << "only one prefix is dropped";
  auto bridge = s.remoteBridge();
  ASSERT_TRUE(bridge.has_value());
  EXPECT_EQ(bridge->press, (std::vector<std::string>{"/bin/true", "{key}"}));
  EXPECT_EQ(bridge->routes.size(), 3u);
}

// Runs the main queue until `done` holds or `seconds` pass.
bool runUntil(const std::function<bool()>& done, double seconds) {
  // The steady clock keeps the limit right if the system time is changed during the wait.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  base::Loop& loop = base::Loop::main();
  // The timer does nothing itself. It wakes the loop every 10 ms, so that a runOnce that waits for
  // an event returns and the deadline is looked at even when nothing else happens.
  std::unique_ptr<base::Timer> tick = std::make_unique<base::Timer>(loop, 0.01, 0.01, [] {});
  while (!done()) {
    // The condition is tested before the deadline, so one that already holds succeeds without
    // running the loop at all.
    if (std::chrono::steady_clock::now() > deadline) return false;
    loop.runOnce(true);
  }
  return true;
}

TEST(RemoteSessions, PollingFollowsTheConnection) {
  RemoteFixture f;
  RemoteSessions& s = *f.sessions;
  f.forwarding(R"({"forward": "1"})");
  // The observer gets no value, so the test counts calls and reads sessionLive itself. The count
  // rises by one for each of live, gone, live again and another application in front: 4 at the
  // end.
  int changes = 0;
  int token = s.observeTheSessionChange([&] { changes++; });
  std::optional<std::string> screen = "com.remote.screen";

  // A remote application outside "session" never polls.
  s.refreshTheSession(std::string("com.remote.viewer"));
  EXPECT_FALSE(s.polling());

  s.refreshTheSession(screen);
  // The first look finds no connection, yet polling starts, because a connection opened later
  // sends no notice of its own.
  EXPECT_FALSE(s.sessionLive);
  EXPECT_TRUE(s.polling()) << "polling while the session application is in front";
  EXPECT_FALSE(s.yieldsToTheRemote(screen));

  // No refresh follows, so the change has to be found by the poll. The limit of 3 seconds leaves
  // room for the 1-second interval and a slow machine.
  auto connection = std::make_unique<Connection>();
  ASSERT_TRUE(connection->ok());
  EXPECT_TRUE(runUntil([&] { return changes == 1; }, 3)) << "a change within about a second";
  EXPECT_TRUE(s.sessionLive);
  EXPECT_TRUE(s.yieldsToTheRemote(screen));

  connection.reset();
  EXPECT_TRUE(runUntil([&] { return changes == 2; }, 3));
  EXPECT_FALSE(s.sessionLive);

  // Live again, then another application comes to the front: back to idle
  // with a final change.
  connection = std::make_unique<Connection>();
  EXPECT_TRUE(runUntil([&] { return changes == 3; }, 3));
  // The connection is still open here, so the session ends because of the new front application
  // and not because of a closed socket.
  ASSERT_TRUE(f.desktop->activate(std::string("com.example.editor")));
  EXPECT_TRUE(runUntil([&] { return changes == 4; }, 3));
  EXPECT_FALSE(s.sessionLive);
  EXPECT_FALSE(s.polling());

  // Forwarding off while polling: idle, and no change when nothing was live.
  connection.reset();
  // The connection was closed just before, so this round polls with nothing live. That is what
  // makes the missing change below meaningful.
  ASSERT_TRUE(f.desktop->activate(std::string("com.remote.screen")));
  s.refreshTheSession(screen);
  ASSERT_TRUE(s.polling());
  // Only the string "1" turns forwarding on, so "0" turns it off. The poll must reread the switch
  // file to notice.
  f.forwarding(R"({"forward": "0"})");
  EXPECT_TRUE(runUntil([&] { return !s.polling(); }, 3));
  EXPECT_EQ(changes, 4);
  // The callback refers to the local counter, which is destroyed before the fixture. Removing it
  // here keeps the teardown of the sessions from calling into a variable that is gone.
  s.stopObservingTheSessionChange(token);
}

}  // namespace
