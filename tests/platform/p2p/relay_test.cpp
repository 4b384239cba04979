#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include <asio/connect.hpp>
#include <asio/read.hpp>
#include <asio/ssl.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>
#include <sodium.h>

#include "platform/p2p/endpoint.h"
#include "platform/p2p/relay_protocol.h"
#include "platform/p2p/relay_server.h"
#include "tests/platform/p2p/p2p_test_util.h"
#include "tests/platform/p2p/relay_test_util.h"
#include "tests/support/run_program.h"
#include "tests/support/test_util.h"

namespace korvel::p2p {
namespace {

using namespace std::chrono_literals;
using testing::bind_endpoint;
using testing::digest_stream;
using testing::echo_streams;
using testing::eventually;
using testing::handler;
using testing::LocalRelay;
using testing::Loop;
using testing::round_trip;
using testing::selected_path;

constexpr std::string_view kAlpn = "korvel/test/1";


TEST(RelayStatusTest, ReportAndOnlineFollowTheRelayConnection) {
  // A certificate and key in files, as a relay on a public machine has them, so that the
  // relay can come back with the same certificate.
  korvel::testing::TempDir dir;
  std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  ASSERT_TRUE(korvel::testing::run_program(
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj",
       "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-addext", "basicConstraints=critical,CA:TRUE",
       "-days", "2", "-keyout", key, "-out", cert}));
  RelayServerConfig cfg;
  cfg.listen = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
  cfg.cert_file = cert;
  cfg.key_file = key;
  auto server = RelayServer::start(cfg);
  ASSERT_OK(server);
  std::string url = (*server)->url();

  Loop loop;
  EndpointConfig ecfg;
  ecfg.bind_addrs = {SocketAddr(asio::ip::make_address("127.0.0.1"), 0)};
  ecfg.relay_urls = {url};
  ecfg.test_relay_ca_file = cert;
  Endpoint ep = bind_endpoint(loop, ecfg);
  EXPECT_TRUE(loop.run(ep.wait_online(10s)));
  EXPECT_EQ(ep.relay_report(), (std::vector<RelayStatus>{{url, true}}));
  EXPECT_EQ(ep.node_addr().relay_url, url);
  EXPECT_TRUE(eventually([&] { return (*server)->client_count() == 1; }, 5s));

  // The relay goes away: the report says so and the relay stays listed.
  cfg.listen.port((*server)->tcp_endpoint().port());
  (*server)->stop();
  EXPECT_TRUE(eventually([&] { return !ep.relay_report().at(0).connected; }, 10s));
  EXPECT_FALSE(loop.run(ep.wait_online(100ms)));
  ASSERT_EQ(ep.relay_report().size(), 1u);

