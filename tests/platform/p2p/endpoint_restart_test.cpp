// A node that restarts (its program killed, no close sent) comes back on the same key and
// port: the connections its peer still holds to the earlier run end at the peer's next
// packet by a stateless reset, not after the idle timeout; a forged reset ends nothing.
#include <sys/socket.h>

#include <chrono>
#include <optional>

#include <asio/ip/udp.hpp>
#include <sodium.h>
#include <gtest/gtest.h>

#include "base/runtime.h"
#include "tests/platform/p2p/p2p_test_util.h"
#include "tests/support/test_util.h"

namespace korvel::p2p {
namespace {

using namespace std::chrono_literals;
using testing::bind_endpoint;
using testing::handler;
using testing::Loop;

constexpr std::string_view kAlpn = "korvel/test/1";

// Reads one byte on every stream the peer opens and answers it with the same byte.
asio::awaitable<void> byte_echo(Connection c) {
  for (;;) {
    auto bi = co_await c.accept_bi();
    if (!bi) co_return;
    auto got = co_await bi->second.read_exact(1);
    if (!got) continue;
    (void)co_await bi->first.write_all(std::span<const uint8_t>(*got));
    (void)bi->first.finish();
  }
}

// One byte there and back on a new stream of `conn`.
asio::awaitable<Status> round_trip(Connection conn) {
  auto bi = co_await conn.open_bi();
  if (!bi) co_return fail(bi.error());
  const uint8_t b = 7;
  if (Status ok = co_await bi->first.write_all(std::span<const uint8_t>(&b, 1)); !ok) co_return ok;
  (void)bi->first.finish();
  auto back = co_await bi->second.read_exact(1);
  if (!back) co_return fail(back.error());
  co_return Status{};
}

// The reason `conn` ended with, waiting at most `limit`.
asio::awaitable<std::optional<CloseReason>> closed_within(Connection conn, std::chrono::milliseconds limit) {
  auto r = co_await with_timeout(conn.closed(), limit);
  if (!r) co_return std::nullopt;
  co_return *r;
}

// A node that serves kAlpn and can be killed and started again on its key and port.
class RestartingNode {
 public:
  explicit RestartingNode(Loop& loop) : loop_(loop) {}
  ~RestartingNode() { kill(); }

  void start(std::optional<uint16_t> port) {
    EndpointConfig cfg = testing::loopback_config();
    cfg.secret_key = key_;
    cfg.watch_network = false;
    cfg.bind_addrs = {SocketAddr(asio::ip::make_address("127.0.0.1"), port.value_or(0))};
    ep_.emplace(bind_endpoint(loop_, std::move(cfg)));
    auto r = Router::builder(*ep_, loop_.ex()).accept(std::string(kAlpn), handler(byte_echo)).spawn();
    ASSERT_OK(r);
    router_.emplace(std::move(*r));
  }
  // As if the program died: nothing more leaves, the close included.
  void kill() {
    if (!ep_) return;
    ep_->test_block_direct(true);
    loop_.run(ep_->close());
    router_.reset();
    ep_.reset();
  }
  Endpoint& ep() { return *ep_; }
  uint16_t port() const { return ep_->node_addr().direct.at(0).port(); }

 private:
  Loop& loop_;
  SecretKey key_ = SecretKey::generate();
  std::optional<Endpoint> ep_;
  std::optional<Router> router_;
};

// A peer with a connection to the node that carried a round trip.
class EndpointRestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    node.start(std::nullopt);
    EndpointConfig cfg = testing::loopback_config();
    cfg.watch_network = false;
    peer.emplace(bind_endpoint(loop, std::move(cfg)));
    addr = node.ep().node_addr();
    auto c = loop.run(peer->connect(addr, std::string(kAlpn)));
    ASSERT_OK(c);
    conn.emplace(std::move(*c));
    ASSERT_OK(loop.run(round_trip(*conn)));
  }
  void TearDown() override {
    if (peer) loop.run(peer->close());
  }

  Loop loop;
  RestartingNode node{loop};
  std::optional<Endpoint> peer;
  NodeAddr addr;
  std::optional<Connection> conn;
};

TEST_F(EndpointRestartTest, APeersConnectionToTheEarlierRunEndsAtItsNextRequestByAReset) {
  const uint16_t port = node.port();
  node.kill();
  node.start(port);

  // The request on the old connection reaches the new run, which knows nothing of it and
  // answers with a reset: the connection ends at once, well before the 30 s idle timeout.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(loop.run(round_trip(*conn)));
  auto why = loop.run(closed_within(*conn, 5000ms));
  ASSERT_TRUE(why.has_value()) << "the old connection is still open";
  EXPECT_EQ(*why, CloseReason(Reset{})) << close_reason_text(*why);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, korvel::testing::scaled(5s));

  // A new connection reaches the new run.
  auto fresh = loop.run(peer->connect(addr, std::string(kAlpn)));
  ASSERT_OK(fresh);
  EXPECT_OK(loop.run(round_trip(*fresh)));
}

TEST_F(EndpointRestartTest, AResetWithoutTheConnectionsTokenEndsNothing) {
  // Packets shaped as resets (short header, random, so the last 16 bytes are not the
  // connection's token), of the smallest reset size and larger.
  const SocketAddr to = peer->node_addr().direct.at(0);
  asio::io_context ioc;
  asio::ip::udp::socket stranger(ioc, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const asio::ip::udp::endpoint dst(to.address(), to.port());
  for (std::size_t len : {std::size_t(22), std::size_t(43), std::size_t(1200)}) {
    std::vector<uint8_t> pkt(len);
    randombytes_buf(pkt.data(), pkt.size());
    pkt[0] = 0x40 | (pkt[0] & 0x3f);
    stranger.send_to(asio::buffer(pkt), dst);
  }
  // They were queued at the peer's socket before the request left, so its answer is read
  // after them: the connection still carries it.
  ASSERT_OK(loop.run(round_trip(*conn)));
  EXPECT_FALSE(conn->is_closed());
}

}  // namespace
}  // namespace korvel::p2p
