#include "features/proxy/proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <asio/buffer.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/diag.h"
#include "core/link/device_kinds.h"
#include "core/link/device_names.h"
#include "core/link/node.h"
#include "core/link/own_devices.h"
#include "core/link/own_request.h"
#include "core/service/dispatch.h"
#include "features/proxy/proxy_ports.h"
#include "features/proxy/relay.h"
#include "host/features.h"
#include "tests/support/command_index.h"
#include "tests/support/http_server.h"
#include "tests/support/link_harness.h"
#include "tests/support/run_program.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

using Json = nlohmann::json;
using testing::eventually;
using testing::HttpTestServer;
using testing::ProgramRun;
using testing::TestDevice;
using Bytes = std::vector<uint8_t>;

TEST(ProxyHostTest, TestsTrimDotsAndCaseAndNeedTheDotBeforeTheName) {
  struct Case {
    const char* host;
    bool dht, registrar, tarni;
  };
  // "Registrar.DHT.." has to lose both trailing dots and its capitals to match. "xregistrar.dht"
  // ends in the right letters but has no dot before them, so it counts as a plain .dht name. The
  // bare "dht" lacks the dot and fails, while ".dht" with nothing before the dot passes.
  const Case cases[] = {
      {"home.dht", true, false, false},         {".dht", true, false, false},
      {"dht", false, false, false},             {"Registrar.DHT..", true, true, false},
      {"a.registrar.dht", true, true, false},   {"xregistrar.dht", true, false, false},
      {"TARNI.dht.", true, false, true},        {"docs.tarni.dht", true, false, true},
      {"notarni.dht", true, false, false},      {".tarni.dht", true, false, true},
      {".registrar.dht", true, true, false},    {"127.0.0.1", false, false, false},
      {"::1", false, false, false},             {"example.org", false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(host_is_dht(c.host), c.dht) << c.host;
    EXPECT_EQ(host_is_registrar_dht(c.host), c.registrar) << c.host;
    EXPECT_EQ(host_is_tarni_dht(c.host), c.tarni) << c.host;
  }
  // In SOCKS5 method 2 is user name and password and method 0 is no authentication. Offering 2
  // beside others is enough, and an empty list must come out false.
  EXPECT_TRUE(socks_methods_have_password(Bytes{0, 2}));
  EXPECT_FALSE(socks_methods_have_password(Bytes{0, 1}));
  EXPECT_FALSE(socks_methods_have_password(Bytes{}));
}

// A blocking SOCKS5 client on a raw socket, for the byte-level answers.
class RawClient {
 public:
  // A failed connect is recorded rather than asserted. The receive timeout set here bounds each
  // later recv, so a proxy that stays silent makes the test fail instead of hanging it.
  explicit RawClient(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Dividing by 1000 relies on scaled() counting in milliseconds: an unstretched 20 s is 20000,
    // giving 20 whole seconds. A result of 0 would mean no timeout at all.
    timeval tv{static_cast<time_t>(testing::scaled(std::chrono::seconds(20)).count() / 1000), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Closes with a reset instead of an end of stream.
  void abort() {
    // Linger switched on with a time of zero makes the following close drop unsent data and send a
    // reset. An ordinary close would send an end of stream, which the proxy's logging treats
    // differently.
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    // Tells the destructor that the socket is gone; closing the same number twice could hit a
    // descriptor another thread has opened since.
    fd_ = -1;
  }
  bool connected() const { return connected_; }
  // MSG_NOSIGNAL matters because the proxy may already have closed its side, and a SIGPIPE would
  // kill the whole test program. The result is dropped: what is read back afterwards decides.
  void send(const Bytes& b) { (void)!::send(fd_, b.data(), b.size(), MSG_NOSIGNAL); }
  void send(std::string_view s) { send(Bytes(s.begin(), s.end())); }
  // Exactly n bytes, or what came before the end of the stream.
  Bytes read(std::size_t n) {
    Bytes out(n);
    std::size_t got = 0;
    while (got < n) {
      ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
      // Zero is the end of the stream; a negative value covers a reset as well as the receive
      // timeout. Either way the bytes gathered so far are returned, so a missing reply shows up as
      // a shorter vector in the comparison.
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return out;
  }
  // The proxy ended the connection without a further byte (a reset when it left bytes
  // of ours unread).
  bool closed() {
    uint8_t b;
    const ssize_t r = ::recv(fd_, &b, 1, 0);
    // An unexpected byte gives r == 1 and so false. A timeout gives a negative r with another
    // errno and is false too, so a connection left open in silence does not pass for a closed one.
    // The call consumes the byte it reads.
    return r == 0 || (r < 0 && errno == ECONNRESET);
  }
  // Greeting with methods 0 and 2 and the sub-negotiation; the proxy's four answer bytes.
  Bytes login(std::string_view user, std::string_view pass) {
    // Greeting and credentials go out without waiting for the method choice in between, so both
    // answers are read together: 5 2 for the chosen method, then 1 0 for accepted credentials or 1
    // 1 for refused ones. Each length travels in one byte, which limits user and password to 255
    // characters.
    send(Bytes{5, 2, 0, 2});
    Bytes auth{1, static_cast<uint8_t>(user.size())};
    auth.insert(auth.end(), user.begin(), user.end());
    auth.push_back(static_cast<uint8_t>(pass.size()));
    auth.insert(auth.end(), pass.begin(), pass.end());
    send(auth);
    return read(4);
  }
  void connect_name(std::string_view host, uint16_t port, uint8_t cmd = 1) {
    // Version, command (1 is CONNECT, 2 is BIND), a reserved zero, address type 3 for a name, and
    // the name's length in one byte. The port follows with its high byte first: 443 becomes 1 and
    // 187.
    Bytes req{5, cmd, 0, 3, static_cast<uint8_t>(host.size())};
    req.insert(req.end(), host.begin(), host.end());
    req.push_back(static_cast<uint8_t>(port >> 8));
    req.push_back(static_cast<uint8_t>(port & 0xFF));
    send(req);
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// A TCP listener on 127.0.0.1 whose accept queue is full, so that a connect to it stays
// pending (the kernel drops its SYNs) until release(); then it sends to the next
// connection until that one ends.
class HeldListener {
 public:
  HeldListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // With a backlog of 0 Linux still queues one finished connection, and the filler takes that
    // place. Port 0 in the bind lets the kernel choose; getsockname writes the choice back into
    // the same address, which is why it must run before the filler connects.
    bool ok = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 0) == 0 &&
              ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    port_ = ntohs(a.sin_port);
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ok = ok && ::connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    EXPECT_TRUE(ok) << errno_text(errno);
  }
  ~HeldListener() {
    // The join waits until the accepted connection has ended or the poll has run out, so the peer
    // of that connection has to be gone before this object is destroyed.
    if (server_.joinable()) server_.join();
    ::close(filler_);
    ::close(fd_);
  }
  HeldListener(const HeldListener&) = delete;
  HeldListener& operator=(const HeldListener&) = delete;

  uint16_t port() const { return port_; }
  // A socket of this host is in SYN-SENT towards the port: a connect to it has begun.
  bool connect_pending() const {
    std::ifstream table("/proc/net/tcp");
    // The kernel's table prints ports as four upper-case hex digits, so port 4719 is looked for as
    // ":126F". The heading line is parsed like the others but cannot match.
    const std::string remote = fmt::format(":{:04X}", port_);
    std::string line;
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, rem, state;
      fields >> slot >> local >> rem >> state;
      // State 02 is SYN-SENT. The filler's own socket has the same remote port but is already
      // established, so it is not mistaken for the pending connect.
      if (rem.ends_with(remote) && state == "02") return true;
    }
    return false;
  }
  // Frees the queue; a thread accepts the pending connect and sends to it until it ends.
  void release() {
    // May be called once per object: assigning to a std::thread that is still joinable terminates
    // the program.
    server_ = std::thread([this] {
      ::close(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));  // the filler's
      // Room in the queue does not complete the pending connect at once, because its dropped SYN
      // must first be sent again by the kernel's back-off. Hence the wait of up to 60 s; when it
      // runs out, c is -1 and nothing is accepted.
      pollfd p{fd_, POLLIN, 0};
      const int c = ::poll(&p, 1, static_cast<int>(testing::scaled(std::chrono::seconds(60)).count())) == 1
                        ? ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)
                        : -1;
      accepted_ = c >= 0;
      const std::string chunk(64 * 1024, 'x');
      // The send blocks while the receiver's buffers are full and fails once the connection is
      // closed or reset, which is what ends the loop.
      while (c >= 0 && ::send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
      }
      if (c >= 0) ::close(c);
      // Set last, and also when no connection came. Whoever has seen ended() can therefore read
      // accepted() as a final value.
      ended_ = true;
    });
  }
  // The thread is done: the connection it accepted (if any) ended.
  bool ended() const { return ended_; }
  bool accepted() const { return accepted_; }

 private:
  int fd_ = -1, filler_ = -1;
  uint16_t port_ = 0;
  std::thread server_;
  std::atomic<bool> accepted_{false}, ended_{false};
};

// The proxy's ten-byte SOCKS5 reply: version, code, reserved zero, address type 1, then four
// address and two port bytes, all zero. Codes met in these tests are 0 for success, 2 for not
// allowed, 5 for connection refused and 7 for an unsupported command.
Bytes reply(uint8_t code) { return Bytes{5, code, 0, 1, 0, 0, 0, 0, 0, 0}; }

struct Creds {
  uint16_t port = 0;
  std::string user, pass;
};

// The proxy as the browser learns it: the last "proxy" event of the device.
Creds creds_of(const TestDevice& dev) {
  auto events = dev.events->of("proxy");
  // Without an event the port stays 0, the value start() polls against before it lets a test go
  // on.
  if (events.empty()) return {};
  const Json& e = events.back();
  return {e.value("port", uint16_t(0)), e.value("user", ""), e.value("pass", "")};
}

ProgramRun curl(const Creds& c, const std::string& url, const std::string& user_suffix = "",
                std::optional<std::string> pass = std::nullopt) {
  // With --socks5-hostname curl hands the host name to the proxy unresolved. The suffix lands
  // between user and colon, where the proxy looks for a tab route such as "~direct". The body
  // comes back on standard output, and --max-time keeps a stuck transfer from holding the test
  // longer than a minute.
  auto run = testing::run_program_status({"curl", "-sS", "--max-time", "60", "--socks5-hostname",
                                          "127.0.0.1:" + std::to_string(c.port), "--proxy-user",
                                          c.user + user_suffix + ":" + pass.value_or(c.pass), "-o", "-", url});
  return run ? *run : ProgramRun{};
}

std::string expected_body(std::size_t n) {
  std::string s(n, '\0');
  // The byte depends on its position, so a lost, repeated or swapped piece can be told from a
  // whole body even when the length is right.
  for (std::size_t i = 0; i < n; ++i) s[i] = testing::http_body_byte(i);
  return s;
}

struct Totals {
  uint64_t up = 0, down = 0;
};
// The counters run on for the life of the node, so tests take them before and after a transfer and
// compare the difference.
Totals totals(LinkNode& node, std::size_t index) { return {node.stats->up[index].load(), node.stats->down[index].load()}; }

// One curl download of the server's `size` bytes through the proxy: whole, and counted
// exactly on the direct route once only `open_left` tunnels and connections remain.
void expect_download_whole_and_counted(LinkNode& node, const Creds& c, const HttpTestServer& server,
                                       std::size_t size, std::size_t open_left = 0) {
  const Totals before = totals(node, kNetInternet);
  ProgramRun page = curl(c, server.url("/page"));
  ASSERT_EQ(page.status, 0);
  EXPECT_EQ(page.out.size(), size);
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of body; the size
  // check above already gives the readable part of the failure.
  EXPECT_TRUE(page.out == expected_body(size));
  ASSERT_TRUE(eventually([&] { return proxy_open_tunnels(node) == open_left && proxy_open_connections(node) == open_left; }));
  const Totals after = totals(node, kNetInternet);
  // The node's side is a difference while the server's is its total, so the server passed in must
  // not have carried other traffic. Idle tunnels to it do no harm as long as they have sent
  // nothing.
  EXPECT_EQ(after.up - before.up, server.bytes_in());
  EXPECT_EQ(after.down - before.down, server.bytes_out());
}

// A feature that serves the bridge host itself, so that the hand-over can be seen.
class BridgeDouble final : public Feature {
 public:
  std::string_view name() const override { return "bridge_double"; }
  Status attach(FeatureSetup& setup) const override {
    setup.on_build([](const Link& node) {
      // The published ProxyApi is dereferenced without a check, so this feature can be used only
      // in a set that also contains the proxy feature.
      node->published<ProxyApi>()->add(
          "tarni", [](const Link&, asio::ip::tcp::socket s, std::string host, uint16_t port) -> asio::awaitable<Status> {
            // The host is echoed exactly as it was handed over, which lets the test see whether
            // the proxy altered it. The socket belongs to the coroutine and closes when it
            // returns, so the browser gets the text and then the end of the stream.
            const std::string text = "served " + host + ":" + std::to_string(port);
            asio::error_code ec;
            co_await asio::async_write(s, asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
            co_return Status{};
          });
    });
    return {};
  }
};

class ProxyTest : public ::testing::Test {
 protected:
  void start(TestDevice& dev, LinkStartOptions options = TestDevice::loopback_options()) {
    ASSERT_OK(testing::start_device(dev, rt_.runtime(), std::move(options)));
    ASSERT_TRUE(eventually([&] { return creds_of(dev).port != 0; }));
  }
  void stealth_on(TestDevice& dev) {
    {
      // The inner scope releases sec_mu before stealth_changed is called, so that call runs
      // without this lock and finds the flag already set.
      std::lock_guard lock(dev.node->sec_mu);
      dev.node->sec.stealth = Stealth{.since = 1};
    }
    stealth_changed(dev.node, true);
  }

  // Outlives the devices that run on it: those in a test body are destroyed before the fixture,
  // and those of a derived fixture before this base member.
  testing::LinkTestRuntime rt_;
};

TEST_F(ProxyTest, HandshakeAnswersByteForByte) {
  LinkStartOptions options = TestDevice::loopback_options();
  options.features = {proxy_feature(), std::make_shared<BridgeDouble>()};
  TestDevice dev;
  start(dev, options);
  const Creds c = creds_of(dev);
  ASSERT_EQ(c.user.size(), 16u);
  ASSERT_EQ(c.pass.size(), 32u);
  HttpTestServer server({.body_bytes = 5});

  {  // only "no authentication" offered, or nothing at all: refused, then closed
    for (const Bytes& greeting : {Bytes{5, 1, 0}, Bytes{5, 0}}) {
      RawClient r(c.port);
      r.send(greeting);
      EXPECT_EQ(r.read(2), (Bytes{5, 0xFF}));
      EXPECT_TRUE(r.closed());
    }
  }
  {  // not SOCKS5: nothing written
    RawClient r(c.port);
    // A first byte of 4 is the version of SOCKS4. The client could not understand a SOCKS5
    // refusal, so a plain close is expected.
    r.send(Bytes{4, 1, 0});
    EXPECT_TRUE(r.closed());
  }
  {  // the right user with a wrong or differently cased password
    std::string upper = c.pass;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    for (const std::string& pass : {std::string(32, '0'), upper}) {
      RawClient r(c.port);
      EXPECT_EQ(r.login(c.user, pass), (Bytes{5, 2, 1, 1}));
      EXPECT_TRUE(r.closed());
    }
  }
  {  // BIND after its address and port: command not supported
    RawClient r(c.port);
    EXPECT_EQ(r.login(c.user, c.pass), (Bytes{5, 2, 1, 0}));
    r.connect_name("example.org", 80, 2);
    EXPECT_EQ(r.read(10), reply(7));
    EXPECT_TRUE(r.closed());
  }
  {  // address type 2: no reply at all
    RawClient r(c.port);
    r.login(c.user, c.pass);
    // SOCKS5 defines address types 1, 3 and 4. The length of an address of type 2 is unknown, so
    // the bytes after it cannot be split into address and port.
    r.send(Bytes{5, 1, 0, 2, 1, 2, 3, 4, 0, 80});
    EXPECT_TRUE(r.closed());
  }
  {  // the Registrar host not on port 80
    RawClient r(c.port);
    r.login(c.user, c.pass);
    r.connect_name("registrar.dht", 443);
    EXPECT_EQ(r.read(10), reply(2));
  }
  {  // a zone site: zones are not carried by this build
    RawClient r(c.port);
    r.login(c.user, c.pass);
    r.connect_name("home.dht", 80);
    EXPECT_EQ(r.read(10), reply(5));
  }
  {  // the bridge host and any name under it go to the bridge service, on any port
    RawClient r(c.port);
    r.login(c.user, c.pass);
    r.connect_name("Docs.TARNI.dht.", 443);
    EXPECT_EQ(r.read(10), reply(0));
    const std::string served = "served Docs.TARNI.dht.:443";
    // Asking for 100 bytes when 26 are expected makes the read run on to the end of the stream, so
    // anything sent after the text would be noticed. The capitals and the final dot must survive:
    // matching ignores them, the hand-over keeps them.
    EXPECT_EQ(r.read(100), Bytes(served.begin(), served.end()));
  }
  {  // a tab route after "~": "direct" goes straight out; this device itself is refused
    RawClient r(c.port);
    EXPECT_EQ(r.login(c.user + "~direct", c.pass), (Bytes{5, 2, 1, 0}));
    r.connect_name("127.0.0.1", server.port());
    EXPECT_EQ(r.read(10), reply(0));
    r.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(eventually([&] { return server.served() == 1; }));
    // A tab route naming this very device would make it its own exit; it is answered with code 2,
    // although the same target was reached by "~direct" just before.
    RawClient self(c.port);
    self.login(c.user + "~" + own_id(*dev.node), c.pass);
    self.connect_name("127.0.0.1", server.port());
    EXPECT_EQ(self.read(10), reply(2));
  }
  // Without stealth mode a bridge host answered 0 and a zone site 5. Now both kinds of name must
  // give 2, which shows that the refusal comes before either service is asked.
  stealth_on(dev);
  for (const char* host : {"tarni.dht", "home.dht"}) {
    RawClient r(c.port);
    r.login(c.user, c.pass);
    r.connect_name(host, 80);
    EXPECT_EQ(r.read(10), reply(2)) << host;
  }
}

TEST_F(ProxyTest, SilentHandshakesEndAndConnectionsAreBounded) {
  TestDevice dev;
  start(dev);
  proxy_set_limits(*dev.node, ProxyLimits{.handshake = std::chrono::milliseconds(300), .max_connections = 2});
  const Creds c = creds_of(dev);
  {
    RawClient silent(c.port);
    EXPECT_TRUE(silent.closed());
  }
  // The connection limit counts what is still open, so the first client has to be gone before the
  // places are filled anew.
  ASSERT_TRUE(eventually([&] { return proxy_open_connections(*dev.node) == 0; }));
  // The long handshake time keeps the two silent clients below in their places; with 300 ms they
  // would be dropped while the third one is being tried.
  proxy_set_limits(*dev.node, ProxyLimits{.handshake = std::chrono::seconds(60), .max_connections = 2});
  auto a = std::make_unique<RawClient>(c.port);
  RawClient b(c.port);
  ASSERT_TRUE(eventually([&] { return proxy_open_connections(*dev.node) == 2; }));
  {
    RawClient third(c.port);
    EXPECT_TRUE(third.closed());
  }
  // Gives up one of the two places. The fourth client must then get a full login, not merely a TCP
  // connect, which the third one could have had as well.
  a.reset();
  ASSERT_TRUE(eventually([&] { return proxy_open_connections(*dev.node) == 1; }));
  RawClient fourth(c.port);
  EXPECT_EQ(fourth.login(c.user, c.pass), (Bytes{5, 2, 1, 0}));
}

TEST_F(ProxyTest, CurlGetsThePageWholeWithExactTotalsAndAWrongPasswordNothing) {
  TestDevice dev;
  start(dev);
  const Creds c = creds_of(dev);
  // The 17 bytes past 3 MiB leave a last piece that fills no power-of-two buffer, so a lost tail
  // would show.
  const std::size_t size = 3 * 1024 * 1024 + 17;
  HttpTestServer server({.body_bytes = size});

  ProgramRun wrong = curl(c, server.url(), "", std::string(32, 'f'));
  EXPECT_NE(wrong.status, 0);
  // Zero served requests show that refused credentials end the attempt before the target is asked
  // for anything.
  EXPECT_EQ(server.served(), 0);

  expect_download_whole_and_counted(*dev.node, c, server, size);
}

TEST_F(ProxyTest, DirectDownloadsOfAnySizeArriveWholeAndCountedExactly) {
  TestDevice dev;
  start(dev);
  const Creds c = creds_of(dev);
  // One byte, and 9 MiB that fill the relay's pipe many times over.
  for (const std::size_t size : {std::size_t{1}, std::size_t{9 * 1024 * 1024 + 3}}) {
    SCOPED_TRACE(size);
    HttpTestServer server({.body_bytes = size});
    expect_download_whole_and_counted(*dev.node, c, server, size);
  }
  // Each tunnel below the cap holds a relay thread; the one past it runs on the executor
  // and must carry the same bytes. The idle tunnels end when their browsers go.
  const std::size_t size = 9 * 1024 * 1024 + 3;
  HttpTestServer server({.body_bytes = size});
  std::vector<std::unique_ptr<RawClient>> idle;
  // These tunnels are opened to the end and then left without a request. They take up the relay
  // threads yet add nothing to the totals that the download is measured by.
  for (int i = 0; i < kMaxRelayThreads; ++i) {
    auto r = std::make_unique<RawClient>(c.port);
    ASSERT_EQ(r->login(c.user, c.pass), (Bytes{5, 2, 1, 0}));
    r->connect_name("127.0.0.1", server.port());
    ASSERT_EQ(r->read(10), reply(0));
    idle.push_back(std::move(r));
  }
  // The download must start only when all the idle tunnels are counted; earlier it could still get
  // a relay thread and the path past the cap would go untested.
  ASSERT_TRUE(eventually([&] { return proxy_open_tunnels(*dev.node) == std::size_t(kMaxRelayThreads); }));
  expect_download_whole_and_counted(*dev.node, c, server, size, kMaxRelayThreads);
  idle.clear();
  EXPECT_TRUE(eventually([&] { return proxy_open_tunnels(*dev.node) == 0 && proxy_open_connections(*dev.node) == 0; }));
}

TEST_F(ProxyTest, RouteChangeCutsARunningDownload) {
  TestDevice dev;
  start(dev);
  const Creds c = creds_of(dev);
  HttpTestServer server({.endless = true});
  auto download = std::async(std::launch::async, [&] { return curl(c, server.url()); });
  // Waiting for both ends makes sure the tunnel is already copying. A route change during the
  // opening leaves a tunnel alive, as a later test shows.
  ASSERT_TRUE(eventually([&] { return server.active() == 1 && proxy_open_tunnels(*dev.node) == 1; }));
  // The empty route means straight out, which a fresh device already uses. Setting it again is
  // still a change that cuts running tunnels.
  ASSERT_OK(set_browser_route(dev.node, ""));
  ASSERT_EQ(download.wait_for(testing::scaled(std::chrono::seconds(30))), std::future_status::ready);
  EXPECT_NE(download.get().status, 0);
  EXPECT_TRUE(eventually([&] { return proxy_open_tunnels(*dev.node) == 0; }));
}

// The far end of a zone site on another node: takes one stream and records how it ended,
// "finished" or the reading error.
struct SiteEnd {
  static constexpr std::string_view kAlpn = "korvel-test/site";
  // Shared by the coroutine that reads the stream and the test that polls the record, so both
  // fields are touched under mu. The shared pointer keeps it alive for whichever side finishes
  // last.
  struct Seen {
    std::mutex mu;
    std::size_t bytes = 0;
    std::string end;
  };
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();

  class Handler final : public p2p::ProtocolHandler {
   public:
    explicit Handler(std::shared_ptr<Seen> seen) : seen_(std::move(seen)) {}
    std::string debug_name() const override { return "SiteEnd"; }
    asio::awaitable<void> accept(p2p::Connection conn) override {
      auto bi = co_await conn.accept_bi();
      if (!bi) co_return;
      std::vector<uint8_t> buf(4096);
      for (;;) {
        auto n = co_await bi->second.read_some(buf);
        // Taken after the read has resumed and released at the end of each round, so the lock is
        // never held across a suspension.
        std::lock_guard lock(seen_->mu);
        if (!n) {
          seen_->end = n.error().long_text();
          co_return;
        }
        // A read of zero bytes is the sender's orderly finish. That is the ending a site would
        // take for a complete upload, so it is recorded apart from an error.
        if (*n == 0) {
          seen_->end = "finished";
          co_return;
        }
        seen_->bytes += *n;
      }
    }

   private:
    std::shared_ptr<Seen> seen_;
  };
  class Serve final : public Feature {
   public:
    explicit Serve(std::shared_ptr<Seen> seen) : seen_(std::move(seen)) {}
    std::string_view name() const override { return "site_end"; }
    Status attach(FeatureSetup& setup) const override {
      auto seen = seen_;
      setup.add_protocol(FeatureProtocol{std::string(kAlpn), false, [seen](const Link&) {
                                           return std::make_shared<Handler>(seen);
                                         }});
      return {};
    }

   private:
    std::shared_ptr<Seen> seen_;
  };
  std::size_t bytes() const {
    std::lock_guard lock(seen->mu);
    return seen->bytes;
  }
  std::string end() const {
    std::lock_guard lock(seen->mu);
    return seen->end;
  }
};

// Every ".dht" name is a site on `far`, reached on SiteEnd's protocol.
class ZoneToSiteEnd final : public ProxyZoneApi {
 public:
  explicit ZoneToSiteEnd(p2p::NodeAddr far) : far_(std::move(far)) {}
  asio::awaitable<bool> site_here(std::shared_ptr<LinkNode>, std::string) const override { co_return false; }
  bool local_site_known(LinkNode&, std::string_view) const override { return false; }
  // Host and port are ignored: each call opens a connection to the far node and one stream on it.
  // A failed connect is returned as the error of the resolve.
  asio::awaitable<Result<p2p::BiStream>> resolve(std::shared_ptr<LinkNode> node, std::string, uint16_t) const override {
    p2p::Endpoint endpoint = node->endpoint;
    auto conn = co_await endpoint.connect(far_, std::string(SiteEnd::kAlpn));
    if (!conn) co_return std::unexpected(std::move(conn).error());
    co_return co_await conn->open_bi();
  }

 private:
  p2p::NodeAddr far_;
};

// A route change cuts a zone site's tunnel by resetting its stream: the site never takes a
// cut upload for a complete one.
TEST_F(ProxyTest, RouteChangeResetsAZoneSitesStream) {
  SiteEnd site_end;
  LinkStartOptions site_options = TestDevice::loopback_options();
  site_options.features.push_back(std::make_shared<SiteEnd::Serve>(site_end.seen));
  TestDevice site;
  start(site, site_options);
  TestDevice dev;
  // The far node's address exists only once that device has started, so the site has to come up
  // before the device that is told where to find it.
  start(dev, testing::with_stand_in<ProxyZoneApi>(std::make_shared<ZoneToSiteEnd>(site.node->endpoint.node_addr())));
  const Creds c = creds_of(dev);

  RawClient r(c.port);
  ASSERT_EQ(r.login(c.user, c.pass), (Bytes{5, 2, 1, 0}));
  r.connect_name("blog.shop.dht", 80);
  ASSERT_EQ(r.read(10), reply(0));
  r.send("POST /upload HTTP/1.1\r\n");
  // The line "POST /upload HTTP/1.1" with its line break is 23 bytes. Seeing all of them at the
  // site proves the tunnel is copying, and the request is still unfinished when the route changes.
  ASSERT_TRUE(eventually([&] { return site_end.bytes() == 23 && proxy_open_tunnels(*dev.node) == 1; }));
  ASSERT_OK(set_browser_route(dev.node, ""));
  ASSERT_TRUE(eventually([&] { return !site_end.end().empty(); }));
  EXPECT_EQ(site_end.end(), "поток сброшен узлом (код 0)");
  EXPECT_TRUE(r.closed());
}

// Every ".dht" name is a site whose device has gone.
class ZoneOfAGoneDevice final : public ProxyZoneApi {
 public:
  asio::awaitable<bool> site_here(std::shared_ptr<LinkNode>, std::string) const override { co_return false; }
  bool local_site_known(LinkNode&, std::string_view) const override { return false; }
  asio::awaitable<Result<p2p::BiStream>> resolve(std::shared_ptr<LinkNode>, std::string, uint16_t) const override {
    // The browser is to see this failure as reply 5, while the text itself is expected in the log.
    co_return fail(ErrorKind::kClosed, "устройство сайта закрыло соединение");
  }
};

bool diag_has(std::string_view text) {
  const auto lines = diag_lines();
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// Of the failures of a connection only the browser's end of stream in the middle of a
// read goes unlogged: a reset is logged, and so is a tunnel's failure of any kind.
TEST_F(ProxyTest, OnlyTheBrowsersEndOfStreamGoesUnlogged) {
  TestDevice dev;
  start(dev, testing::with_stand_in<ProxyZoneApi>(std::make_shared<ZoneOfAGoneDevice>()));
  const Creds c = creds_of(dev);
  // Empties the log so that the count at the end covers this test's connections alone.
  diag_clear();
  {
    RawClient ended(c.port);
    // One byte of a greeting followed by a normal close leaves the proxy in the middle of a read
    // when the stream ends.
    ended.send(Bytes{5});
  }
  ASSERT_TRUE(eventually([&] { return proxy_open_connections(*dev.node) == 0; }));
  {
    RawClient reset(c.port);
    ASSERT_EQ(reset.login(c.user, c.pass), (Bytes{5, 2, 1, 0}));
    reset.abort();
  }
  ASSERT_TRUE(eventually([&] { return diag_has("link: прокси: "); }));
  EXPECT_FALSE(diag_has("браузер закрыл соединение"));
  {
    RawClient r(c.port);
    r.login(c.user, c.pass);
    r.connect_name("blog.shop.dht", 80);
    EXPECT_EQ(r.read(10), reply(5));
  }
  EXPECT_TRUE(eventually([&] { return diag_has("link: прокси: устройство сайта закрыло соединение"); }));
  const auto lines = diag_lines();
  // Three connections failed but two lines are expected: one for the reset and one for the tunnel.
  // A third would mean that the browser's plain end of stream had been logged.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find("link: прокси: ") != std::string::npos; }), 2)
      << ::testing::PrintToString(lines);
}

// Commands as the window sends them to one device; what they answer at once.
class CommandDriver {
 public:
  CommandDriver(TestDevice& dev, Runtime& rt) {
    state_.data_dir = dev.dir.path() / "core";
    state_.output = make_sink([answers = answers_](std::string text) { answers->add(std::move(text)); });
    state_.link_slot = std::make_shared<LinkSlot>();
    state_.link_slot->set(dev.node);
    state_.name_cell = dev.name;
    state_.tasks = rt.executor();
    state_.commands = testing::host_command_index();
  }
  ~CommandDriver() { state_.link_slot.reset(); }
  std::vector<Json> operator()(const Json& command) {
    // Cleared before each dispatch, so the returned list holds what this command answered. Results
    // that come later arrive as events of the device and have to be polled there.
    answers_->clear();
    service_dispatch(state_, command.dump());
    std::vector<Json> out;
    for (const auto& t : answers_->texts()) out.push_back(Json::parse(t));
    return out;
  }
  ServiceState& state() { return state_; }

 private:
  std::shared_ptr<testing::EventLog> answers_ = std::make_shared<testing::EventLog>();
  ServiceState state_;
};

TEST_F(ProxyTest, RouteRowsAnswerByEvents) {
  TestDevice dev;
  start(dev);
  CommandDriver run(dev, rt_.runtime());
  // As a tab route "direct" means straight out, but this command does not take it so: it answers
  // as for a device without a link. The empty string is what selects the direct route here.
  auto one = run({{"type", "route_set"}, {"via", "direct"}});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0]["text"], "нет прямой связи с этим устройством");
  dev.events->clear();
  // The state is sent as a "proxy" event of the device, so the direct answer is empty. Clearing
  // the events first is what makes exactly one of them expected.
  EXPECT_TRUE(run({{"type", "proxy_state"}}).empty());
  auto proxy = dev.events->of("proxy");
  ASSERT_EQ(proxy.size(), 1u);
  EXPECT_EQ(proxy[0]["mode"], "direct");
  EXPECT_EQ(proxy[0]["active"], true);
  EXPECT_EQ(proxy[0]["enabled"], false);
  // With nothing chosen yet, whether a device offers itself as exit follows from its being
  // stationary.
  EXPECT_EQ(proxy[0]["exit"], this_device_is_stationary(*dev.node));
  EXPECT_TRUE(run({{"type", "exit_set"}, {"allow", false}}).empty());
  EXPECT_EQ(sec_copy(*dev.node).exit, std::optional<bool>(false));

  // This device's own route through route_for: its failure names this device.
  dev.events->clear();
  EXPECT_TRUE(run({{"type", "route_for"}, {"id", own_id(*dev.node)}, {"via", "direct"}}).empty());
  ASSERT_TRUE(eventually([&] { return !dev.events->of("error").empty(); }));
  EXPECT_EQ(dev.events->of("error")[0]["text"],
            fmt::format("«{}»: маршрут не сменён: нет прямой связи с этим устройством", device_name_of(*dev.node, own_id(*dev.node))));
}

// A laptop whose browser goes out through its desktop, both real nodes on 127.0.0.1.
class ProxyExitTest : public ProxyTest {
 protected:
  void SetUp() override {
    start(laptop_);
    start(desktop_);
    // The tests rely on the desktop being an exit by default, which only a stationary device is.
    ASSERT_TRUE(this_device_is_stationary(*desktop_.node));
    testing::pair_in_memory(laptop_, desktop_, true);
    desk_ = own_id(*desktop_.node);
    // The laptop accepts a device as its route by the record it holds of it, so the tests must not
    // begin until the desktop's record has arrived.
    ASSERT_TRUE(eventually([&] { return testing::learn_own_record(laptop_, desktop_); }));
    // The test's servers listen on the desktop's loopback.
    proxy_set_limits(*desktop_.node, ProxyLimits{.exit_to_own_addresses = true});
  }
  bool desktop_publishes_exit() {
    std::lock_guard lock(desktop_.node->topo_mu);
    return desktop_.node->topo.at(own_id(*desktop_.node)).exit;
  }

  TestDevice laptop_, desktop_;
  std::string desk_;
};

TEST_F(ProxyExitTest, PageArrivesThroughTheDesktopAndIsCountedOnBothSides) {
  ASSERT_OK(set_browser_route(laptop_.node, desk_));
  auto proxy = laptop_.events->of("proxy").back();
  EXPECT_EQ(proxy["mode"], "device");
  EXPECT_EQ(proxy["via"], desk_);
  EXPECT_EQ(proxy["enabled"], true);

  const std::size_t size = 2 * 1024 * 1024 + 5;
  HttpTestServer server({.body_bytes = size});
  const Totals via0 = totals(*laptop_.node, kNetVia), exit0 = totals(*desktop_.node, kNetExit);
  const Totals direct0 = totals(*laptop_.node, kNetInternet);
  ProgramRun page = curl(creds_of(laptop_), server.url());
  ASSERT_EQ(page.status, 0);
  EXPECT_TRUE(page.out == expected_body(size));
  ASSERT_TRUE(eventually([&] { return proxy_open_tunnels(*laptop_.node) == 0 && proxy_open_tunnels(*desktop_.node) == 0; }));
  const Totals via1 = totals(*laptop_.node, kNetVia), exit1 = totals(*desktop_.node, kNetExit);
  // The same bytes are counted on both nodes, as "via" on the laptop and as "exit" on the desktop.
  // Each must equal what the server saw, so whatever the two devices add between themselves stays
  // out of the totals.
  EXPECT_EQ(via1.up - via0.up, server.bytes_in());
  EXPECT_EQ(via1.down - via0.down, server.bytes_out());
  EXPECT_EQ(exit1.up - exit0.up, server.bytes_in());
  EXPECT_EQ(exit1.down - exit0.down, server.bytes_out());
  // Traffic through another device must not be counted as direct as well.
  EXPECT_EQ(totals(*laptop_.node, kNetInternet).down, direct0.down);
  EXPECT_EQ(desktop_.node->stats->exit_relays.load(), 0);
}

// Without the tests' switch the exit keeps its own addresses closed, by name or number.
// The desktop sets the laptop's route; a device that is no own device gets an error that
// names it.
TEST_F(ProxyExitTest, RouteForAnotherDeviceChangesItsRoute) {
  CommandDriver run(desktop_, rt_.runtime());
  const std::string laptop = own_id(*laptop_.node);
  EXPECT_TRUE(run({{"type", "route_for"}, {"id", laptop}, {"via", desk_}}).empty());
  // The command returns with no answer; the effect is seen on the laptop, whose own "proxy" event
  // names the desktop once the request has reached it.
  ASSERT_TRUE(eventually([&] {
    auto proxy = laptop_.events->of("proxy");
    return !proxy.empty() && proxy.back()["via"] == desk_;
  }));
  EXPECT_EQ(laptop_.events->of("proxy").back()["mode"], "device");

  const std::string stranger(64, 'a');
  EXPECT_TRUE(run({{"type", "route_for"}, {"id", stranger}, {"via", ""}}).empty());
  ASSERT_TRUE(eventually([&] { return !desktop_.events->of("error").empty(); }));
  const std::string text = desktop_.events->of("error")[0]["text"];
  // The fixed beginning alone is compared, because the reason that follows it is not this test's
  // concern.
  EXPECT_TRUE(text.starts_with(fmt::format("«{}»: маршрут не сменён: ", device_name_of(*desktop_.node, stranger)))) << text;
}

TEST_F(ProxyExitTest, ExitRefusesItsOwnAddresses) {
  // Takes back the permission for own addresses that the fixture grants to the desktop.
  proxy_set_limits(*desktop_.node, ProxyLimits{});
  HttpTestServer server({.body_bytes = 10});
  // Loopback by number and by name, its IPv4-mapped form, the unspecified address and link-local
  // ones of both families. The server does listen on this host, so its count of zero at the end
  // carries weight.
  for (const char* host : {"127.0.0.1", "localhost", "::1", "::ffff:127.0.0.1", "0.0.0.0", "169.254.1.1", "fe80::1"}) {
    // Asks the desktop directly instead of going through the laptop's proxy, so the refusal and
    // its wording are the exit's own.
    auto answer = rt_.runtime().block_on(own_device_request_within(
        laptop_.node, desk_, Json{{"t", "tcp"}, {"host", host}, {"port", server.port()}}, std::chrono::seconds(30)));
    ASSERT_FALSE(answer.has_value()) << host;
    EXPECT_NE(answer.error().message().find("адреса самого устройства-выхода через него недоступны"), std::string::npos)
        << host << ": " << answer.error().message();
  }
  EXPECT_EQ(server.served(), 0);
}

TEST_F(ProxyExitTest, ForbiddenExitRefusesAndIsNotPublished) {
  ASSERT_OK(set_browser_route(laptop_.node, desk_));
  ASSERT_TRUE(desktop_publishes_exit());
  ASSERT_OK(set_internet_exit(desktop_.node, false));
  EXPECT_TRUE(eventually([&] { return !desktop_publishes_exit(); }));

  HttpTestServer server({.body_bytes = 10});
  ProgramRun page = curl(creds_of(laptop_), server.url());
  EXPECT_NE(page.status, 0);
  // The laptop still has the desktop as its route at this point. Nothing served means the page
  // neither passed the exit nor slipped out by the direct route instead.
  EXPECT_EQ(server.served(), 0);
  auto answer = rt_.runtime().block_on(own_device_request_within(
      laptop_.node, desk_, Json{{"t", "tcp"}, {"host", "127.0.0.1"}, {"port", server.port()}}, std::chrono::seconds(30)));
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().message(), "выход в интернет через это устройство запрещён в его настройках");

  // The laptop that learns the new record no longer accepts the desktop as its exit.
  ASSERT_TRUE(testing::learn_own_record(laptop_, desktop_));
  // The laptop decides from the record it has just learnt, so the refusal comes when the route is
  // set and not at the next page.
  EXPECT_FALSE(set_browser_route(laptop_.node, desk_).has_value());
  ASSERT_OK(set_internet_exit(desktop_.node, true));
  EXPECT_TRUE(eventually([&] { return desktop_publishes_exit(); }));
}