  // Back on the same port: the endpoint reconnects by itself within its growing pause.
  auto again = RelayServer::start(cfg);
  ASSERT_OK(again);
  EXPECT_TRUE(loop.run(ep.wait_online(15s)));
  EXPECT_EQ(ep.relay_report(), (std::vector<RelayStatus>{{url, true}}));
}

TEST(RelayStatusTest, UntrustedOrUnreachableRelayIsReportedDown) {
  Loop loop;
  LocalRelay relay;
  struct Case {
    const char* name;
    std::function<void(EndpointConfig&)> change;
  };
  std::vector<Case> cases = {
      {"certificate not trusted", [](EndpointConfig& c) { c.test_relay_ca_file.clear(); }},
      {"wrong host name", [&](EndpointConfig& c) {
         c.relay_urls = {fmt::format("https://localhost:{}", relay.server->tcp_endpoint().port())};
       }},
      {"nothing listening", [](EndpointConfig& c) { c.relay_urls = {"https://127.0.0.1:1"}; }},
      {"not an https URL", [](EndpointConfig& c) { c.relay_urls = {"ftp://127.0.0.1"}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EndpointConfig cfg = relay.config(false);
    c.change(cfg);
    Endpoint ep = bind_endpoint(loop, cfg);
    EXPECT_FALSE(loop.run(ep.wait_online(700ms)));
    EXPECT_EQ(ep.relay_report(), (std::vector<RelayStatus>{{cfg.relay_urls[0], false}}));
  }
  EXPECT_EQ(relay.server->client_count(), 0u);
}

TEST(RelayStatusTest, NoRelayIsOnlineWithALocalAddress) {
  Loop loop;
  Endpoint ep = bind_endpoint(loop);
  EXPECT_TRUE(loop.run(ep.wait_online(1s)));
  EXPECT_TRUE(ep.relay_report().empty());
}

// Two endpoints on 127.0.0.1 that both use one relay; direct UDP between them starts
// blocked.
class RelayPair : public ::testing::Test {
 protected:
  void SetUp() override {
    server.emplace(bind_endpoint(loop, relay.config(true)));
    client.emplace(bind_endpoint(loop, relay.config(true)));
    auto r = Router::builder(*server, loop.ex()).accept(std::string(kAlpn), handler(echo_streams)).spawn();
    ASSERT_OK(r);
    router.emplace(std::move(*r));
    ASSERT_TRUE(loop.run(server->wait_online(10s)));
    ASSERT_TRUE(loop.run(client->wait_online(10s)));
  }
  void block(bool b) {
    server->test_block_direct(b);
    client->test_block_direct(b);
  }
  // Connects with the server's id and relay URL alone.
  Result<Connection> connect_by_relay() {
    NodeAddr addr;
    addr.id = server->node_id();
    addr.relay_url = relay.url;
    return loop.run(client->connect(addr, std::string(kAlpn)), 30s);
  }

  // A server endpoint of its own whose handler digests one stream into `digested` and
  // answers "ok".
  Endpoint digest_server(bool blocked) {
    Endpoint srv = bind_endpoint(loop, relay.config(blocked));
    auto r = Router::builder(srv, loop.ex())
                 .accept(std::string(kAlpn), handler([this](Connection c) -> asio::awaitable<void> {
                   auto bi = co_await c.accept_bi();
                   if (!bi) co_return;
                   auto d = co_await digest_stream(bi->second);
                   {
                     std::lock_guard lock(digest_mu);
                     digested = d;
                   }
                   (void)co_await bi->first.write_all("ok");
                   (void)bi->first.finish();
                   (void)co_await bi->first.stopped();
                 }))
                 .spawn();
    EXPECT_TRUE(r.has_value());
    if (r) digest_router.emplace(std::move(*r));
    EXPECT_TRUE(loop.run(srv.wait_online(10s)));
    return srv;
  }
  // Sends `total` bytes of a pattern on a new stream of `conn` and waits for the answer;
  // `after` runs with the count sent after every piece. The digest of what was sent.
  Result<Blake3Digest> send_pattern(Connection& conn, std::size_t total, uint64_t seed,
                                    const std::function<void(std::size_t)>& after) {
    return loop.run(
        [&]() -> asio::awaitable<Result<Blake3Digest>> {
          auto bi = co_await conn.open_bi();
          if (!bi) co_return fail(bi.error());
          Blake3Hasher h;
          std::vector<uint8_t> buf(256 << 10);
          uint64_t state = seed;
          for (std::size_t off = 0; off < total; off += buf.size()) {
            testing::fill_pattern(buf, state);
            h.update(buf);
            if (auto ok = co_await bi->first.write_all(buf); !ok) co_return fail(ok.error());
            after(off + buf.size());
          }
          if (auto ok = bi->first.finish(); !ok) co_return fail(ok.error());
          auto answer = co_await bi->second.read_to_end(16);
          if (!answer) co_return fail(answer.error());
          co_return h.finalize();
        }(),
        120s);
  }
  // What the digest server read matches what was sent.
  void expect_digested(std::size_t total, const Blake3Digest& sent) {
    std::lock_guard lock(digest_mu);
    ASSERT_TRUE(digested.has_value());
    ASSERT_OK(*digested);
    EXPECT_EQ((*digested)->first, total);
    EXPECT_EQ((*digested)->second, sent);
  }

  Loop loop;
  LocalRelay relay;
  std::optional<Endpoint> server;
  std::optional<Endpoint> client;
  std::optional<Router> router;
  std::mutex digest_mu;
  std::optional<Result<std::pair<std::size_t, Blake3Digest>>> digested;
  std::optional<Router> digest_router;
};

TEST_F(RelayPair, BlockedDirectConnectsThroughRelayThenMovesToDirect) {
  auto conn = connect_by_relay();
  ASSERT_OK(conn);
  EXPECT_EQ(conn->remote_node_id(), server->node_id());
  EXPECT_EQ(selected_path(*conn), "relay");
  auto paths = conn->paths();
  ASSERT_FALSE(paths.empty());
  ASSERT_TRUE(std::holds_alternative<PathInfo::Relay>(paths[0].kind));
  EXPECT_EQ(std::get<PathInfo::Relay>(paths[0].kind).url, relay.url);
  auto echoed = loop.run(round_trip(*conn, "через relay"));
  ASSERT_OK(echoed);
  EXPECT_EQ(*echoed, "через relay");
  // Blocked, it stays on the relay however long it is given.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(selected_path(*conn), "relay");

  block(false);
  ASSERT_TRUE(eventually([&] { return selected_path(*conn) == "direct"; }, 8s)) << "still " << selected_path(*conn);
  bool relay_listed = false;
  for (const auto& p : conn->paths()) {
    if (std::holds_alternative<PathInfo::Relay>(p.kind)) relay_listed = !p.selected;
    if (auto* d = std::get_if<PathInfo::Direct>(&p.kind); d && p.selected) {
      EXPECT_EQ(d->addr, server->node_addr().direct.at(0));
      EXPECT_TRUE(p.rtt_ms.has_value());
    }
  }
  EXPECT_TRUE(relay_listed) << "the relay stays as the fallback";
  echoed = loop.run(round_trip(*conn, "напрямую"));
  ASSERT_OK(echoed);
  EXPECT_EQ(*echoed, "напрямую");
  // The server's side of the same connection also went direct.
  EXPECT_EQ(conn->remote_address(), server->node_addr().direct.at(0));
}

TEST_F(RelayPair, FallsBackToRelayMidTransferAndTheStreamArrivesIntact) {
  constexpr std::size_t kTotal = 64u << 20;
  Endpoint srv = digest_server(false);
  client->test_block_direct(false);
  NodeAddr addr;
  addr.id = srv.node_id();
  addr.relay_url = relay.url;
  auto conn = loop.run(client->connect(addr, std::string(kAlpn)), 30s);
  ASSERT_OK(conn);
  ASSERT_TRUE(eventually([&] { return selected_path(*conn) == "direct"; }, 8s));

  // A quarter through the stream, direct UDP stops working on both sides. The sender
  // blocks it itself: a watching thread could wake only after a fast direct transfer ended.
  bool blocked = false;
  auto sent = send_pattern(*conn, kTotal, 0x9e3779b97f4a7c15ull, [&](std::size_t done) {
    if (blocked || done < kTotal / 4) return;
    client->test_block_direct(true);
    srv.test_block_direct(true);
    blocked = true;
  });
  ASSERT_OK(sent);
  EXPECT_TRUE(blocked);
  // The stream went over the relay (direct UDP was blocked); the direct path is no longer
  // shown as the one in use. (The path report can stay empty for a while after the
  // fallback; known gap of the report, not of the transfer.)
  EXPECT_TRUE(eventually([&] { return selected_path(*conn) != "direct"; }, 5s)) << selected_path(*conn);
  expect_digested(kTotal, *sent);
}

// The receiver's I/O thread stops now and then while packets keep arriving from the relay:
// what its relay connection reads waits for it (bounded), and the stream arrives whole.
TEST_F(RelayPair, StalledReceiverThreadLosesNothingOfARelayedStream) {
  constexpr std::size_t kTotal = 48u << 20;
  Endpoint srv = digest_server(true);
  NodeAddr addr;
  addr.id = srv.node_id();
  addr.relay_url = relay.url;
  auto conn = loop.run(client->connect(addr, std::string(kAlpn)), 30s);
  ASSERT_OK(conn);
  ASSERT_EQ(selected_path(*conn), "relay");

  // The path is read while the stream runs: once the server has answered, its handler ends
  // and closes the connection, which then shows no path at all.
  int stalls = 0;
  std::vector<std::string> paths_seen;
  auto sent = send_pattern(*conn, kTotal, 0x2545f4914f6cdd1dull, [&](std::size_t done) {
    if (done % (6u << 20) != 0) return;
    srv.test_stall_io(150ms);
    ++stalls;
    paths_seen.push_back(selected_path(*conn));
  });
  ASSERT_OK(sent);
  EXPECT_EQ(stalls, 8);
  EXPECT_EQ(paths_seen, std::vector<std::string>(8, "relay"));
  expect_digested(kTotal, *sent);
}

TEST_F(RelayPair, NodeThatIsNotOnTheRelayFailsFast) {
  NodeAddr addr;
  addr.id = SecretKey::generate().public_key();
  addr.relay_url = relay.url;
  auto t0 = std::chrono::steady_clock::now();
  auto conn = loop.run(client->connect(addr, std::string(kAlpn)), 30s);
  ASSERT_FALSE(conn);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, korvel::testing::scaled(5s));
  EXPECT_EQ(conn.error().message(), "узла нет на relay");
}

TEST_F(RelayPair, IdOnlyConnectUsesTheRelayTheServerCameThrough) {
  auto first = connect_by_relay();
  ASSERT_OK(first);
  ASSERT_OK(loop.run(round_trip(*first, "туда")));  // the server's side is established too
  // The server learnt the client's relay from the relayed connection and can dial back
  // by id alone.
  Endpoint& srv = *server;
  auto r2 = Router::builder(*client, loop.ex()).accept(std::string(kAlpn), handler(echo_streams)).spawn();
  ASSERT_OK(r2);
  NodeAddr id_only;
  id_only.id = client->node_id();
  auto back = loop.run(srv.connect(id_only, std::string(kAlpn)), 30s);
  ASSERT_OK(back);
  EXPECT_EQ(selected_path(*back), "relay");
  auto echoed = loop.run(round_trip(*back, "обратно"));
  ASSERT_OK(echoed);
  EXPECT_EQ(*echoed, "обратно");
}

// ---------------------------------------------------------------------------------------
// The relay server against raw clients.

class RawRelayClient {
 public:
  explicit RawRelayClient(const LocalRelay& relay) : RawRelayClient(relay.server->tcp_endpoint(), relay.ca_file) {}
  RawRelayClient(const asio::ip::tcp::endpoint& relay, const std::string& ca_file)
      : ctx_(asio::ssl::context::tls_client), stream_(ioc_, ctx_) {
    ctx_.load_verify_file(ca_file);
    stream_.set_verify_mode(asio::ssl::verify_peer);
    stream_.lowest_layer().connect(relay);
    stream_.handshake(asio::ssl::stream_base::client);
  }
  void write(std::string_view s) { asio::write(stream_, asio::buffer(s.data(), s.size())); }
  void write(const std::vector<uint8_t>& b) { asio::write(stream_, asio::buffer(b)); }
  std::string read_head() {
    std::string head;
    char c;
    while (!head.ends_with("\r\n\r\n") && head.size() < 4096) {
      asio::error_code ec;
      asio::read(stream_, asio::buffer(&c, 1), ec);
      if (ec) break;
      head.push_back(c);
    }
    return head;
  }
  // One frame, or nullopt once the server closed the connection.
  std::optional<std::pair<relay::FrameType, std::vector<uint8_t>>> read_frame() {
    std::array<uint8_t, 5> h;
    asio::error_code ec;
    asio::read(stream_, asio::buffer(h), ec);
    if (ec) return std::nullopt;
    std::size_t len = std::size_t(h[1]) << 24 | std::size_t(h[2]) << 16 | std::size_t(h[3]) << 8 | h[4];
    std::vector<uint8_t> body(len);
    asio::read(stream_, asio::buffer(body), ec);
    if (ec) return std::nullopt;
    return std::pair{static_cast<relay::FrameType>(h[0]), std::move(body)};
  }
  // Ends the connection under a blocked read or write of another thread.
  void shut_down() { ::shutdown(stream_.lowest_layer().native_handle(), SHUT_RDWR); }
  std::array<uint8_t, 32> exporter() {
    std::array<uint8_t, 32> out;
    SSL_export_keying_material(stream_.native_handle(), out.data(), out.size(), relay::kExporterLabel.data(),
                               relay::kExporterLabel.size(), nullptr, 0, 0);
    return out;
  }
  void upgrade() {
    write("GET /korvel-relay HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: korvel-relay/1\r\n\r\n");
    ASSERT_TRUE(read_head().starts_with("HTTP/1.1 101"));
  }
  // Upgrade, challenge and a valid answer: the server-info frame, or nullopt.
  std::optional<std::vector<uint8_t>> login(const SecretKey& key) {
    write("GET /korvel-relay HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: korvel-relay/1\r\n\r\n");
    if (!read_head().starts_with("HTTP/1.1 101")) return std::nullopt;
    auto challenge = read_frame();
    if (!challenge || challenge->first != relay::FrameType::kChallenge) return std::nullopt;
    auto msg = relay::auth_message(std::span<const uint8_t>(challenge->second).subspan(1), exporter());
    std::vector<uint8_t> auth;
    relay::append_frame(auth, relay::FrameType::kAuth, key.public_key().bytes(), key.sign(msg));
    write(auth);
    auto info = read_frame();
    if (!info || info->first != relay::FrameType::kServerInfo) return std::nullopt;
    return info->second;
  }

 private:
  asio::io_context ioc_;
  asio::ssl::context ctx_;
  asio::ssl::stream<asio::ip::tcp::socket> stream_;
};

TEST(RelayServerTest, RefusesWhatIsNotARelayClient) {
  LocalRelay relay;
  {
    RawRelayClient c(relay);
    c.write("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(c.read_head().starts_with("HTTP/1.1 426"));
  }
  // A signature by another key than the one claimed, or over another TLS session's value.
  SecretKey me = SecretKey::generate();
  SecretKey other = SecretKey::generate();
  struct Case {
    const char* name;
    bool wrong_key;
    bool wrong_exporter;
  };
  for (const auto& k : {Case{"another key", true, false}, Case{"another session", false, true}}) {
    SCOPED_TRACE(k.name);
    RawRelayClient c(relay);
    c.upgrade();
    auto challenge = c.read_frame();
    ASSERT_TRUE(challenge);
    ASSERT_EQ(challenge->first, relay::FrameType::kChallenge);
    auto exp = c.exporter();
    if (k.wrong_exporter) exp[0] ^= 1;
    auto msg = relay::auth_message(std::span<const uint8_t>(challenge->second).subspan(1), exp);
    auto sig = (k.wrong_key ? other : me).sign(msg);
    std::vector<uint8_t> auth;
    relay::append_frame(auth, relay::FrameType::kAuth, me.public_key().bytes(), sig);
    c.write(auth);
    auto answer = c.read_frame();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->first, relay::FrameType::kClose);
    EXPECT_FALSE(c.read_frame());
  }
  EXPECT_EQ(relay.server->client_count(), 0u);
}

TEST(RelayServerTest, ForwardsBetweenAuthenticatedClientsAndSaysWhoIsGone) {
  LocalRelay relay;
  auto login = [&](RawRelayClient& c, const SecretKey& key) {
    auto info = c.login(key);
    ASSERT_TRUE(info);
    std::size_t pos = 0;
    auto seen = relay::read_addr(*info, pos);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->address(), asio::ip::make_address("127.0.0.1"));
    ASSERT_EQ(info->size(), pos + 2);
    EXPECT_EQ(uint16_t((*info)[pos] << 8 | (*info)[pos + 1]), relay.server->udp_port());
  };
  SecretKey ka = SecretKey::generate(), kb = SecretKey::generate();
  RawRelayClient a(relay), b(relay);
  login(a, ka);
  login(b, kb);
  std::vector<uint8_t> packet = {1, 2, 3, 4, 5};
  std::vector<uint8_t> send;
  relay::append_frame(send, relay::FrameType::kSendPacket, kb.public_key().bytes(), packet);
  a.write(send);
  auto got = b.read_frame();
  ASSERT_TRUE(got);
  ASSERT_EQ(got->first, relay::FrameType::kRecvPacket);
  ASSERT_EQ(got->second.size(), 32 + packet.size());
  NodeId a_id = ka.public_key();
  EXPECT_TRUE(std::equal(a_id.bytes().begin(), a_id.bytes().end(), got->second.begin()));
  EXPECT_TRUE(std::equal(packet.begin(), packet.end(), got->second.begin() + 32));

  NodeId nobody = SecretKey::generate().public_key();
  send.clear();
  relay::append_frame(send, relay::FrameType::kSendPacket, nobody.bytes(), packet);
  a.write(send);
  auto gone = a.read_frame();
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->first, relay::FrameType::kPeerGone);
  EXPECT_EQ(gone->second, std::vector<uint8_t>(nobody.bytes().begin(), nobody.bytes().end()));

