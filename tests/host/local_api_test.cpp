/*
 * Follows a local connection from both ends. A starting server binds a loopback port and writes it
 * with a fresh token into a file; a client reads that pair, connects, checks who owns the
 * listener, and sends the token in its first frame, which the server must accept before anything
 * else. The tests work on real sockets, temporary directories and one forked process. Error
 * messages are compared word for word, so rewording one in the host code means changing it here
 * too.
 */
#include "host/local_api.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/local_frames.h"
#include "tests/support/local_sockets.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

using korvel::testing::TempDir;
using korvel::testing::socket_pair;
using korvel::testing::file_mode;
using korvel::testing::read_file;
using namespace std::chrono_literals;

OwnedFd connect_to(uint16_t port) { return korvel::testing::connect_loopback_port(port); }

// Sixty-four hex digits hold 32 bytes. The set drops duplicates, so a size of 20 after 20 draws
// means that no token came twice.
TEST(LocalApiTokenTest, IsSixtyFourLowerHexAndFreshEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    const std::string t = make_local_api_token();
    ASSERT_EQ(t.size(), 64u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 20u);
}

TEST(ServerPortFileTest, AnnouncesTheBoundPortWithATokenInAPrivateCompactFile) {
  TempDir dir;
  auto first = server_port_file(dir.path());
  // The result owns the listening descriptor, so the port stays taken for as long as `first`
  // lives.
  ASSERT_OK(first);
  const auto path = dir / "korvel-server.port";
  // Compared byte for byte: the port stands before the token, with no spaces and no newline at the
  // end. The doubled braces are fmt's escape for a single one.
  EXPECT_EQ(read_file(path), fmt::format(R"({{"port":{},"token":"{}"}})", first->port, first->token));
  // The file carries the token, so its owner alone may read or write it.
  EXPECT_EQ(file_mode(path), 0600u);
  auto info = read_service_port_file(dir.path());
  ASSERT_OK(info);
  EXPECT_EQ(info->port, first->port);
  EXPECT_EQ(info->token, first->token);
  // The port in the file is the one that accepts.
  OwnedFd client = connect_to(info->port);
  ASSERT_TRUE(client);
  // This does not block: the client's connect has already succeeded, so its connection is waiting
  // in the listener's queue.
  OwnedFd served(::accept4(first->fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
  EXPECT_TRUE(served);

  // A later start replaces both; the file holds the later pair.
  auto second = server_port_file(dir.path());
  ASSERT_OK(second);
  EXPECT_NE(second->token, first->token);
  // `first` still holds its listener open, so the kernel cannot hand the same port out again.
  EXPECT_NE(second->port, first->port);
  EXPECT_EQ(read_file(path), service_port_file_text(second->port, second->token));
}

// The port decides whether the file is usable: it must be a JSON integer from 1 to 65535. The
// token is treated mildly, and a missing or non-string one reads as empty. Key order and unknown
// keys do not matter. 80.0 and 8e1 both equal 80, but they are written as floating-point numbers
// and are refused.
TEST(ServicePortFileTest, ReaderRules) {
  struct Case {
    const char* text;
    int port;  // -1: refused with «порт службы»
    const char* token;
  };
  const std::vector<Case> cases = {
      {R"({"port":65535,"token":"t"})", 65535, "t"},
      {R"({"token":"t","port":1,"x":[1]})", 1, "t"},
      {R"({"port":80})", 80, ""},
      {R"({"port":80,"token":5})", 80, ""},
      {R"({"port":0,"token":"t"})", -1, ""},
      {R"({"port":65536,"token":"t"})", -1, ""},
      {R"({"port":-1,"token":"t"})", -1, ""},
      {R"({"port":"80","token":"t"})", -1, ""},
      {R"({"port":80.0,"token":"t"})", -1, ""},
      {R"({"port":8e1,"token":"t"})", -1, ""},
      {R"({"token":"t"})", -1, ""},
      {R"([80])", -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_service_port_file(c.text);
    if (c.port < 0) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "порт службы");
    } else {
      ASSERT_OK(r);
      EXPECT_EQ(r->port, c.port);
      EXPECT_EQ(r->token, c.token);
    }
  }
  EXPECT_FALSE(parse_service_port_file("{"));
  TempDir dir;
  EXPECT_FALSE(read_service_port_file(dir.path()));
}

// A frame that fails both checks gets the message about its type. With the right token but type
// "core_status" it is still "not a server_hello", and so are an array and a bare string. A missing
// token, a number in its place, one in capitals and one cut to 63 characters share a single
// message.
TEST(ServerHelloTest, ChecksInOrderTypeThenToken) {
  const std::string tok(64, 'a');
  EXPECT_EQ(server_hello_text(tok), R"({"token":")" + tok + R"(","type":"server_hello"})");
  struct Case {
    std::string payload;
    std::string expected;
    const char* error;  // nullptr: admitted
  };
  const std::vector<Case> cases = {
      {server_hello_text(tok), tok, nullptr},
      {R"({"type":"server_hello","token":")" + tok + R"(","extra":{"a":1}})", tok, nullptr},
      {server_hello_text(std::string(64, 'A')), tok, "неверный токен"},
      {server_hello_text(tok.substr(1)), tok, "неверный токен"},
      {R"({"type":"server_hello"})", tok, "неверный токен"},
      {R"({"type":"server_hello","token":7})", tok, "неверный токен"},
      {server_hello_text(""), "", "неверный токен"},
      {R"({"type":"core_status","token":")" + tok + "\"}", tok, "первый кадр — не server_hello"},
      {R"({"type":"server_hello ","token":")" + tok + "\"}", tok, "первый кадр — не server_hello"},
      {R"({"token":")" + tok + "\"}", tok, "первый кадр — не server_hello"},
      {R"(["server_hello"])", tok, "первый кадр — не server_hello"},
      {R"("server_hello")", tok, "первый кадр — не server_hello"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto r = check_server_hello(c.payload, c.expected);
    if (!c.error) {
      EXPECT_OK(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  // Not JSON, the empty text included: the reader's own message.
  for (std::string_view bad : {"", "{", "server_hello"}) {
    auto r = check_server_hello(bad, tok);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrorKind::kParse)) << r.error().long_text();
  }
}

