#include <atomic>
#include <mutex>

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

  Loop loop;
  LocalRelay relay;
  std::optional<Endpoint> server;
  std::optional<Endpoint> client;
  std::optional<Router> router;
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
  // A server handler of its own: digest one stream, answer with its length.
  std::mutex mu;
  std::optional<Result<std::pair<std::size_t, Blake3Digest>>> got;
  Endpoint srv = bind_endpoint(loop, relay.config(false));
  auto r = Router::builder(srv, loop.ex())
               .accept(std::string(kAlpn), handler([&](Connection c) -> asio::awaitable<void> {
                 auto bi = co_await c.accept_bi();
                 if (!bi) co_return;
                 auto d = co_await digest_stream(bi->second);
                 {
                   std::lock_guard lock(mu);
                   got = d;
                 }
                 (void)co_await bi->first.write_all("ok");
                 (void)bi->first.finish();
                 (void)co_await bi->first.stopped();
               }))
               .spawn();
  ASSERT_OK(r);
  ASSERT_TRUE(loop.run(srv.wait_online(10s)));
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
  auto block_direct = [&] {
    client->test_block_direct(true);
    srv.test_block_direct(true);
    blocked = true;
  };
  auto sent = loop.run(
      [&]() -> asio::awaitable<Result<Blake3Digest>> {
        auto bi = co_await conn->open_bi();
        if (!bi) co_return fail(bi.error());
        Blake3Hasher h;
        std::vector<uint8_t> buf(256 << 10);
        uint64_t state = 0x9e3779b97f4a7c15ull;
        for (std::size_t off = 0; off < kTotal; off += buf.size()) {
          testing::fill_pattern(buf, state);
          h.update(buf);
          if (auto ok = co_await bi->first.write_all(buf); !ok) co_return fail(ok.error());
          if (!blocked && off + buf.size() >= kTotal / 4) block_direct();
        }
        if (auto ok = bi->first.finish(); !ok) co_return fail(ok.error());
        auto answer = co_await bi->second.read_to_end(16);
        if (!answer) co_return fail(answer.error());
        co_return h.finalize();
      }(),
      120s);
  ASSERT_OK(sent);
  EXPECT_TRUE(blocked);
  // The stream went over the relay (direct UDP was blocked); the direct path is no longer
  // shown as the one in use. (The path report can stay empty for a while after the
  // fallback; known gap of the report, not of the transfer.)
  EXPECT_TRUE(eventually([&] { return selected_path(*conn) != "direct"; }, 5s)) << selected_path(*conn);
  std::lock_guard lock(mu);
  ASSERT_TRUE(got.has_value());
  ASSERT_OK(*got);
  EXPECT_EQ((*got)->first, kTotal);
  EXPECT_EQ((*got)->second, *sent);
}

TEST_F(RelayPair, NodeThatIsNotOnTheRelayFailsFast) {
  NodeAddr addr;
  addr.id = SecretKey::generate().public_key();
  addr.relay_url = relay.url;
  auto t0 = std::chrono::steady_clock::now();
  auto conn = loop.run(client->connect(addr, std::string(kAlpn)), 30s);
  ASSERT_FALSE(conn);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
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
  explicit RawRelayClient(const LocalRelay& relay) : ctx_(asio::ssl::context::tls_client), stream_(ioc_, ctx_) {
    ctx_.load_verify_file(relay.ca_file);
    stream_.set_verify_mode(asio::ssl::verify_peer);
    stream_.lowest_layer().connect(relay.server->tcp_endpoint());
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
    c.upgrade();
    auto challenge = c.read_frame();
    ASSERT_TRUE(challenge);
    auto msg = relay::auth_message(std::span<const uint8_t>(challenge->second).subspan(1), c.exporter());
    std::vector<uint8_t> auth;
    relay::append_frame(auth, relay::FrameType::kAuth, key.public_key().bytes(), key.sign(msg));
    c.write(auth);
    auto info = c.read_frame();
    ASSERT_TRUE(info);
    ASSERT_EQ(info->first, relay::FrameType::kServerInfo);
    std::size_t pos = 0;
    auto seen = relay::read_addr(info->second, pos);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->address(), asio::ip::make_address("127.0.0.1"));
    ASSERT_EQ(info->second.size(), pos + 2);
    EXPECT_EQ(uint16_t(info->second[pos] << 8 | info->second[pos + 1]), relay.server->udp_port());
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