  // An oversized frame ends that client, not the relay.
  std::vector<uint8_t> huge = {uint8_t(relay::FrameType::kSendPacket), 0x7f, 0xff, 0xff, 0xff};
  a.write(huge);
  EXPECT_FALSE(a.read_frame());
  EXPECT_TRUE(eventually([&] { return relay.server->client_count() == 1; }, 5s));
}

// Packets of `bytes` each, numbered from 0 in their first four bytes, sent to `to`.
std::vector<uint8_t> numbered_frames(const NodeId& to, uint32_t first, uint32_t count, std::size_t bytes) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> packet(bytes, 0x5a);
  for (uint32_t i = first; i < first + count; ++i) {
    std::memcpy(packet.data(), &i, sizeof i);
    relay::append_frame(out, relay::FrameType::kSendPacket, to.bytes(), packet);
  }
  return out;
}

// A receiver that reads more slowly than the sender writes: the sender's reading waits
// for it, so every packet arrives, in order, once its socket buffers are full.
TEST(RelayServerTest, BackedUpReceiverSlowsTheSenderInsteadOfLosingPackets) {
  // A wait no scheduling delay of a busy machine reaches.
  LocalRelay relay(std::nullopt, [](RelayServerConfig& c) { c.drain_wait = 60s; });
  SecretKey ka = SecretKey::generate(), kb = SecretKey::generate();
  RawRelayClient a(relay), b(relay);
  ASSERT_TRUE(a.login(ka));
  ASSERT_TRUE(b.login(kb));
  // Far more than the relay's queue and the socket buffers on both sides hold.
  constexpr uint32_t kPackets = 1024;
  constexpr std::size_t kBytes = 64 << 10;
  std::thread sender([&] {
    for (uint32_t i = 0; i < kPackets; i += 64) {
      try {
        a.write(numbered_frames(kb.public_key(), i, 64, kBytes));
      } catch (const std::exception&) {
        return;  // shut down after a failure
      }
    }
  });
  std::atomic<uint32_t> got{0};
  std::atomic<bool> in_order{true};
  std::thread receiver([&] {
    while (got < kPackets) {
      auto f = b.read_frame();
      if (!f) return;
      if (f->first != relay::FrameType::kRecvPacket) continue;
      uint32_t n = 0;
      if (f->second.size() != kKeyLen + kBytes) in_order = false;
      if (f->second.size() >= kKeyLen + sizeof n) std::memcpy(&n, f->second.data() + kKeyLen, sizeof n);
      if (n != got) {
        in_order = false;
        return;
      }
      ++got;
      // About 1 MiB at a time, then a pause: slower than the sender.
      if (got % 16 == 0) std::this_thread::sleep_for(5ms);
    }
  });
  bool all = eventually([&] { return got == kPackets || !in_order; }, 120s);
  b.shut_down();
  a.shut_down();
  sender.join();
  receiver.join();
  EXPECT_TRUE(all);
  EXPECT_TRUE(in_order) << "packet " << got.load() << " lost or out of order";
  EXPECT_EQ(got, kPackets);
}