// In these blocks the `a` end plays the client and the `b` end is the one the server would have
// accepted.
TEST(AdmitConnectionTest, RefusalsOfTheFirstFrame) {
  const std::string tok = make_local_api_token();
  {
    auto p = socket_pair();
    ASSERT_OK(host_write_frame(p.a.get(), server_hello_text(tok)));
    EXPECT_OK(admit_connection(p.b.get(), tok));
  }
  {
    auto p = socket_pair();
    // Assigning an empty OwnedFd closes the client's end, so the server's end meets the end of
    // input before any frame.
    p.a = OwnedFd();
    auto r = admit_connection(p.b.get(), tok);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "нет приветствия");
  }
  {
    // A huge announced length is refused before any payload is read.
    auto p = socket_pair();
    // The length is little-endian: 0x01 + (0x04 << 24) = 67108865, one byte over 64 MiB.
    const char head[4] = {0x01, 0x00, 0x00, 0x04};
    ASSERT_EQ(::write(p.a.get(), head, 4), 4);
    auto r = admit_connection(p.b.get(), tok);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "слишком большой кадр: 67108865");
  }
  {
    // The hello's own cap is far below the frame limit, and is checked before the payload:
    // a frame of exactly the cap is read (and then judged), one byte more is not.
    std::string hello = server_hello_text(tok);
    // The spaces go in just before the closing brace, where JSON ignores them, so the padded hello
    // still carries the same type and token.
    hello.insert(hello.size() - 1, kHelloMaxLen - hello.size(), ' ');
    ASSERT_EQ(hello.size(), kHelloMaxLen);
    auto p = socket_pair();
    ASSERT_OK(host_write_frame(p.a.get(), hello));
    EXPECT_OK(admit_connection(p.b.get(), tok));

    auto q = socket_pair();
    // The length is laid out by hand, low byte first. The top byte is fixed at zero, which holds
    // while the cap stays under 16 MiB.
    const std::string over = std::string(1, char((kHelloMaxLen + 1) & 0xff)) + char((kHelloMaxLen + 1) >> 8 & 0xff) +
                             char((kHelloMaxLen + 1) >> 16 & 0xff) + char(0);
    ASSERT_EQ(::write(q.a.get(), over.data(), 4), 4);
    auto r = admit_connection(q.b.get(), tok);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), fmt::format("слишком большой кадр: {}", kHelloMaxLen + 1));
  }
  {
    // Half a hello and then silence is let go at the deadline as well.
    const std::string hello = server_hello_text(tok);
    // The length below is written into the low byte alone, so it has to fit there. This hello is
    // 98 bytes: 64 of token and 34 around it.
    ASSERT_LT(hello.size(), 256u);
    auto q = socket_pair();
    const std::string head = std::string(1, char(hello.size())) + std::string(3, '\0');
    ASSERT_EQ(::write(q.a.get(), head.data(), 4), 4);
    // Ten bytes of the 98 arrive and the client's end stays open, so the read can neither finish
    // nor see an end of input.
    ASSERT_EQ(::write(q.a.get(), hello.data(), 10), 10);
    auto r = admit_connection(q.b.get(), tok, 100ms);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrorKind::kTimeout)) << r.error().long_text();
  }
  {
    // A client that never sends is let go at the deadline.
    auto p = socket_pair();
    auto r = admit_connection(p.b.get(), tok, 100ms);
    ASSERT_FALSE(r);
    // The message counts whole seconds, and 100 ms makes 0 of them.
    EXPECT_EQ(r.error().message(), "нет приветствия за 0 с");
  }
}

