#include "platform/p2p/endpoint.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#if !defined(__SANITIZE_ADDRESS__)
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/blake3.h"
#include "base/codec.h"
#include "tests/platform/p2p/p2p_test_util.h"
#include "tests/support/test_util.h"

#if defined(__SANITIZE_ADDRESS__)
// In the sanitizer's runtime; the compiler ships no header that declares it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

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
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex,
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


bool testing_eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 500 && !cond(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return cond();
}

// Two endpoints on 127.0.0.1; the server routes `alpn` to `fn`.
class EndpointPair : public ::testing::Test {
 protected:
  void start(testing::FnHandler::Fn fn, EndpointConfig scfg = loopback_config(),
             EndpointConfig ccfg = loopback_config()) {
    server.emplace(bind_endpoint(loop, std::move(scfg)));
    client.emplace(bind_endpoint(loop, std::move(ccfg)));
    auto r = Router::builder(*server, loop.ex()).accept(std::string(kAlpn), handler(std::move(fn))).spawn();
    ASSERT_OK(r);
    router.emplace(std::move(*r));
  }
  Result<Connection> connect(NodeAddr addr, std::string alpn = std::string(kAlpn)) {
    return loop.run(client->connect(std::move(addr), std::move(alpn)));
  }
  Result<Connection> connect() { return connect(server->node_addr()); }

  Loop loop;
  std::optional<Endpoint> server;
  std::optional<Endpoint> client;
  std::optional<Router> router;
};

TEST_F(EndpointPair, WrongExpectedIdFailsAndServerHandlerNeverRuns) {
  std::atomic<int> accepted{0};
  start([&](Connection) -> asio::awaitable<void> {
    ++accepted;
    co_return;
  });
  NodeAddr wrong = server->node_addr();
  wrong.id = SecretKey::generate().public_key();
  auto conn = connect(wrong);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().kind(), ErrorKind::kCrypto);
  EXPECT_EQ(conn.error().message(), "узел предъявил другой ключ");
  EXPECT_EQ(accepted.load(), 0);
}

TEST_F(EndpointPair, UnknownAlpnIsRefusedInTheHandshake) {
  start([&](Connection) -> asio::awaitable<void> { co_return; });
  auto conn = connect(server->node_addr(), "korvel/unknown/1");
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().kind(), ErrorKind::kUnsupported);
  EXPECT_EQ(conn.error().message(), "узел не поддерживает протокол «korvel/unknown/1»");
}

TEST(RouterTest, ServesMoreAlpnsThanOneTlsSessionHolds) {
  Loop loop;
  Endpoint server = bind_endpoint(loop);
  Endpoint client = bind_endpoint(loop);
  std::mutex mu;
  std::vector<std::string> seen;
  auto builder = Router::builder(server, loop.ex());
  for (int i = 0; i < 20; ++i) {
    builder.accept(fmt::format("proto/{}", i), handler([&](Connection c) -> asio::awaitable<void> {
                     std::lock_guard lock(mu);
                     seen.push_back(c.alpn());
                     co_return;
                   }));
  }
  auto router = builder.spawn();
  ASSERT_OK(router);
  EXPECT_EQ(router->alpns().size(), 20u);
  EXPECT_FALSE(Router::builder(server, loop.ex()).spawn());  // one router per endpoint
  for (std::string alpn : {"proto/0", "proto/19", "proto/12"}) {
    auto conn = loop.run(client.connect(server.node_addr(), alpn));
    ASSERT_OK(conn) << alpn;
    EXPECT_EQ(conn->alpn(), alpn);
    (void)loop.run(conn->closed());  // the handler returns at once, which closes it
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"proto/0", "proto/19", "proto/12"}));
}

TEST(RouterTest, RefusesRepeatedAlpn) {
  Loop loop;
  Endpoint server = bind_endpoint(loop);
  auto h = handler([](Connection) -> asio::awaitable<void> { co_return; });
  auto r = Router::builder(server, loop.ex()).accept("a", h).accept("a", h).spawn();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "протокол «a» зарегистрирован дважды");
}

TEST_F(EndpointPair, NoHandshakeBeforeTheRouterStarts) {
  server.emplace(bind_endpoint(loop));
  client.emplace(bind_endpoint(loop));
  auto conn = loop.run([&]() -> asio::awaitable<Result<Connection>> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer t(co_await asio::this_coro::executor, 300ms);
    // The connect's arguments are built outside the co_await expression (g++ 12 may
    // destroy an aggregate temporary there twice).
    auto dial = client->connect(server->node_addr(), std::string(kAlpn));
    auto r = co_await (std::move(dial) || t.async_wait(asio::use_awaitable));
    if (r.index() == 0) co_return std::get<0>(std::move(r));
    co_return fail(ErrorKind::kTimeout, "timeout");
  }());
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(), "timeout");
  // A cancelled connect leaves nothing behind but the closing attempt.
  EXPECT_LE(loop.run(client->test_connection_count()), 1u);
}

TEST_F(EndpointPair, ThreeConcurrentStreamsCarryFramedJsonBothWays) {
  start(echo_server);
  auto conn = connect();
  ASSERT_OK(conn);
  auto one = [](Connection c, int n) -> asio::awaitable<Result<nlohmann::json>> {
    auto bi = co_await c.open_bi();
    if (!bi) co_return fail(bi.error());
    nlohmann::json req = {{"n", n}, {"pad", std::string(std::size_t(n) * 10000, 'x')}};
    if (auto ok = co_await send_frame(bi->first, req); !ok) co_return fail(ok.error());
    co_return co_await recv_frame(bi->second);
  };
  auto results = loop.run([&]() -> asio::awaitable<std::vector<Result<nlohmann::json>>> {
    using namespace asio::experimental::awaitable_operators;
    auto [a, b, c] = co_await (one(*conn, 1) && one(*conn, 2) && one(*conn, 3));
    co_return std::vector<Result<nlohmann::json>>{a, b, c};
  }());
  for (int n = 1; n <= 3; ++n) {
    auto& r = results[std::size_t(n - 1)];
    ASSERT_OK(r);
    EXPECT_EQ((*r)["echo"]["n"], n);
    EXPECT_EQ((*r)["echo"]["pad"].get<std::string>().size(), std::size_t(n) * 10000);
  }
}

// Deterministic bytes for the transfer tests.
void fill_pattern(std::span<uint8_t> out, uint64_t& state) {
  for (std::size_t i = 0; i + 8 <= out.size(); i += 8) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    std::memcpy(out.data() + i, &state, 8);
  }
}