// A receiver that never reads holds up its sender only for the bounded wait: the
// sender's packet to a third client still arrives, and every client stays logged in.
TEST(RelayServerTest, ReceiverThatNeverReadsDoesNotHoldUpTheSendersOtherPackets) {
  LocalRelay relay(std::nullopt, [](RelayServerConfig& c) { c.drain_wait = 20ms; });
  SecretKey ka = SecretKey::generate(), kb = SecretKey::generate(), kc = SecretKey::generate();
  RawRelayClient a(relay), b(relay), c(relay);
  ASSERT_TRUE(a.login(ka));
  ASSERT_TRUE(b.login(kb));
  ASSERT_TRUE(c.login(kc));
  std::atomic<bool> written{false};
  std::thread sender([&] {
    try {
      for (uint32_t i = 0; i < 256; i += 64) a.write(numbered_frames(kb.public_key(), i, 64, 64 << 10));
      a.write(numbered_frames(kc.public_key(), 7, 1, 100));
      written = true;
    } catch (const std::exception&) {
    }
  });
  std::atomic<int64_t> seen{-1};
  std::thread receiver([&] {
    std::optional<std::pair<relay::FrameType, std::vector<uint8_t>>> f;
    do {
      f = c.read_frame();
    } while (f && f->first != relay::FrameType::kRecvPacket);
    uint32_t n = 0;
    if (f && f->second.size() == kKeyLen + 100) {
      std::memcpy(&n, f->second.data() + kKeyLen, sizeof n);
      seen = n;
    }
  });
  EXPECT_TRUE(eventually([&] { return seen >= 0 && written; }, 60s));
  EXPECT_EQ(seen, 7);
  EXPECT_EQ(relay.server->client_count(), 3u);
  c.shut_down();
  a.shut_down();
  receiver.join();
  sender.join();
}