// The check runs on the client's socket. The hello carries the token, so a client needs to know
// whose listener it has reached before greeting it.
TEST(PeerOwnerTest, AdmitsOurOwnListener) {
  TempDir dir;
  auto listener = server_port_file(dir.path());
  ASSERT_OK(listener);
  OwnedFd client = connect_to(listener->port);
  ASSERT_TRUE(client);
  EXPECT_OK(local_api_check_peer_owner(client.get()));
  // Also before the server has accepted the connection, and after it has.
  OwnedFd served(::accept4(listener->fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
  EXPECT_OK(local_api_check_peer_owner(client.get()));
}

TEST(PeerOwnerTest, RefusesAListenerOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  int pipefd[2];
  // The pipe brings the child's port to the parent, and makes the parent wait until the child is
  // listening.
  ASSERT_EQ(::pipe2(pipefd, O_CLOEXEC), 0);
  // The child drops its group before its user, since without root it could no longer change the
  // group. It leaves through _exit, which skips the exit handlers and stdio buffers copied from
  // the test process.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The other user: nobody.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    // Created after the change of user, so the kernel counts the socket as nobody's and not as
    // root's.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 in the zeroed address lets the kernel choose a free one; getsockname then tells
    // which.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) ::_exit(3);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    const uint16_t port = ntohs(addr.sin_port);
    if (::write(pipefd[1], &port, sizeof port) != sizeof port) ::_exit(4);
    ::pause();
    ::_exit(0);
  }
  ::close(pipefd[1]);
  uint16_t port = 0;
  // The parent has closed its own write end, so a child that exits early gives a short read here
  // instead of an endless wait.
  ASSERT_EQ(::read(pipefd[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  ::close(pipefd[0]);
  OwnedFd client = connect_to(port);
  ASSERT_TRUE(client);
  // The answer is kept and judged only after the child is killed and reaped, because a failing
  // ASSERT returns at once and would leave the child paused.
  auto r = local_api_check_peer_owner(client.get());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), fmt::format("порт {} занят программой другого пользователя", port));
}

}  // namespace
}  // namespace korvel