long peak_rss_kib() {
  std::string status = korvel::testing::read_file("/proc/self/status");
  auto pos = status.find("VmHWM:");
  return pos == std::string::npos ? 0 : std::stol(status.substr(pos + 6));
}

TEST_F(EndpointPair, LargeTransferArrivesIntactWithBoundedMemory) {
#if defined(__SANITIZE_ADDRESS__)
  constexpr std::size_t kTotal = 64u << 20;  // the memory bound is not checked there
#else
  constexpr std::size_t kTotal = 256u << 20;
#endif
  std::mutex mu;
  std::optional<Result<std::pair<std::size_t, Blake3Digest>>> got;
  start([&](Connection c) -> asio::awaitable<void> {
    auto bi = co_await c.accept_bi();
    Result<std::pair<std::size_t, Blake3Digest>> r = fail(ErrorKind::kOther, "no stream");
    if (bi) {
      Blake3Hasher h;
      std::vector<uint8_t> buf(64 << 10);
      std::size_t n = 0;
      for (;;) {
        auto k = co_await bi->second.read_some(buf);
        if (!k) {
          r = fail(k.error());
          break;
        }
        if (*k == 0) {
          r = std::pair{n, h.finalize()};
          break;
        }
        h.update(std::span<const uint8_t>(buf.data(), *k));
        n += *k;
      }
    }
    {
      std::lock_guard lock(mu);
      got = std::move(r);
    }
    if (bi) {
      (void)co_await bi->first.write_all("done");
      (void)bi->first.finish();
      (void)co_await bi->first.stopped();
    }
  });
  auto conn = connect();
  ASSERT_OK(conn);
  [[maybe_unused]] long rss_before = peak_rss_kib();
  auto sent = loop.run([&]() -> asio::awaitable<Result<Blake3Digest>> {
    auto bi = co_await conn->open_bi();
    if (!bi) co_return fail(bi.error());
    Blake3Hasher h;
    std::vector<uint8_t> buf(1 << 20);
    uint64_t state = 0x9e3779b97f4a7c15ull;
    for (std::size_t off = 0; off < kTotal; off += buf.size()) {
      fill_pattern(buf, state);
      h.update(buf);
      if (auto ok = co_await bi->first.write_all(buf); !ok) co_return fail(ok.error());
    }
    if (auto ok = bi->first.finish(); !ok) co_return fail(ok.error());
    auto answer = co_await bi->second.read_to_end(16);
    if (!answer) co_return fail(answer.error());
    co_return h.finalize();
  }());
  ASSERT_OK(sent);
  std::lock_guard lock(mu);
  ASSERT_TRUE(got.has_value());
  ASSERT_OK(*got);
  EXPECT_EQ((*got)->first, kTotal);
  EXPECT_EQ((*got)->second, *sent);
#if !defined(__SANITIZE_ADDRESS__)
  // Both ends in this process hold at most their windows and send buffers, far below the
  // 256 MiB that went through.
  EXPECT_LT(peak_rss_kib() - rss_before, 160 * 1024);
#endif
}

// Writes of every size, from one byte to more than the send buffer, arrive whole and in
// order: most are taken without waiting for the endpoint's thread, the ones that meet a
// full buffer wait for room, and the two kinds must never overtake each other.
TEST_F(EndpointPair, WritesOfEverySizeArriveInOrder) {
  EndpointConfig small = loopback_config();
  small.limits.send_buffer = 1 << 20;
  std::mutex mu;
  std::optional<std::pair<std::size_t, Blake3Digest>> got;
  start(
      [&](Connection c) -> asio::awaitable<void> {
        auto bi = co_await c.accept_bi();
        if (!bi) co_return;
        Blake3Hasher h;
        std::vector<uint8_t> buf(8 << 10);
        std::size_t n = 0;
        for (;;) {
          auto k = co_await bi->second.read_some(buf);
          if (!k || *k == 0) break;
          h.update(std::span<const uint8_t>(buf.data(), *k));
          n += *k;
        }
        {
          std::lock_guard lock(mu);
          got = std::pair{n, h.finalize()};
        }
        (void)co_await bi->first.write_all("done");
        (void)bi->first.finish();
        (void)co_await bi->first.stopped();
      },
      loopback_config(), small);
  auto conn = connect();
  ASSERT_OK(conn);
  constexpr std::size_t kSizes[] = {1, 7, 100, 1500, 16384, 65536, 300000, 3u << 20};
  auto sent = loop.run([&]() -> asio::awaitable<Result<std::pair<std::size_t, Blake3Digest>>> {
    auto bi = co_await conn->open_bi();
    if (!bi) co_return fail(bi.error());
    Blake3Hasher h;
    std::vector<uint8_t> buf(3u << 20);
    uint64_t state = 0x9e3779b97f4a7c15ull;
    std::size_t total = 0;
    for (int round = 0; round < 6; ++round) {
      for (std::size_t size : kSizes) {
        std::span<uint8_t> piece(buf.data(), size);
        fill_pattern(piece, state);
        h.update(piece);
        if (auto ok = co_await bi->first.write_all(std::span<const uint8_t>(piece)); !ok) co_return fail(ok.error());
        total += size;
      }
    }
    if (auto ok = bi->first.finish(); !ok) co_return fail(ok.error());
    auto answer = co_await bi->second.read_to_end(16);
    if (!answer) co_return fail(answer.error());
    co_return std::pair{total, h.finalize()};
  }());
  ASSERT_OK(sent);
  std::lock_guard lock(mu);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->first, sent->first);
  EXPECT_EQ(got->second, sent->second);
}