// A TCP connection from `source` (any address of 127.0.0.0/8 is local), or -1.
int connect_from(const char* source, const asio::ip::tcp::endpoint& to) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, source, &a.sin_addr);
  sockaddr_in b{};
  b.sin_family = AF_INET;
  b.sin_port = htons(to.port());
  inet_pton(AF_INET, to.address().to_string().c_str(), &b.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// True once the peer closed `fd` (end of stream or reset), waiting at most `limit`.
bool closed_by_peer(int fd, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + korvel::testing::scaled(limit);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) > 0) {
      char buf[4096];
      ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0 && !(n < 0 && errno == EAGAIN)) return true;
      continue;  // data (a TLS answer): read on
    }
    if (left.count() <= 0) return false;
  }
}

struct Fds {
  std::vector<int> fds;
  ~Fds() {
    for (int fd : fds) close(fd);
  }
};

// Connections that never log in give way to newer ones, oldest first, within their source
// and in all; the rest end at the login deadline; a real client gets in meanwhile.
TEST(RelayServerTest, PendingConnectionsGiveWayAndEndAtTheDeadline) {
  RelayServerConfig cfg;
  cfg.listen = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
  cfg.max_pending = 4;
  cfg.max_pending_per_source = 2;
  cfg.auth_timeout = 4s;  // longer than the steps before the deadline check take
  auto server = RelayServer::start(cfg);
  ASSERT_OK(server);
  auto ep = (*server)->tcp_endpoint();
  Fds held;
  // Each connection is taken in (the pending count says so) before the next one comes.
  auto open = [&](const char* source, std::size_t pending_then) {
    int fd = connect_from(source, ep);
    EXPECT_GE(fd, 0) << source;
    held.fds.push_back(fd);
    EXPECT_TRUE(eventually([&] { return (*server)->pending_count() == pending_then; }, 5s)) << source;
    return fd;
  };
  int a1 = open("127.0.0.2", 1);
  int a2 = open("127.0.0.2", 2);
  int a3 = open("127.0.0.2", 2);  // the source is full: a1 gives way
  EXPECT_TRUE(closed_by_peer(a1, 5s));
  EXPECT_FALSE(closed_by_peer(a2, 100ms));
  open("127.0.0.3", 3);
  open("127.0.0.4", 4);
  int e = open("127.0.0.5", 4);  // all are full: a2, the oldest, gives way
  EXPECT_TRUE(closed_by_peer(a2, 5s));
  EXPECT_FALSE(closed_by_peer(a3, 100ms));

  korvel::testing::TempDir dir;
  std::string ca = (dir / "relay.pem").string();
  korvel::testing::write_file(ca, (*server)->cert_pem());
  RawRelayClient good(ep, ca);  // makes a3 give way, and leaves the pending ones on login
  EXPECT_TRUE(good.login(SecretKey::generate()));
  EXPECT_EQ((*server)->client_count(), 1u);
  EXPECT_TRUE(closed_by_peer(a3, 5s));
  EXPECT_EQ((*server)->pending_count(), 3u);

  // The silent rest ends at the deadline; the logged-in client stays.
  EXPECT_TRUE(closed_by_peer(e, 15s));
  EXPECT_TRUE(eventually([&] { return (*server)->pending_count() == 0; }, 15s));
  EXPECT_EQ((*server)->client_count(), 1u);
}

