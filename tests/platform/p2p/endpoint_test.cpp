#include "platform/p2p/endpoint.h"

#include <atomic>
#include <mutex>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/blake3.h"
#include "tests/platform/p2p/p2p_test_util.h"
#include "tests/support/test_util.h"

namespace korvel::p2p {
namespace {

using namespace std::chrono_literals;
using testing::bind_endpoint;
using testing::handler;
using testing::Loop;
using testing::loopback_config;

constexpr std::string_view kAlpn = "korvel/test/1";

// 4-byte big-endian length + compact JSON, as the peer protocols frame their messages.
asio::awaitable<Status> send_frame(SendStream& s, const nlohmann::json& j) {
  std::string body = j.dump();
  uint8_t hdr[4] = {uint8_t(body.size() >> 24), uint8_t(body.size() >> 16), uint8_t(body.size() >> 8),
                    uint8_t(body.size())};
  if (auto ok = co_await s.write_all(std::span<const uint8_t>(hdr, 4)); !ok) co_return ok;
  co_return co_await s.write_all(body);
}

asio::awaitable<Result<nlohmann::json>> recv_frame(RecvStream& r) {
  uint8_t hdr[4];
  if (auto ok = co_await r.read_exact(std::span<uint8_t>(hdr, 4)); !ok) co_return fail(ok.error());
  std::size_t len = std::size_t(hdr[0]) << 24 | std::size_t(hdr[1]) << 16 | std::size_t(hdr[2]) << 8 | hdr[3];
  auto body = co_await r.read_exact(len);
  if (!body) co_return fail(body.error());
  co_return nlohmann::json::parse(body->begin(), body->end());
}

// Answers every framed request on every stream with {"echo": request}.
asio::awaitable<void> echo_server(Connection c) {
  for (;;) {
    auto bi = co_await c.accept_bi();
    if (!bi) co_return;
    asio::co_spawn(co_await asio::this_coro::executor,
                   [](BiStream s) -> asio::awaitable<void> {
                     auto req = co_await recv_frame(s.second);
                     if (!req) co_return;
                     nlohmann::json answer = {{"echo", *req}};
                     (void)co_await send_frame(s.first, answer);
                     (void)s.first.finish();
                   }(std::move(*bi)),
                   asio::detached);
  }
}

TEST(EndpointTest, ConnectsByTicketAndBothSidesKnowTheOtherId) {
  Loop loop;
  Endpoint server = bind_endpoint(loop);
  Endpoint client = bind_endpoint(loop);
  std::mutex mu;
  std::optional<NodeId> seen;
  auto router = Router::builder(server, loop.ex())
                    .accept(std::string(kAlpn), handler([&](Connection c) -> asio::awaitable<void> {
                      {
                        std::lock_guard lock(mu);
                        seen = c.remote_node_id();
                      }
                      co_await echo_server(c);
                    }))
                    .spawn();
  ASSERT_OK(router);

  std::string ticket = Ticket::format(server.node_addr());
  auto addr = Ticket::parse(ticket);
  ASSERT_OK(addr);
  auto conn = loop.run(client.connect(*addr, std::string(kAlpn)));
  ASSERT_OK(conn);
  EXPECT_EQ(conn->remote_node_id(), server.node_id());
  EXPECT_EQ(conn->alpn(), kAlpn);
  auto reply = loop.run([&]() -> asio::awaitable<Result<nlohmann::json>> {
    auto bi = co_await conn->open_bi();
    if (!bi) co_return fail(bi.error());
    nlohmann::json ping = {{"t", "ping"}};
    if (auto ok = co_await send_frame(bi->first, ping); !ok) co_return fail(ok.error());
    (void)bi->first.finish();
    co_return co_await recv_frame(bi->second);
  }());
  ASSERT_OK(reply);
  EXPECT_EQ((*reply)["echo"]["t"], "ping");
  std::lock_guard lock(mu);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(*seen, client.node_id());
}

}  // namespace
}  // namespace korvel::p2p