// A peer that stops the stream: small writes that went on without waiting learn it at
// their next call; a write after the finish fails at once.
TEST_F(EndpointPair, WritesAfterThePeerStoppedFailWithItsCode) {
  start([&](Connection c) -> asio::awaitable<void> {
    auto bi = co_await c.accept_bi();
    if (!bi) co_return;
    (void)co_await bi->second.read_exact(1);
    bi->second.stop(9);
    (void)co_await c.closed();
  });
  auto conn = connect();
  ASSERT_OK(conn);
  auto r = loop.run([&]() -> asio::awaitable<Result<std::pair<Error, Status>>> {
    auto bi = co_await conn->open_bi();
    if (!bi) co_return fail(bi.error());
    std::vector<uint8_t> piece(16 << 10, 0x42);
    asio::steady_timer t(co_await asio::this_coro::executor);
    // Bounded: the stop reaches us within a few round trips on loopback.
    for (int i = 0; i < 20000; ++i) {
      Status ok = co_await bi->first.write_all(std::span<const uint8_t>(piece));
      if (!ok) {
        (void)bi->first.finish();
        Status after = co_await bi->first.write_all("x");
        co_return std::pair{ok.error(), after};
      }
      if (i % 64 == 63) {
        t.expires_after(1ms);
        co_await t.async_wait(asio::use_awaitable);
      }
    }
    co_return fail(ErrorKind::kOther, "writes never failed");
  }());
  ASSERT_OK(r);
  EXPECT_TRUE(r->first.message().starts_with("узел остановил поток")) << r->first.message();
  ASSERT_FALSE(r->second);
  EXPECT_EQ(r->second.error().message(), "поток уже завершён");
}

// The bytes the process's heap holds now (the sanitizer's allocator keeps its own count).
int64_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
#else
  const struct mallinfo2 m = mallinfo2();
  return static_cast<int64_t>(m.uordblks + m.hblkhd);
#endif
}

// A peer that accepts streams and never reads them: each writer stops at the peer's
// window plus its own send buffer, and what the process allocates for those bytes stays
// near them whatever the size of the writes, on one stream and on several.
TEST_F(EndpointPair, APeerThatStopsReadingCostsAboutTheBytesItHolds) {
  constexpr std::size_t kWindow = 1 << 20;
  constexpr std::size_t kSendBuffer = 1 << 20;
  constexpr std::size_t kFull = kWindow + kSendBuffer;  // what one stream takes before it waits
  EndpointConfig scfg = loopback_config();
  scfg.limits.stream_window = scfg.limits.max_stream_window = kWindow;
  scfg.limits.connection_window = scfg.limits.max_connection_window = 8 * kWindow;
  EndpointConfig ccfg = loopback_config();
  ccfg.limits.send_buffer = kSendBuffer;
  auto ended = std::make_shared<std::atomic<int>>(0);
  start(
      [ended](Connection c) -> asio::awaitable<void> {
        std::vector<BiStream> kept;  // never read; dropped once the writer closes
        for (;;) {
          auto bi = co_await c.accept_bi();
          if (!bi) break;
          kept.push_back(std::move(*bi));
        }
        kept.clear();
        ++*ended;
      },
      scfg, ccfg);

  struct Case {
    std::size_t write;
    std::size_t streams;
  };
  int round = 0;
  for (const Case& c : {Case{100, 1}, Case{1500, 1}, Case{64 << 10, 1}, Case{100, 8}, Case{1500, 8},
                        Case{64 << 10, 8}}) {
    SCOPED_TRACE(::testing::Message() << c.streams << " × " << c.write << " B");
    auto conn = connect();
    ASSERT_OK(conn);
    // Window and send buffer held once per stream, twice over, and a little for the rest.
    const int64_t bound = static_cast<int64_t>(2 * c.streams * kFull + (8u << 20));
    const int64_t before = heap_in_use();
    auto grown = loop.run([&]() -> asio::awaitable<Result<int64_t>> {
      std::vector<BiStream> streams;
      for (std::size_t i = 0; i < c.streams; ++i) {
        auto bi = co_await conn->open_bi();
        if (!bi) co_return fail(bi.error());
        streams.push_back(std::move(*bi));
      }
      const std::vector<uint8_t> piece(c.write, 0x5a);
      std::vector<std::size_t> written(c.streams, 0);
      asio::steady_timer t(co_await asio::this_coro::executor);
      std::size_t writes = 0;
      for (int idle = 0;;) {
        bool moved = false;
        for (std::size_t i = 0; i < c.streams; ++i) {
          if (written[i] < kFull) {
            auto n = streams[i].first.write_now(std::span<const uint8_t>(piece).first(
                std::min(piece.size(), kFull - written[i])));
            if (!n) co_return fail(n.error());
            if (*n == 0) continue;
            written[i] += *n;
            moved = true;
            // Stops early where the memory runs away rather than allocating gigabytes.
            if (++writes % 256 == 0 && heap_in_use() - before > bound) co_return heap_in_use() - before;
          }
        }
        if (static_cast<std::size_t>(std::count(written.begin(), written.end(), kFull)) == c.streams) break;
        if (moved) {
          // One write a stream at a time, with a short pause, as a chat or a terminal
          // writes: the endpoint's thread takes each write on its own, the case that
          // must not cost a buffer a write.
          idle = 0;
          t.expires_after(50us);
          co_await t.async_wait(asio::use_awaitable);
          continue;
        }
        // The peer's acknowledgements make room; bounded, they come within round trips.
        if (++idle > 2000) co_return fail(ErrorKind::kOther, "the writers never filled the window and the buffer");
        t.expires_after(5ms);
        co_await t.async_wait(asio::use_awaitable);
      }
      const int64_t held = heap_in_use() - before;
      // The byte limit holds: not one more byte goes in.
      for (auto& bi : streams) {
        auto n = bi.first.write_now(std::span<const uint8_t>(piece));
        if (!n) co_return fail(n.error());
        if (*n != 0) co_return fail(ErrorKind::kOther, "a full stream took {} more bytes", *n);
      }
      co_return held;
    }());
    ASSERT_OK(grown);
    EXPECT_LT(*grown, bound) << "held " << c.streams * kFull << " bytes";
    conn->close(0, "");
    ++round;
    ASSERT_TRUE(testing_eventually([&] { return ended->load() == round; }));
  }
}

// A write after the stream's own reset fails at once, as the interface says, and so does
// every write after it.
TEST_F(EndpointPair, WritesAfterTheStreamsOwnResetFail) {
  start([](Connection c) -> asio::awaitable<void> {
    std::vector<BiStream> kept;
    for (;;) {
      auto bi = co_await c.accept_bi();
      if (!bi) co_return;
      kept.push_back(std::move(*bi));
    }
  });
  auto conn = connect();
  ASSERT_OK(conn);
  auto r = loop.run([&]() -> asio::awaitable<Result<std::vector<std::string>>> {
    std::vector<std::string> errors;
    const std::vector<uint8_t> piece(100, 0x42);
    for (int i = 0; i < 10; ++i) {
      auto bi = co_await conn->open_bi();
      if (!bi) co_return fail(bi.error());
      if (auto ok = co_await bi->first.write_all(std::span<const uint8_t>(piece)); !ok) co_return fail(ok.error());
      bi->first.reset(5);
      auto now = bi->first.write_now(std::span<const uint8_t>(piece));
      errors.push_back(now ? fmt::format("{} bytes staged", *now) : now.error().message());
      auto all = co_await bi->first.write_all(std::span<const uint8_t>(piece));
      errors.push_back(all ? "written" : all.error().message());
    }
    co_return errors;
  }());
  ASSERT_OK(r);
  EXPECT_EQ(*r, std::vector<std::string>(20, "поток сброшен"));
}