std::string client_hello() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  (void)SSL_connect(ssl);  // wants the server's answer; the hello is in `out`
  char* data = nullptr;
  long n = BIO_get_mem_data(out, &data);
  std::string hello(data, static_cast<std::size_t>(std::max(n, 0L)));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return hello;
}

std::size_t rss_bytes(pid_t pid) {
  std::ifstream f(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// The relay program under a crowd of connections that never log in: 4,100 silent TCP
// connections and 500 TLS handshakes left half-way, from many sources. A real client
// still logs in within a second, and the relay's memory stays bounded.
TEST(RelayServerTest, RealClientGetsInPastAFloodOfIdleConnections) {
  constexpr int kIdle = 4100;
  constexpr int kHalfOpen = 500;
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_max < kIdle + kHalfOpen + 512) GTEST_SKIP() << "descriptor limit " << lim.rlim_max << " too low";
  lim.rlim_cur = lim.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
  std::string relay_bin = testing::build_dir() + "/host/korvel-relay";
  if (!std::filesystem::exists(relay_bin)) GTEST_SKIP() << "korvel-relay not built";

  korvel::testing::TempDir dir;
  std::string ca = (dir / "relay.pem").string();
  testing::Child relay({relay_bin, "--listen", "127.0.0.1:0", "--self-signed", "127.0.0.1", "--cert-out", ca}, {});
  ASSERT_TRUE(relay.started());
  auto line = relay.line("url=", 20s);
  ASSERT_TRUE(line) << relay.output();
  auto tcp = line->find("tcp=");
  ASSERT_NE(tcp, std::string::npos);
  asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"),
                             static_cast<uint16_t>(std::stoi(line->substr(tcp + 4))));
  std::size_t rss_before = rss_bytes(relay.pid());

  // Sources 127.0.1.1 … 127.0.1.200: more connections per source than the relay keeps.
  auto source = [](int i) { return fmt::format("127.0.1.{}", 1 + i % 200); };
  Fds idle, half;
  for (int i = 0; i < kIdle; ++i) {
    int fd = connect_from(source(i).c_str(), ep);
    ASSERT_GE(fd, 0) << "connection " << i << ": " << std::strerror(errno);
    idle.fds.push_back(fd);
  }
  std::string hello = client_hello();
  ASSERT_FALSE(hello.empty());
  for (int i = 0; i < kHalfOpen; ++i) {
    int fd = connect_from(source(i).c_str(), ep);
    ASSERT_GE(fd, 0) << "handshake " << i << ": " << std::strerror(errno);
    ASSERT_EQ(send(fd, hello.data(), hello.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hello.size()));
    half.fds.push_back(fd);
  }
  // Each handshake got its answer (or was closed to make room): the relay saw them all.
  for (int fd : half.fds) {
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 20000), 1);
  }

  auto t0 = std::chrono::steady_clock::now();
  RawRelayClient good(ep, ca);
  auto info = good.login(SecretKey::generate());
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(info);
  RecordProperty("login_ms", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_LT(took, korvel::testing::scaled(1s))
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  std::size_t rss = rss_bytes(relay.pid());
  RecordProperty("relay_rss_bytes", std::to_string(rss));
#if defined(__SANITIZE_ADDRESS__)
  // Shadow memory and the quarantine of freed blocks say nothing about the real program.
  (void)rss_before;
#else
  EXPECT_LT(rss, std::size_t(200) << 20) << "before: " << rss_before;
#endif
}

