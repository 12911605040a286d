/*
 * Drives a line server over real Unix sockets, with the test thread as client and the server on a
 * background loop. EchoServer creates, queries and destroys the server by posting to that loop and
 * waiting, because the server works on the loop's thread; only the line counter is shared
 * directly, as an atomic. The client helpers wait with deadlines, so a server that fails to answer
 * gives a failed check rather than a hang. The tests cover line splitting, half-closed, stuck and
 * overlong peers, and refusal of another user.
 */
#include "base/LineServer.h"

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/TempFolder.h"
#include "tests/support/Wait.h"

namespace {

using base::LineServer;
using test_support::TempFolder;
using test_support::waitUntil;

// A server on a background loop that answers each line with "<line>!" (or
// with `replyBytes` bytes of "x" for a line "big").
class EchoServer {
 public:
  // Waits until the posted work has run, which keeps the captured references alive and settles
  // listening() before the caller can ask. If the socket cannot be opened, server_ stays null and
  // listening() is false.
  explicit EchoServer(const std::string& path, LineServer::Limits limits = {}) : path_(path) {
    std::promise<void> ready;
    loop_.loop().post([&] {
      auto fd = base::listenOnUnixSocket(path, 8);
      if (fd)
        server_ = std::make_unique<LineServer>(
            loop_.loop(), std::move(*fd),
            [this](LineServer::PeerId peer, std::string_view line) {
              // Counted before the reply is sent, so a client that has read a reply also sees its
              // line in lines().
              lines_++;
              if (line == "big") server_->send(peer, std::string(512 << 10, 'x') + "\n");
              else server_->send(peer, std::string(line) + "!\n");
            },
            limits);
      ready.set_value();
    });
    ready.get_future().wait();
  }
  // The server is destroyed on the loop thread, where its handlers run, so none can be halfway
  // through a line at that moment. Leaving it to the member destructors would do it on the test
  // thread.
  ~EchoServer() {
    std::promise<void> gone;
    loop_.loop().post([&] {
      server_.reset();
      gone.set_value();
    });
    gone.get_future().wait();
  }
  bool listening() const { return server_ != nullptr; }
  int lines() const { return lines_; }
  // Asks on the loop thread, since the set of peers changes there. Needs a server that is
  // listening.
  size_t peers() {
    std::promise<size_t> count;
    loop_.loop().post([&] { count.set_value(server_->peers()); });
    return count.get_future().get();
  }

 private:
  std::string path_;
  base::BackgroundLoop loop_;
  std::unique_ptr<LineServer> server_;
  std::atomic<int> lines_{0};
};

// Returns -1 when the connection is refused. A forked child calls this too, so it must not
// allocate memory.
int connectTo(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path, path.data(), path.size());
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE would end
// the whole test program. A failed ASSERT here leaves only this helper, not the test that called
// it.
void sendText(int fd, const std::string& text) { ASSERT_EQ(send(fd, text.data(), text.size(), MSG_NOSIGNAL), ssize_t(text.size())); }

// Reads until `count` line feeds arrived, end of stream, or 5 s passed.
std::string readLines(int fd, int count) {
  std::string text;
  int feeds = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (feeds < count && std::chrono::steady_clock::now() < deadline) {
    // Polling in slices of 100 ms lets the loop look at its deadline even when nothing arrives.
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, 100) <= 0) continue;
    char buffer[65536];
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    feeds += int(std::count(buffer, buffer + n, '\n'));
    // The whole read is kept, so the result can hold more than count lines when the server sent
    // more.
    text.append(buffer, size_t(n));
  }
  return text;
}

// Discards replies still on their way until the stream ends. A reset counts as closed too, because
// the server may close while it has unread input from us.
bool closedByServer(int fd) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  char buffer[65536];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, 100) <= 0) continue;
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
  }
  return false;
}

TEST(LineServer, SocketFileAndPathLimit) {
  TempFolder folder;
  std::string path = folder.path() + "/s.sock";
  auto fd = base::listenOnUnixSocket(path, 8);
  ASSERT_TRUE(fd);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Only the owner may connect through the file system.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string error;
  EXPECT_FALSE(base::listenOnUnixSocket(path, 8, &error));  // taken
  // Padded to 105 bytes whatever the folder's length, so that the cuts below give 104 bytes, which
  // is refused, and 103, which is accepted.
  std::string longPath = folder.path() + "/" + std::string(104 - folder.path().size(), 'x');
  ASSERT_EQ(longPath.size(), 105u);
  EXPECT_FALSE(base::listenOnUnixSocket(longPath.substr(0, 104), 8, &error));
  EXPECT_NE(error.find("too long"), std::string::npos);
  EXPECT_TRUE(base::listenOnUnixSocket(longPath.substr(0, 103), 8));
}

TEST(LineServer, LinesInOneReadAndAcrossReads) {
  TempFolder folder;
  EchoServer server(folder.path() + "/s.sock");
  ASSERT_TRUE(server.listening());
  int fd = connectTo(folder.path() + "/s.sock");
  ASSERT_GE(fd, 0);
  sendText(fd, "a\nb\n");
  EXPECT_EQ(readLines(fd, 2), "a!\nb!\n");
  sendText(fd, "sp");
  // Gives the server time to read "sp" by itself, so that the line really arrives in two reads.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  sendText(fd, "lit\r\n\n");
  // Only a line feed ends a line: the carriage return stays part of "split\r", and the empty line
  // is answered as well. With a and b that makes four.
  EXPECT_EQ(readLines(fd, 2), "split\r!\n!\n");
  EXPECT_EQ(server.lines(), 4);
  close(fd);
}