TEST_F(EndpointPair, UniStreamsAndDatagramsArrive) {
  start([&](Connection c) -> asio::awaitable<void> {
    // Echo one uni stream back on a uni stream of our own, and every datagram.
    auto in = co_await c.accept_uni();
    if (!in) co_return;
    auto body = co_await in->read_to_end(1 << 20);
    if (!body) co_return;
    auto out = co_await c.open_uni();
    if (!out) co_return;
    (void)co_await out->write_all(*body);
    (void)out->finish();
    for (;;) {
      auto d = co_await c.read_datagram();
      if (!d) co_return;
      (void)c.send_datagram(*d);
    }
  });
  auto conn = connect();
  ASSERT_OK(conn);
  EXPECT_GT(conn->max_datagram_size(), 1000u);
  std::vector<uint8_t> big(conn->max_datagram_size() + 1, 1);
  auto too_big = conn->send_datagram(big);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().kind(), ErrorKind::kLimit);

  auto echoed = loop.run([&]() -> asio::awaitable<Result<std::vector<uint8_t>>> {
    auto s = co_await conn->open_uni();
    if (!s) co_return fail(s.error());
    if (auto ok = co_await s->write_all("uni hello"); !ok) co_return fail(ok.error());
    (void)s->finish();
    auto back = co_await conn->accept_uni();
    if (!back) co_return fail(back.error());
    co_return co_await back->read_to_end(1024);
  }());
  ASSERT_OK(echoed);
  EXPECT_EQ(std::string(echoed->begin(), echoed->end()), "uni hello");

  auto dgram = loop.run([&]() -> asio::awaitable<Result<std::vector<uint8_t>>> {
    using namespace asio::experimental::awaitable_operators;
    std::string text = "datagram";
    // Datagrams may be lost: send again until one comes back.
    for (int i = 0; i < 50; ++i) {
      if (auto ok = conn->send_datagram(korvel::as_bytes(text)); !ok) co_return fail(ok.error());
      asio::steady_timer t(co_await asio::this_coro::executor, 100ms);
      auto r = co_await (conn->read_datagram() || t.async_wait(asio::use_awaitable));
      if (r.index() == 0) co_return std::get<0>(std::move(r));
    }
    co_return fail(ErrorKind::kTimeout, "no datagram came back");
  }());
  ASSERT_OK(dgram);
  EXPECT_EQ(std::string(dgram->begin(), dgram->end()), "datagram");
}

TEST_F(EndpointPair, StreamsThatEndBeforeTheyAreAcceptedKeepTheirData) {
  // Each uni stream arrives in full before the handler accepts it.
  struct State {
    std::atomic<bool> go{false};
    std::mutex mu;
    std::vector<std::string> bodies;
  };
  auto st = std::make_shared<State>();
  start([st](Connection c) -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor);
    while (!st->go) {
      t.expires_after(5ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    for (int i = 0; i < 3; ++i) {
      auto in = co_await c.accept_uni();
      if (!in) co_return;
      auto body = co_await in->read_to_end(1024);
      std::lock_guard lock(st->mu);
      st->bodies.push_back(body ? std::string(body->begin(), body->end()) : body.error().message());
    }
  });
  auto conn = connect();
  ASSERT_OK(conn);
  auto r = loop.run([&]() -> asio::awaitable<Status> {
    for (int i = 0; i < 3; ++i) {
      auto s = co_await conn->open_uni();
      if (!s) co_return fail(s.error());
      std::string text = fmt::format("early {}", i);
      if (auto ok = co_await s->write_all(text); !ok) co_return ok;
      if (auto ok = s->finish(); !ok) co_return ok;
      auto stopped = co_await s->stopped();  // resolves once the peer has it all
      if (!stopped) co_return fail(stopped.error());
    }
    st->go = true;
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard lock(st->mu);
        if (st->bodies.size() == 3) co_return Status{};
      }
      t.expires_after(5ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return fail(ErrorKind::kTimeout, "the handler did not get three streams");
  }());
  EXPECT_OK(r);
  std::lock_guard lock(st->mu);
  EXPECT_EQ(st->bodies, (std::vector<std::string>{"early 0", "early 1", "early 2"}));
}

TEST_F(EndpointPair, StreamsThePeerAbandonsBeforeAcceptStillCountAgainstItsLimit) {
  // A peer that opens streams and abandons them at once, to a handler that never accepts,
  // gets no new stream credit: otherwise it could make us queue stream ids without end.
  EndpointConfig scfg = loopback_config();
  scfg.limits.max_streams_bidi = 4;
  start([](Connection c) -> asio::awaitable<void> { (void)co_await c.closed(); }, scfg);
  auto conn = connect();
  ASSERT_OK(conn);
  auto opened = loop.run([&]() -> asio::awaitable<int> {
    using namespace asio::experimental::awaitable_operators;
    int n = 0;
    for (; n < 12; ++n) {
      // The streams within the limit open at once, however slow the machine; past it an
      // open waits for credit that never comes, which a shorter look shows.
      asio::steady_timer t(co_await asio::this_coro::executor, korvel::testing::scaled(n < 4 ? 30s : 2s));
      auto open = conn->open_bi();
      auto r = co_await (std::move(open) || t.async_wait(asio::use_awaitable));
      if (r.index() != 0) break;
      auto bi = std::get<0>(std::move(r));
      if (!bi) break;
      (void)co_await bi->first.write_all("x");
      bi->first.reset(1);
      bi->second.stop(1);
      (void)co_await bi->first.stopped();
    }
    co_return n;
  }());
  EXPECT_EQ(opened, 4);
}

