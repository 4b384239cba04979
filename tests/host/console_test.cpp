/*
 * Checks the console's time stamps, log lines and status lines as plain functions of their input,
 * and its proxy check and request writer over real sockets. The text tests feed JSON with missing,
 * mistyped and borderline fields and compare the resulting lines. Status lines take the proxy
 * check as a callback, so they need no network; the check itself runs against a one-shot listener
 * whose thread serves a single connection. The request writer is read back through a socket pair.
 */
#include "host/console.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "host/local_frames.h"
#include "host/service_conn.h"
#include "tests/support/local_sockets.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

// Malformed text fails the calling test but yields a null document, so the test runs on instead of
// dereferencing an empty result.
nlohmann::json parse(std::string_view text) {
  auto doc = json::parse(text);
  EXPECT_TRUE(doc) << text;
  return doc ? *doc : nlohmann::json();
}

TEST(ConsoleTest, TimeStampIsUtcTimeOfDay) {
  EXPECT_EQ(console_time_stamp(0), "00:00:00");
  // Whole days drop out: the remaining 25509 s are 7 h, 5 min and 9 s.
  EXPECT_EQ(console_time_stamp(86400 * 3 + 7 * 3600 + 5 * 60 + 9), "07:05:09");
  EXPECT_EQ(console_time_stamp(86399), "23:59:59");
  // Time before the epoch is clamped to zero, not wrapped back to 23:59:55.
  EXPECT_EQ(console_time_stamp(-5), "00:00:00");
}

TEST(ConsoleTest, LogsEventPrintsItsLastThirtyLinesOldestFirst) {
  nlohmann::json ev = {{"type", "logs"}, {"lines", nlohmann::json::array()}};
  for (int i = 0; i < 100; ++i) ev["lines"].push_back(fmt::format("line {}", i));
  ev["lines"][99] = 5;
  ev["lines"][98] = "a\x1b[31mred";
  const auto lines = console_log_lines(ev);
  ASSERT_EQ(lines.size(), 30u);
  EXPECT_EQ(lines.front(), "line 70");
  EXPECT_EQ(lines[27], "line 97");
  EXPECT_EQ(lines[28].find('\x1b'), std::string::npos);  // no escape sequences reach the terminal
  EXPECT_EQ(lines[29], "");
  EXPECT_TRUE(console_log_lines(parse(R"({"type":"logs","lines":{}})")).empty());
}

TEST(ConsoleTest, StatusSummaryAndDeviceLines) {
  int probes = 0;
  // Only port 1080 answers; the count shows how often the status code asks.
  const auto probe = [&](uint16_t port) {
    ++probes;
    return port == 1080;
  };
  struct Case {
    const char* status;
    std::vector<std::string> lines;
  };
  // The rows sit on the edges: 90061 s is 25 h 1 min, a quiet time of 5000 ms is still in order
  // while 5001 ms warns with 5 s, and 12.6 ms rounds to 13. A negative uptime counts as zero, a
  // relay entry that is not a string is skipped, but a device entry that is not an object still
  // gets a line of placeholders.
  const std::vector<Case> cases = {
      {R"({"type":"core_status"})",
       {"── T ядро ? · работает 0ч00м · потоки в порядке · прокси не запущен · интернет ? · relay: нет"}},
      {R"({"version":"1.0.9","uptime_s":90061,"quiet_ms":5000,"link":{"route":"напрямую","relay":["r1",3,"r2"],"socks_port":1080}})",
       {"── T ядро 1.0.9 · работает 25ч01м · потоки в порядке · прокси 127.0.0.1:1080 отвечает · интернет напрямую · relay: r1, r2"}},
      {R"({"version":"1","uptime_s":59,"quiet_ms":5001,"link":{"socks_port":2000,"relay":[]}})",
       {"── T ядро 1 · работает 0ч00м · ⚠ рабочие потоки молчат 5 с · прокси 127.0.0.1:2000 ⚠ НЕ ОТВЕЧАЕТ · интернет ? · relay: нет"}},
      {R"({"uptime_s":-3,"quiet_ms":1.5,"link":{"devices":[
           {"name":"ноут","kind":"pc","ok":true,"rtt_ms":12.6,"path":"direct"},
           {"name":"тел","kind":"phone","ok":false,"direct":true},
           {"name":"nas","kind":"nas","direct":true,"error":"тайм-аут"},
           {"kind":"x"},
           7]}})",
       {"── T ядро ? · работает 0ч00м · потоки в порядке · прокси не запущен · интернет ? · relay: нет",
        "   ● ноут (pc) — на связи, 13 мс, direct", "   ○ тел (phone) — нет связи: ещё не проверено",
        "   ○ nas (nas) — нет связи: тайм-аут", "   ○ ? (x) — через другое устройство",
        "   ○ ? () — через другое устройство"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(console_status_lines(parse(c.status), "T", probe), c.lines);
  }
  // Two of the four rows carry a socks_port; without one the probe must not be called.
  EXPECT_EQ(probes, 2);
}