TEST(LineServer, APeerThatHalfClosesStillGetsItsReplies) {
  TempFolder folder;
  EchoServer server(folder.path() + "/s.sock");
  int fd = connectTo(folder.path() + "/s.sock");
  std::string many;
  for (int i = 0; i < 300; i++) many += "request " + std::to_string(i) + "\n";
  sendText(fd, many + "unfinished");
  shutdown(fd, SHUT_WR);
  // Asks for one line more than is due, so reading goes on to the end of the stream and a reply to
  // the unfinished line would be noticed.
  std::string replies = readLines(fd, 301);
  EXPECT_EQ(std::count(replies.begin(), replies.end(), '\n'), 300);
  EXPECT_EQ(replies.substr(replies.size() - 13), "request 299!\n");
  EXPECT_TRUE(closedByServer(fd));  // the unfinished line is dropped with the connection
  close(fd);
}

TEST(LineServer, APeerThatNeverReadsBlocksNobody) {
  TempFolder folder;
  LineServer::Limits limits;
  // One reply is 524289 bytes, so two of them, 1048578 bytes, already exceed this limit of
  // 1048576.
  limits.maxQueued = 1 << 20;
  EchoServer server(folder.path() + "/s.sock", limits);
  int stuck = connectTo(folder.path() + "/s.sock");
  // Each "big" asks for half a megabyte; the stuck peer never reads.
  std::string requests;
  for (int i = 0; i < 16; i++) requests += "big\n";
  fcntl(stuck, F_SETFL, O_NONBLOCK);
  (void)!send(stuck, requests.data(), requests.size(), MSG_NOSIGNAL);
  ASSERT_TRUE(waitUntil([&] { return server.lines() >= 2; }, 5));
  // Another peer is served meanwhile, and the stuck one's requests wait.
  int other = connectTo(folder.path() + "/s.sock");
  sendText(other, "hello\n");
  EXPECT_EQ(readLines(other, 1), "hello!\n");
  // Six rather than two leaves room for replies that have moved on into the socket's own buffers.
  EXPECT_LE(server.lines(), 6);  // answering paused while about a megabyte waits
  // Once it reads, everything it asked for arrives.
  fcntl(stuck, F_SETFL, 0);
  std::string all = readLines(stuck, 16);
  // 16 replies of 524289 bytes, 8388624 in total: pausing delayed requests but lost none.
  EXPECT_EQ(all.size(), size_t(16) * ((512 << 10) + 1));
  close(stuck);
  close(other);
}

TEST(LineServer, AnEndlessLineEndsItsConnection) {
  TempFolder folder;
  LineServer::Limits limits;
  limits.maxLine = 100000;
  EchoServer server(folder.path() + "/s.sock", limits);
  int fd = connectTo(folder.path() + "/s.sock");
  std::string chunk(50000, 'y');
  // The three chunks make 150000 bytes without a line feed, over the limit of 100000. The complete
  // line ahead of them must still be answered.
  sendText(fd, "ok\n" + chunk);
  sendText(fd, chunk);
  sendText(fd, chunk);
  EXPECT_EQ(readLines(fd, 1), "ok!\n");
  EXPECT_TRUE(closedByServer(fd));
  EXPECT_EQ(server.lines(), 1);
  close(fd);
  // A line just under the limit is fine.
  int again = connectTo(folder.path() + "/s.sock");
  sendText(again, std::string(99999, 'z') + "\n");
  // The 99999 bytes come back with an exclamation mark and a line feed.
  EXPECT_EQ(readLines(again, 1).size(), 100001u);
  close(again);
  // The server notices a closed connection only when its loop gets to it, so the count is polled.
  EXPECT_TRUE(waitUntil([&] { return server.peers() == 0; }, 5));
}

TEST(LineServer, APeerOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs to run as root to connect as another user";
  TempFolder folder;
  // Lets the other user pass through the folder to the socket.
  chmod(folder.path().c_str(), 0755);
  std::string path = folder.path() + "/s.sock";
  EchoServer server(path);
  chmod(path.c_str(), 0666);  // let the other user reach the socket: the peer check alone must refuse it
  // Carries whatever reply the child receives back to this process.
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(report[0]);
    // The group has to go first, since a process that has given up root may no longer change it.
    // The exit statuses tell the failed step: 2 for the identity, 3 for the connection, 4 for an
    // answer or a timeout.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    // No allocation here: another thread may have held the allocator's lock at the fork.
    int fd = connectTo(path);
    if (fd < 0) _exit(3);
    (void)!send(fd, "hello\n", 6, MSG_NOSIGNAL);
    pollfd ready{fd, POLLIN, 0};
    char reply[64];
    ssize_t n = poll(&ready, 1, 5000) > 0 ? recv(fd, reply, sizeof reply, 0) : -1;
    if (n > 0) (void)!write(report[1], reply, size_t(n));
    // Closed at once: an end of stream, or a reset when the request was still unread.
    _exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 4);
  }
  // While this process held a write end, the read below could not reach the end of the stream.
  close(report[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  char buffer[64];
  EXPECT_EQ(read(report[0], buffer, sizeof buffer), 0);  // no reply: the connection was closed at once
  close(report[0]);
  EXPECT_EQ(server.lines(), 0);
  // The server must go on serving its own user after the refusal.
  int fd = connectTo(path);
  sendText(fd, "mine\n");
  EXPECT_EQ(readLines(fd, 1), "mine!\n");
  close(fd);
}

}  // namespace