TEST_F(EndpointPair, PeerSeesApplicationCloseCodeAndReason) {
  start([&](Connection c) -> asio::awaitable<void> {
    c.close(1, "stealth");
    co_return;
  });
  auto conn = connect();
  ASSERT_OK(conn);
  CloseReason why = loop.run(conn->closed());
  EXPECT_EQ(why, CloseReason(ApplicationClosed{1, "stealth"}));
  EXPECT_TRUE(conn->is_closed());
  EXPECT_EQ(conn->close_reason(), why);
  EXPECT_TRUE(conn->paths().empty());
  auto bi = loop.run(conn->accept_bi());
  ASSERT_FALSE(bi);
  EXPECT_EQ(bi.error().message(), "узел закрыл соединение (код 1: stealth)");
}

TEST_F(EndpointPair, IdOnlyConnectUsesTheAddressBook) {
  start(echo_server);
  NodeAddr id_only{server->node_id(), std::nullopt, {}};
  auto before = connect(id_only);
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().kind(), ErrorKind::kNotFound);

  auto first = connect();
  ASSERT_OK(first);
  EXPECT_EQ(client->known_addrs(server->node_id()), server->node_addr().direct);
  auto second = connect(id_only);
  ASSERT_OK(second);
  EXPECT_EQ(second->remote_node_id(), server->node_id());
  auto paths = second->paths();
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_TRUE(paths[0].selected);
  EXPECT_EQ(std::get<PathInfo::Direct>(paths[0].kind).addr, server->node_addr().direct[0]);
}

TEST_F(EndpointPair, StreamErrorsReachTheOtherSide) {
  start([&](Connection c) -> asio::awaitable<void> {
    for (;;) {
      auto bi = co_await c.accept_bi();
      if (!bi) co_return;
      auto first = co_await bi->second.read_exact(1);
      if (!first) continue;
      switch ((*first)[0]) {
        case 'r':  // reset our answer
          bi->first.reset(7);
          break;
        case 's':  // stop reading the request
          bi->second.stop(9);
          break;
        case 'f':  // answer two bytes and finish
          (void)co_await bi->first.write_all("ab");
          (void)bi->first.finish();
          break;
      }
      asio::steady_timer t(co_await asio::this_coro::executor, 200ms);
      co_await t.async_wait(asio::use_awaitable);
    }
  });
  auto conn = connect();
  ASSERT_OK(conn);
  auto ask = [&](char what) -> asio::awaitable<Result<BiStream>> {
    auto bi = co_await conn->open_bi();
    if (!bi) co_return fail(bi.error());
    std::string req(1, what);
    if (auto ok = co_await bi->first.write_all(req); !ok) co_return fail(ok.error());
    co_return std::move(*bi);
  };

  auto reset = loop.run([&]() -> asio::awaitable<Status> {
    auto bi = co_await ask('r');
    if (!bi) co_return fail(bi.error());
    auto r = co_await bi->second.read_exact(4);
    if (r) co_return Status{};
    co_return fail(r.error());
  }());
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error().message(), "поток сброшен узлом (код 7)");

  auto stopped = loop.run([&]() -> asio::awaitable<Result<std::optional<uint64_t>>> {
    auto bi = co_await ask('s');
    if (!bi) co_return fail(bi.error());
    co_return co_await bi->first.stopped();
  }());
  ASSERT_OK(stopped);
  EXPECT_EQ(*stopped, std::optional<uint64_t>(9));

  auto early = loop.run([&]() -> asio::awaitable<Status> {
    auto bi = co_await ask('f');
    if (!bi) co_return fail(bi.error());
    auto r = co_await bi->second.read_exact(4);
    if (r) co_return Status{};
    co_return fail(r.error());
  }());
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(), "stream finished early (2 bytes read)");

  auto limited = loop.run([&]() -> asio::awaitable<Result<std::vector<uint8_t>>> {
    auto bi = co_await ask('f');
    if (!bi) co_return fail(bi.error());
    co_return co_await bi->second.read_to_end(1);
  }());
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().kind(), ErrorKind::kLimit);
}

// A served request: the answer is written and finished, and the handler waits in stopped()
// until the client has it. That must end as soon as the client read it, whether or not
// the client finished its own side or still holds the stream.
TEST_F(EndpointPair, StoppedResolvesOnceThePeerReadTheFinishedAnswer) {
  struct Served {
    std::mutex mu;
    std::vector<std::pair<Result<std::optional<uint64_t>>, std::chrono::steady_clock::duration>> done;
  };
  auto served = std::make_shared<Served>();
  start([served](Connection c) -> asio::awaitable<void> {
    for (;;) {
      auto bi = co_await c.accept_bi();
      if (!bi) co_return;
      auto req = co_await recv_frame(bi->second);
      if (!req) co_return;
      // Large answers are finished while in flight; small ones once acknowledged, so that
      // the end goes out alone.
      bool small = (*req)["small"].get<bool>();
      nlohmann::json answer = {{"answer", std::string(small ? 10 : 100000, 'a')}};
      (void)co_await send_frame(bi->first, answer);
      if (small) {
        asio::steady_timer t(co_await asio::this_coro::executor, 200ms);
        co_await t.async_wait(asio::use_awaitable);
      }
      (void)bi->first.finish();
      auto t0 = std::chrono::steady_clock::now();
      auto r = co_await bi->first.stopped();
      std::lock_guard lock(served->mu);
      served->done.emplace_back(std::move(r), std::chrono::steady_clock::now() - t0);
    }
  });
  auto conn = connect();
  ASSERT_OK(conn);
  struct Case {
    bool finish_request;
    bool keep_stream;
    bool small;
    bool whole;  // read to the end rather than just the frame
  };
  std::vector<BiStream> kept;
  std::vector<Case> cases;
  for (bool small : {false, true}) {
    for (bool keep : {false, true}) {
      for (bool fin : {true, false}) {
        for (bool whole : {true, false}) cases.push_back({fin, keep, small, whole});
      }
    }
  }
  for (Case k : cases) {
    SCOPED_TRACE(::testing::Message() << "finish " << k.finish_request << " keep " << k.keep_stream
                                      << " small " << k.small << " whole " << k.whole);
    auto bi = loop.run([&]() -> asio::awaitable<Result<BiStream>> {
      auto bi = co_await conn->open_bi();
      if (!bi) co_return fail(bi.error());
      nlohmann::json q = {{"small", k.small}};
      if (auto ok = co_await send_frame(bi->first, q); !ok) co_return fail(ok.error());
      if (k.finish_request) (void)bi->first.finish();
      if (k.whole) {
        auto answer = co_await bi->second.read_to_end(1 << 20);
        if (!answer) co_return fail(answer.error());
      } else {
        // As the link's clients do: the framed answer, not waiting for the end.
        auto answer = co_await recv_frame(bi->second);
        if (!answer) co_return fail(answer.error());
      }
      co_return std::move(*bi);
    }());
    ASSERT_OK(bi);
    if (k.keep_stream) kept.push_back(std::move(*bi));
  }
  ASSERT_TRUE(testing_eventually([&] {
    std::lock_guard lock(served->mu);
    return served->done.size() == cases.size();
  }));
  std::lock_guard lock(served->mu);
  for (auto& [r, took] : served->done) {
    ASSERT_OK(r);
    // A client that drops the stream right after the frame may stop it (code 0) before
    // the end arrived.
    EXPECT_TRUE(*r == std::nullopt || *r == std::optional<uint64_t>(0));
    // The fault this guards against kept the handler waiting for many seconds.
    EXPECT_LT(took, korvel::testing::scaled(3s));
  }
}