// A one-shot SOCKS stand-in on 127.0.0.1 that answers the greeting with `reply`.
class FakeProxy {
 public:
  // Port 0 lets the system choose, and listening starts before the thread does, so a client may
  // connect as soon as the constructor returns.
  explicit FakeProxy(std::string reply) {
    fd_ = OwnedFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_.get(), 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, reply] {
      pollfd p{fd_.get(), POLLIN, 0};
      // The limit lets the thread end, and the destructor's join with it, when nobody connects.
      if (::poll(&p, 1, 5000) != 1) return;
      OwnedFd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      char greeting[3];
      if (::recv(c.get(), greeting, 3, MSG_WAITALL) != 3) return;
      greeting_.assign(greeting, 3);
      (void)::send(c.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
    });
  }
  // Joining comes before the members are destroyed, as the thread uses the listening socket and
  // writes greeting_.
  ~FakeProxy() { thread_.join(); }
  uint16_t port() const { return port_; }
  // Joining first makes greeting_ complete and free of a race; the empty thread put in its place
  // gives the destructor something joinable.
  std::string greeting() {
    thread_.join();
    thread_ = std::thread([] {});
    return greeting_;
  }

 private:
  OwnedFd fd_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::string greeting_;
};

TEST(ConsoleTest, ProxyCheckWantsUserPasswordChosen) {
  {
    FakeProxy proxy(std::string("\x05\x02", 2));
    EXPECT_TRUE(console_proxy_answers(proxy.port()));
    // Version 5, one method offered, and that method is 2, user and password.
    EXPECT_EQ(proxy.greeting(), std::string("\x05\x01\x02", 3));
  }
  {
    // The explicit length keeps the zero byte, which picks "no authentication": a valid SOCKS
    // answer, yet not the method offered.
    FakeProxy proxy(std::string("\x05\x00", 2));
    EXPECT_FALSE(console_proxy_answers(proxy.port()));
  }
  {
    FakeProxy proxy(std::string("\x05", 1));  // half an answer, then the connection ends
    EXPECT_FALSE(console_proxy_answers(proxy.port()));
  }
  uint16_t closed_port;
  {
    // Borrows a port number that was just in use, so that after this block nothing listens there.
    FakeProxy gone("");
    closed_port = gone.port();
    (void)console_proxy_answers(closed_port);  // lets the stand-in end
  }
  EXPECT_FALSE(console_proxy_answers(closed_port));
}

TEST(ConsoleTest, SendRequestWritesOneFrame) {
  auto p = korvel::testing::socket_pair();
  EXPECT_TRUE(console_send_request(p.a.get(), "core_status"));
  auto f = host_read_frame(p.b.get());
  ASSERT_OK(f);
  EXPECT_EQ(**f, R"({"type":"core_status"})");
  // Dropping the reading end leaves the next request without a peer, which must come back as
  // false.
  p.b = OwnedFd();
  EXPECT_FALSE(console_send_request(p.a.get(), "logs_open"));
}

}  // namespace
}  // namespace korvel