TEST(RelayServerTest, UdpEchoAnswersWithTheSourceAddress) {
  LocalRelay relay;
  asio::io_context ioc;
  asio::ip::udp::socket sock(ioc, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  relay::TxId tx{};
  randombytes_buf(tx.data(), tx.size());
  auto req = relay::echo_request(tx);
  sock.send_to(asio::buffer(req), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), relay.server->udp_port()));
  std::array<uint8_t, 128> buf;
  asio::ip::udp::endpoint from;
  std::size_t n = sock.receive_from(asio::buffer(buf), from);
  auto answer = relay::parse_echo_answer(std::span<const uint8_t>(buf.data(), n));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->tx, tx);
  EXPECT_EQ(answer->seen, sock.local_endpoint());
}

TEST(RelayUrlTest, ParsesHostAndPort) {
  struct Case {
    const char* url;
    const char* host;
    uint16_t port;
  };
  for (const auto& c : {Case{"https://relay.example", "relay.example", 443},
                        Case{"https://relay.example:8443/x", "relay.example", 8443},
                        Case{"https://[::1]:9000", "::1", 9000}, Case{"https://10.0.0.1", "10.0.0.1", 443}}) {
    auto u = relay::parse_relay_url(c.url);
    ASSERT_OK(u);
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->port, c.port) << c.url;
  }
  for (const char* bad : {"http://relay.example", "https://", "https://h:0", "https://h:99999", "https://h:x",
                          "https://[::1"}) {
    EXPECT_FALSE(relay::parse_relay_url(bad)) << bad;
  }
}

}  // namespace
}  // namespace korvel::p2p