// Initial packets from an address that never proved it gets our answers (a forged
// source, say) hold no handshake slot: they get a Retry, and only a client that comes back
// with its token gets a connection.
TEST_F(EndpointPair, UnprovenAddressesGetARetryAndNoConnection) {
  start([](Connection c) -> asio::awaitable<void> { co_await echo_server(c); });
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  SocketAddr to = server->node_addr().direct.at(0);
  constexpr int kForged = 64;
  for (int i = 0; i < kForged; ++i) {
    // Long header, Initial, version 1, 16-byte ids, no token, padded to 1200 bytes: what
    // a client's first packet looks like to someone who cannot decrypt it.
    std::vector<uint8_t> pkt = {0xc0, 0, 0, 0, 1, 16};
    for (int b = 0; b < 16; ++b) pkt.push_back(uint8_t(i * 31 + b));
    pkt.push_back(16);
    for (int b = 0; b < 16; ++b) pkt.push_back(uint8_t(i * 17 + b + 1));
    pkt.push_back(0);                                // token length
    std::size_t rest = 1200 - pkt.size() - 2;
    pkt.push_back(uint8_t(0x40 | (rest >> 8)));      // length, two-byte varint
    pkt.push_back(uint8_t(rest));
    pkt.resize(1200, 0);
    ASSERT_EQ(::sendto(fd, pkt.data(), pkt.size(), 0, reinterpret_cast<const sockaddr*>(to.data()),
                       static_cast<socklen_t>(to.size())),
              ssize_t(pkt.size()));
  }
  int retries = 0;
  uint8_t buf[2048];
  for (int i = 0; i < kForged; ++i) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    EXPECT_LT(n, 1200) << "never more than the packet that asked";
    if ((buf[0] & 0xf0) == 0xf0) ++retries;  // long header, type Retry
  }
  ::close(fd);
  EXPECT_GT(retries, 0);
  EXPECT_EQ(loop.run(server->test_connection_count()), 0u);

  // A real client follows the Retry and is served.
  auto conn = connect();
  ASSERT_OK(conn);
  auto reply = loop.run([&]() -> asio::awaitable<Result<nlohmann::json>> {
    auto bi = co_await conn->open_bi();
    if (!bi) co_return fail(bi.error());
    nlohmann::json ping = {{"t", "после retry"}};
    if (auto ok = co_await send_frame(bi->first, ping); !ok) co_return fail(ok.error());
    (void)bi->first.finish();
    co_return co_await recv_frame(bi->second);
  }());
  ASSERT_OK(reply);
  EXPECT_EQ((*reply)["echo"]["t"], "после retry");
}