// Stealth mode switched on while a connection's tunnel through the exit device is still
// opening ends that tunnel before it copies a byte; a route change at that moment leaves
// it to copy on the route it chose (only tunnels already copying end).
TEST_F(ProxyExitTest, StealthWhileATunnelOpensEndsItARouteChangeLetsItCopy) {
  struct Case {
    const char* what;
    std::string route;
    std::function<void()> stop;
    bool ends;
  };
  const Case cases[] = {
      {"a route change during a direct connect", "", [&] { ASSERT_OK(set_browser_route(laptop_.node, "")); }, false},
      {"a route change during a connect of the exit device", desk_,
       [&] { ASSERT_OK(set_browser_route(laptop_.node, "")); }, false},
      {"stealth mode during a connect of the exit device", desk_, [&] { stealth_on(laptop_); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_OK(set_browser_route(laptop_.node, c.route));
    HeldListener target;
    {
      RawClient browser(creds_of(laptop_).port);
      ASSERT_EQ(browser.login(creds_of(laptop_).user, creds_of(laptop_).pass), (Bytes{5, 2, 1, 0}));
      browser.connect_name("127.0.0.1", target.port());
      // Both nodes live in this process, so the pending connect appears in the same table whether
      // the laptop or the desktop makes it.
      ASSERT_TRUE(eventually([&] { return target.connect_pending(); }));
      // Must come before release(): the connect is still hanging, so the change is certain to fall
      // into the opening of the tunnel.
      c.stop();
      target.release();
      // Success is reported even in the stealth case, since the connect did complete. The
      // difference comes after it: closed() tolerates no further byte, while the other cases must
      // deliver data.
      EXPECT_EQ(browser.read(10), reply(0));
      if (c.ends) {
        EXPECT_TRUE(browser.closed());
      } else {
        EXPECT_EQ(browser.read(100'000), Bytes(100'000, 'x'));
        EXPECT_EQ(proxy_open_tunnels(*laptop_.node), 1u);
      }
    }
    // The browser's socket went with the block above, which makes the target's send fail and its
    // thread finish. Without that the target's destructor would wait in its join.
    EXPECT_TRUE(eventually([&] { return target.ended(); }));
    EXPECT_TRUE(target.accepted());
    EXPECT_TRUE(eventually([&] { return proxy_open_tunnels(*laptop_.node) == 0 && proxy_open_tunnels(*desktop_.node) == 0; }));
    EXPECT_TRUE(eventually([&] { return desktop_.node->stats->exit_relays.load() == 0; }));
  }
}

TEST_F(ProxyExitTest, StealthEndsTheExitTunnelAndSendsEverythingDirect) {
  ASSERT_OK(set_browser_route(laptop_.node, desk_));
  HttpTestServer endless({.endless = true});
  auto download = std::async(std::launch::async, [&] { return curl(creds_of(laptop_), endless.url()); });
  ASSERT_TRUE(eventually([&] { return endless.active() == 1 && proxy_open_tunnels(*laptop_.node) == 1; }));
  stealth_on(laptop_);
  ASSERT_EQ(download.wait_for(testing::scaled(std::chrono::seconds(30))), std::future_status::ready);
  EXPECT_NE(download.get().status, 0);
  // The route through the desktop was not taken back; stealth mode overrides it, and the device
  // reports "direct".
  EXPECT_EQ(laptop_.events->of("proxy").back()["mode"], "direct");

  HttpTestServer server({.body_bytes = 100'000});
  // Taken after the cut download, whose bytes are already in the "via" total. From here on that
  // total must stand still while the direct one grows by what the server sent.
  const Totals via0 = totals(*laptop_.node, kNetVia), direct0 = totals(*laptop_.node, kNetInternet);
  ProgramRun page = curl(creds_of(laptop_), server.url());
  ASSERT_EQ(page.status, 0);
  EXPECT_TRUE(page.out == expected_body(100'000));
  ASSERT_TRUE(eventually([&] { return proxy_open_tunnels(*laptop_.node) == 0; }));
  EXPECT_EQ(totals(*laptop_.node, kNetInternet).down - direct0.down, server.bytes_out());
  EXPECT_EQ(totals(*laptop_.node, kNetVia).down, via0.down);
}

}  // namespace
}  // namespace korvel