TEST_F(EndpointPair, WriterWaitsWhileThePeerDoesNotRead) {
  struct State {
    std::atomic<bool> go{false};
    std::atomic<bool> done{false};
    std::atomic<std::size_t> received{0};
  };
  auto st = std::make_shared<State>();
  start([st](Connection c) -> asio::awaitable<void> {
    auto bi = co_await c.accept_bi();
    if (!bi) co_return;
    asio::steady_timer t(co_await asio::this_coro::executor);
    while (!st->go) {
      t.expires_after(10ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    std::vector<uint8_t> buf(1 << 16);
    for (;;) {
      auto n = co_await bi->second.read_some(buf);
      if (!n || *n == 0) break;
      st->received += *n;
    }
    st->done = true;
  });
  auto conn = connect();
  ASSERT_OK(conn);
  constexpr std::size_t kTotal = 96u << 20;
  std::atomic<std::size_t> written{0};
  auto result = loop.run([&]() -> asio::awaitable<Status> {
    using namespace asio::experimental::awaitable_operators;
    auto bi = co_await conn->open_bi();
    if (!bi) co_return fail(bi.error());
    auto writer = [&](SendStream& s) -> asio::awaitable<Status> {
      std::vector<uint8_t> buf(1 << 20, 0x5a);
      for (std::size_t off = 0; off < kTotal; off += buf.size()) {
        if (auto ok = co_await s.write_all(buf); !ok) co_return ok;
        written += buf.size();
      }
      co_return Status{};
    };
    asio::steady_timer t(co_await asio::this_coro::executor, 500ms);
    auto first = co_await (writer(bi->first) || t.async_wait(asio::use_awaitable));
    if (first.index() == 0) co_return fail(ErrorKind::kOther, "the write did not wait");
    // Flow control held the writer: the send buffer and the peer's windows, no more.
    if (written.load() >= (std::size_t(48) << 20)) co_return fail(ErrorKind::kOther, "wrote too much");
    // Once the peer reads, the rest goes through.
    st->go = true;
    std::size_t before = written.load();
    std::vector<uint8_t> buf(1 << 20, 0x5a);
    for (std::size_t off = before; off < kTotal; off += buf.size()) {
      if (auto ok = co_await bi->first.write_all(buf); !ok) co_return ok;
    }
    (void)bi->first.finish();
    co_return Status{};
  }());
  EXPECT_OK(result);
  loop.run([&]() -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (int i = 0; i < 3000 && !st->done; ++i) {
      t.expires_after(10ms);
      co_await t.async_wait(asio::use_awaitable);
    }
  }());
  EXPECT_TRUE(st->done.load());
  // The cancelled write may have queued a part of its buffer.
  EXPECT_GE(st->received.load(), kTotal);
  EXPECT_LT(st->received.load(), kTotal + (1 << 20));
}

// A reader that blocks its own thread between reads (as a download does while its disk
// writer is behind) leaves the windows full; once it reads again, the window updates must
// go out at once, not at the next timer of the connection or of its paths.
TEST_F(EndpointPair, ReaderBackFromABlockedThreadGetsMoreBytesAtOnce) {
  // Small fixed windows: every round needs several window updates while the reader reads.
  auto small_windows = [] {
    EndpointConfig cfg = loopback_config();
    cfg.limits.stream_window = cfg.limits.max_stream_window = 1 << 20;
    cfg.limits.connection_window = cfg.limits.max_connection_window = 2 << 20;
    return cfg;
  };
  constexpr std::size_t kRound = 4u << 20;
  constexpr int kRounds = 8;
  struct State {
    std::mutex mu;
    std::vector<double> read_ms;  // per round: from the reader's return to its last byte
    std::size_t received = 0;
    bool done = false;
  };
  auto st = std::make_shared<State>();
  start(
      [st](Connection c) -> asio::awaitable<void> {
        auto bi = co_await c.accept_bi();
        if (!bi) co_return;
        std::vector<uint8_t> buf(64 << 10);
        std::size_t total = 0;
        bool end = false;
        while (!end) {
          // The thread is held, not yielded: nothing of this task runs meanwhile.
          std::this_thread::sleep_for(50ms);
          const auto back = std::chrono::steady_clock::now();
          std::size_t round = 0;
          while (round < kRound) {
            const std::size_t want = std::min(buf.size(), kRound - round);
            auto n = co_await bi->second.read_some(std::span<uint8_t>(buf.data(), want));
            if (!n || *n == 0) {
              end = true;
              break;
            }
            round += *n;
          }
          total += round;
          std::lock_guard lock(st->mu);
          if (round == kRound) {
            st->read_ms.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - back).count());
          }
        }
        std::lock_guard lock(st->mu);
        st->received = total;
        st->done = true;
      },
      small_windows(), small_windows());
  auto conn = connect();
  ASSERT_OK(conn);
  auto sent = loop.run([&]() -> asio::awaitable<Status> {
    auto bi = co_await conn->open_bi();
    if (!bi) co_return fail(bi.error());
    std::vector<uint8_t> buf(1 << 20, 0x3c);
    for (std::size_t off = 0; off < kRound * kRounds; off += buf.size()) {
      if (auto ok = co_await bi->first.write_all(buf); !ok) co_return ok;
    }
    co_return bi->first.finish();
  }());
  ASSERT_OK(sent);
  loop.run([&]() -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (int i = 0; i < 3000; ++i) {
      {
        std::lock_guard lock(st->mu);
        if (st->done) co_return;
      }
      t.expires_after(10ms);
      co_await t.async_wait(asio::use_awaitable);
    }
  }());
  std::lock_guard lock(st->mu);
  ASSERT_TRUE(st->done);
  EXPECT_EQ(st->received, kRound * kRounds);
  ASSERT_EQ(st->read_ms.size(), std::size_t(kRounds));
  // Three quarters of each round come through window updates sent after the reader came
  // back; on loopback that is a few milliseconds. One waiting for a timer costs up to
  // 250 ms (the path manager's tick) or 10 s (keep-alive) every time.
  std::vector<double> ms = st->read_ms;
  std::sort(ms.begin(), ms.end());
  EXPECT_LT(ms[ms.size() / 2], 150.0) << "rounds (ms): fastest " << ms.front() << ", median " << ms[ms.size() / 2]
                                     << ", slowest " << ms.back();
}

TEST_F(EndpointPair, StreamLimitMakesOpenWait) {
  EndpointConfig scfg = loopback_config();
  scfg.limits.max_streams_bidi = 2;
  start(
      [&](Connection c) -> asio::awaitable<void> {
        std::vector<BiStream> held;
        for (;;) {
          auto bi = co_await c.accept_bi();
          if (!bi) co_return;
          auto r = co_await bi->second.read_to_end(16);
          (void)co_await bi->first.write_all("ok");
          (void)bi->first.finish();
          held.push_back(std::move(*bi));
          if (held.size() == 2) held.clear();  // releasing them lets the third open go on
        }
      },
      scfg);
  auto conn = connect();
  ASSERT_OK(conn);
  auto r = loop.run([&]() -> asio::awaitable<Status> {
    for (int i = 0; i < 3; ++i) {
      auto bi = co_await conn->open_bi();
      if (!bi) co_return fail(bi.error());
      (void)co_await bi->first.write_all("x");
      (void)bi->first.finish();
      auto a = co_await bi->second.read_to_end(16);
      if (!a) co_return fail(a.error());
    }
    co_return Status{};
  }());
  EXPECT_OK(r);
}

TEST_F(EndpointPair, PeerUniStreamsReturnTheirCreditOnceRead) {
  // Far more one-way streams than the limit, one after another: each read to its end (or
  // stopped, or reset) must give its credit back, or open_uni waits for good.
  EndpointConfig scfg = loopback_config();
  scfg.limits.max_streams_uni = 4;
  std::atomic<int> seen{0};
  start(
      [&](Connection c) -> asio::awaitable<void> {
        for (int i = 0;; ++i) {
          auto in = co_await c.accept_uni();
          if (!in) co_return;
          if (i % 3 == 2) {
            in->stop(7);  // a reader that gives up early returns the credit too
          } else {
            (void)co_await in->read_to_end(1 << 16);
          }
          ++seen;
        }
      },
      scfg);
  auto conn = connect();
  ASSERT_OK(conn);
  auto r = loop.run([&]() -> asio::awaitable<Status> {
    for (int i = 0; i < 40; ++i) {
      auto out = co_await conn->open_uni();
      if (!out) co_return fail(out.error());
      if (i % 5 == 4) {
        out->reset(3);
        continue;
      }
      (void)co_await out->write_all("данные");
      if (auto ok = out->finish(); !ok) co_return fail(ok.error());
    }
    co_return Status{};
  }(), std::chrono::seconds(20));
  EXPECT_OK(r);
  // A stream reset before its first byte left may never surface at the peer (QUIC then
  // returns its credit by itself); all the others are accepted.
  EXPECT_TRUE(testing_eventually([&] { return seen.load() >= 32; })) << seen.load();
}

TEST_F(EndpointPair, ConnectionsPerRemoteAreBounded) {
  EndpointConfig scfg = loopback_config();
  scfg.limits.max_connections_per_remote = 1;
  start([&](Connection c) -> asio::awaitable<void> { (void)co_await c.closed(); }, scfg);
  auto first = connect();
  ASSERT_OK(first);
  auto second = connect();
  ASSERT_OK(second);  // the client's handshake ends before the server counts
  CloseReason why = loop.run(second->closed());
  EXPECT_EQ(why, CloseReason(TransportError{0x2, "слишком много соединений"}));
  EXPECT_FALSE(first->is_closed());
}

TEST_F(EndpointPair, PeerThatVanishesFailsTheTransferWithinTheIdleTimeout) {
  EndpointConfig scfg = loopback_config();
  EndpointConfig ccfg = loopback_config();
  scfg.max_idle_timeout = ccfg.max_idle_timeout = 1000ms;
  scfg.keep_alive = ccfg.keep_alive = 300ms;
  std::atomic<bool> reading{false};
  start(
      [&](Connection c) -> asio::awaitable<void> {
        auto bi = co_await c.accept_bi();
        if (!bi) co_return;
        reading = true;
        std::vector<uint8_t> buf(1 << 16);
        for (;;) {
          auto n = co_await bi->second.read_some(buf);
          if (!n || *n == 0) co_return;
        }
      },
      scfg, ccfg);
  auto conn = connect();
  ASSERT_OK(conn);
  auto started = std::chrono::steady_clock::now();
  auto r = loop.run([&]() -> asio::awaitable<Status> {
    auto bi = co_await conn->open_bi();
    if (!bi) co_return fail(bi.error());
    std::vector<uint8_t> buf(1 << 20, 1);
    for (int i = 0;; ++i) {
      if (auto ok = co_await bi->first.write_all(buf); !ok) co_return ok;
      if (i == 8) {
        // Gone without a word: no close reaches us.
        router.reset();
        server.reset();
        started = std::chrono::steady_clock::now();
      }
    }
  }());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "узел не отвечает (тайм-аут)");
  // The idle timeout is 1 s; the bound leaves room for a slow, loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, korvel::testing::scaled(15s));
  EXPECT_EQ(conn->close_reason(), CloseReason(TimedOut{}));
  EXPECT_TRUE(reading.load());
}

TEST(EndpointImpersonationTest, CertificateWithoutItsKeyIsRefused) {
  // A node that presents someone else's certificate signs the handshake with its own key;
  // the other side must notice, whichever role the impostor has.
  for (bool impostor_is_server : {true, false}) {
    SCOPED_TRACE(impostor_is_server ? "impostor serves" : "impostor dials");
    Loop loop;
    NodeId victim = SecretKey::generate().public_key();
    EndpointConfig icfg = loopback_config();
    icfg.test_impersonate = victim;
    Endpoint honest = bind_endpoint(loop);
    Endpoint impostor = bind_endpoint(loop, icfg);
    std::atomic<int> accepted{0};
    Endpoint& srv = impostor_is_server ? impostor : honest;
    Endpoint& cli = impostor_is_server ? honest : impostor;
    auto router = Router::builder(srv, loop.ex())
                      .accept(std::string(kAlpn), handler([&](Connection) -> asio::awaitable<void> {
                        ++accepted;
                        co_return;
                      }))
                      .spawn();
    ASSERT_OK(router);
    NodeAddr target = srv.node_addr();
    if (impostor_is_server) target.id = victim;
    auto conn = loop.run(cli.connect(target, std::string(kAlpn)));
    if (impostor_is_server) {
      ASSERT_FALSE(conn);
      EXPECT_EQ(conn.error().kind(), ErrorKind::kCrypto) << conn.error().long_text();
    } else if (conn) {
      // A client's handshake ends before the server has checked its last flight; the
      // server's refusal then closes the connection.
      CloseReason why = loop.run(conn->closed());
      ASSERT_TRUE(std::holds_alternative<TransportError>(why)) << close_reason_text(why);
      EXPECT_GE(std::get<TransportError>(why).code, 0x100u);
    }
    EXPECT_EQ(accepted.load(), 0);
  }
}

TEST(EndpointLifecycleTest, CloseSaysGoodbyeAndLaterCallsFail) {
  Loop loop;
  Endpoint server = bind_endpoint(loop);
  Endpoint client = bind_endpoint(loop);
  auto accepted = std::make_shared<std::atomic<bool>>(false);
  auto router = Router::builder(server, loop.ex())
                    .accept(std::string(kAlpn), handler([accepted](Connection c) -> asio::awaitable<void> {
                      *accepted = true;
                      co_await echo_server(c);
                    }))
                    .spawn();
  ASSERT_OK(router);
  auto conn = loop.run(client.connect(server.node_addr(), std::string(kAlpn)));
  ASSERT_OK(conn);
  // Wait until the server's side of the handshake is complete too: a close before that
  // carries no code or reason.
  loop.run([&]() -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (int i = 0; i < 5000 && !*accepted; ++i) {
      t.expires_after(2ms);
      co_await t.async_wait(asio::use_awaitable);
    }
  }());
  loop.run(server.close());
  EXPECT_EQ(loop.run(conn->closed()), CloseReason(ApplicationClosed{0, ""}));
  auto again = loop.run(server.connect(client.node_addr(), std::string(kAlpn)));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ErrorKind::kClosed);
  EXPECT_TRUE(loop.run(client.wait_online(100ms)));
  EXPECT_FALSE(loop.run(server.wait_online(100ms)));
  EXPECT_TRUE(client.relay_report().empty());
}

// No relay or discovery service of the product exists yet: the build names none, so a
// plain start never retries unresolvable hosts; the environment still names one.
TEST(EndpointDefaults, TheBuildNamesNoRelayNorDiscoveryAndTheEnvironmentStillDoes) {
  ::unsetenv("KORVEL_RELAY_URL");
  ::unsetenv("KORVEL_DISCOVERY_URL");
  EXPECT_EQ(default_relay_url(), std::nullopt);
  EXPECT_EQ(default_discovery_url(), std::nullopt);
  ::setenv("KORVEL_RELAY_URL", "https://relay.example:8443", 1);
  ::setenv("KORVEL_DISCOVERY_URL", "", 1);
  EXPECT_EQ(default_relay_url(), "https://relay.example:8443");
  EXPECT_EQ(default_discovery_url(), std::nullopt);
  ::unsetenv("KORVEL_RELAY_URL");
  ::unsetenv("KORVEL_DISCOVERY_URL");
}

}  // namespace
}  // namespace korvel::p2p
