/*
 * Checks length-prefixed JSON frames, first as plain bytes and then over real streams between two
 * local endpoints. The client half of a stream is written either through send_json or with
 * hand-made bytes, and the server half is read with recv_json, so malformed, cut and oversized
 * frames can be produced at will. Streams reach the test through a queue filled by the router's
 * handler, and a test takes its server half only after the client has written to the stream or
 * finished it.
 */
#include "core/link/framed.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/platform/p2p/p2p_test_util.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

using p2p::BiStream;
using p2p::Connection;
using p2p::Endpoint;

// The router registers its handler under this name and the client connects with it, so both sides
// must use the same value.
constexpr std::string_view kAlpn = "korvel/test/1";

// Two endpoints on 127.0.0.1: the client opens streams, the server's side of each stream
// is handed to the test in arrival order.
class FramedTest : public ::testing::Test {
 protected:
  // The router has to be spawned before the client connects, because connect is run to completion
  // here and needs a peer that accepts kAlpn.
  void SetUp() override {
    server_.emplace(p2p::testing::bind_endpoint(loop_));
    client_.emplace(p2p::testing::bind_endpoint(loop_));
    auto r = p2p::Router::builder(*server_, loop_.ex())
                 .accept(std::string(kAlpn), p2p::testing::handler([this](Connection c) -> asio::awaitable<void> {
                   // One coroutine serves the whole connection: it queues each stream it accepts
                   // and ends when accept_bi yields no stream.
                   for (;;) {
                     auto bi = co_await c.accept_bi();
                     if (!bi) co_return;
                     // Taken after the co_await and released at the end of each pass, so the mutex
                     // is never held while the coroutine is suspended.
                     std::lock_guard lock(mu_);
                     accepted_.push_back(std::move(*bi));
                     cv_.notify_all();
                   }
                 }))
                 .spawn();
    ASSERT_OK(r);
    router_.emplace(std::move(*r));
    auto conn = loop_.run(client_->connect(server_->node_addr(), std::string(kAlpn)));
    ASSERT_OK(conn);
    conn_.emplace(std::move(*conn));
  }
  void TearDown() override {
    // conn_ is still empty if SetUp stopped at a failed assertion.
    if (conn_) conn_->close(0, "");
  }

  BiStream open() {
    auto bi = loop_.run(conn_->open_bi());
    EXPECT_OK(bi);
    return std::move(*bi);
  }
  // The server's half of the next stream the client opened.
  BiStream next_server_stream() {
    // The wait blocks the test's own thread, so the push has to come from another one; the
    // predicate also covers a stream that was queued before the wait began.
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, testing::scaled(std::chrono::seconds(20)), [&] { return !accepted_.empty(); }));
    BiStream s = std::move(accepted_.front());
    accepted_.pop_front();
    return s;
  }
  void write_raw(p2p::SendStream& s, std::string_view bytes) { ASSERT_OK(loop_.run(s.write_all(bytes))); }
  Result<json::Json> recv(p2p::RecvStream& r, std::size_t max = kFrameMax) { return loop_.run(recv_json(r, max)); }

  static std::string header(uint32_t n) {
    // Most significant byte first: header(100) gives the bytes 0, 0, 0, 100. Tests use it to
    // announce a length that need not match the body they send.
    return {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
  }

  // Declared before the loop: the server's handler may still push a stream while the loop
  // winds down, so these must outlive it.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<BiStream> accepted_;
  // The endpoints, router and connection are declared after the loop and so are destroyed before
  // it.
  p2p::testing::Loop loop_;
  std::optional<Endpoint> server_, client_;
  std::optional<p2p::Router> router_;
  std::optional<Connection> conn_;
};

TEST(FrameBytesTest, LayoutIsBigEndianLengthThenCompactSortedBody) {
  json::Json ping = {{"t", "ping"}};
  std::string f = frame_bytes(ping);
  // The body is 12 bytes long, hence 0x0c. The explicit length 4 is needed because the literal
  // begins with zero bytes and would otherwise make an empty string.
  EXPECT_EQ(f, std::string("\0\0\0\x0c", 4) + R"({"t":"ping"})");
  json::Json keys = {{"t", 1}, {"a", 2}, {"Z", 3}};
  EXPECT_EQ(frame_bytes(keys).substr(4), R"({"Z":3,"a":2,"t":1})");
  json::Json text = "кот\"\\\n";
  EXPECT_EQ(frame_bytes(text).substr(4), "\"кот\\\"\\\\\\n\"");
}

TEST_F(FramedTest, RoundTripsValuesBackToBackAndLeavesRawBytesUnread) {
  auto [cs, cr] = open();
  std::vector<json::Json> values = {json::Json{{"t", "ping"}, {"n", 7}}, json::Json::array({1, "x", nullptr}),
                                    json::Json("строка"), json::Json(42)};
  for (const auto& v : values) ASSERT_OK(loop_.run(send_json(cs, v)));
  // Unframed bytes directly after the last frame: a reader that fetched more than each header
  // announces would swallow them.
  write_raw(cs, "RAW");
  ASSERT_OK(cs.finish());
  auto [ss, sr] = next_server_stream();
  for (const auto& v : values) {
    auto got = recv(sr);
    ASSERT_OK(got);
    EXPECT_EQ(*got, v);
  }
  auto rest = loop_.run(sr.read_to_end(100));
  ASSERT_OK(rest);
  EXPECT_EQ(std::string(rest->begin(), rest->end()), "RAW");
}

TEST_F(FramedTest, AcceptsTheLimitAndRefusesOneMoreBeforeReadingTheBody) {
  // 8 MiB exactly: a JSON string of kFrameMax - 2 characters plus its quotes.
  auto [cs, cr] = open();
  std::string big(kFrameMax - 2, 'a');
  ASSERT_OK(loop_.run(send_json(cs, json::Json(big))));
  ASSERT_OK(cs.finish());
  auto [ss, sr] = next_server_stream();
  auto got = recv(sr);
  ASSERT_OK(got);
  EXPECT_EQ(got->get<std::string>().size(), big.size());

  auto [cs2, cr2] = open();
  // The header alone is over the limit. The five bytes stand where the body would begin, so
  // finding them later shows that the refusal came first.
  write_raw(cs2, header(kFrameMax + 1) + "after");
  ASSERT_OK(cs2.finish());
  auto [ss2, sr2] = next_server_stream();
  auto refused = recv(sr2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().long_text(), "слишком длинный заголовок");
  auto rest = loop_.run(sr2.read_to_end(100));  // no body byte was consumed
  ASSERT_OK(rest);
  EXPECT_EQ(std::string(rest->begin(), rest->end()), "after");
}

TEST_F(FramedTest, SmallerLimitRefusesLongerFrames) {
  auto [cs, cr] = open();
  ASSERT_OK(loop_.run(send_json(cs, json::Json(std::string(300, 'x')))));
  ASSERT_OK(cs.finish());
  auto [ss, sr] = next_server_stream();
  // 300 characters and two quotes make 302 bytes, which the writer accepts but this reader's limit
  // of 256 does not.
  auto r = recv(sr, 256);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "слишком длинный заголовок");
}

TEST_F(FramedTest, WriterRefusesValuesLongerThanTheLimit) {
  auto [cs, cr] = open();
  // With its quotes the text takes kFrameMax + 2 bytes, so send_json itself fails and the server's
  // half is not needed.
  auto r = loop_.run(send_json(cs, json::Json(std::string(kFrameMax, 'a'))));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::kLimit);
}

TEST_F(FramedTest, CutStreamsReportHowManyBytesArrived) {
  struct Case {
    std::string bytes;
    std::string error;
  };
  std::string body90(90, ' ');
  // The count starts anew with the body: the last case sends 94 bytes but reports 90, since the
  // four header bytes were already read as a complete header.
  const std::vector<Case> cases = {
      {"", "чтение: stream finished early (0 bytes read)"},
      {std::string("\0\0", 2), "чтение: stream finished early (2 bytes read)"},
      {header(100) + body90, "чтение: stream finished early (90 bytes read)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto [cs, cr] = open();
    if (!c.bytes.empty()) write_raw(cs, c.bytes);
    ASSERT_OK(cs.finish());
    auto [ss, sr] = next_server_stream();
    auto r = recv(sr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().long_text(), c.error);
  }
}

TEST_F(FramedTest, BodiesThatAreNotOneJsonValueFailWithTheReadersMessage) {
  // In turn: no body at all, text after a complete value, a value cut short, and a byte that is
  // not valid UTF-8. Each header matches its body, so the framing is sound and only the parsing
  // can fail.
  const std::vector<std::string> bodies = {"", "{\"t\":1} x", "{\"t\":", "\xff"};
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    auto [cs, cr] = open();
    write_raw(cs, header(uint32_t(body.size())) + body);
    ASSERT_OK(cs.finish());
    auto [ss, sr] = next_server_stream();
    auto r = recv(sr);
    ASSERT_FALSE(r);
    // The expected message is taken from json::parse on the same body, so the test does not depend
    // on the parser's wording.
    auto expected = json::parse(body);
    ASSERT_FALSE(expected);
    EXPECT_EQ(r.error().message(), expected.error().message());
  }
}

TEST_F(FramedTest, RepeatedKeyKeepsTheLaterValueAndSpacesAroundAreAllowed) {
  auto [cs, cr] = open();
  std::string body = " {\"t\":\"a\",\"t\":\"b\"}\n";
  write_raw(cs, header(uint32_t(body.size())) + body);
  ASSERT_OK(cs.finish());
  auto [ss, sr] = next_server_stream();
  auto r = recv(sr);
  ASSERT_OK(r);
  EXPECT_EQ((*r)["t"], "b");
}

TEST_F(FramedTest, ResetStreamFailsTheReadWithTheStreamsText) {
  auto [cs, cr] = open();
  // One of the 50 announced bytes is sent and the stream is left unfinished, so recv cannot
  // complete a value. The server half is taken before the reset, while the stream is known to have
  // arrived.
  write_raw(cs, header(50) + "{");
  auto [ss, sr] = next_server_stream();
  cs.reset(7);
  auto r = recv(sr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("чтение: ")) << r.error().long_text();
  EXPECT_NE(r.error().message(), "чтение: ");
}

TEST_F(FramedTest, WriteAfterPeerStoppedFailsWithTheStreamsText) {
  auto [cs, cr] = open();
  ASSERT_OK(loop_.run(send_json(cs, json::Json{{"t", "x"}})));
  auto [ss, sr] = next_server_stream();
  sr.stop(3);
  // The stop reaches the writer after a round trip; writing keeps failing from then on.
  Status last;
  // A default Status counts as success, so the loop runs until the first failed write, or gives up
  // after 200 texts of 64 KiB, 12.5 MiB in all.
  for (int i = 0; i < 200 && last; ++i) {
    last = loop_.run(send_json(cs, json::Json(std::string(64 * 1024, 'y'))));
  }
  ASSERT_FALSE(last);
  EXPECT_FALSE(last.error().message().empty());
}

}  // namespace
}  // namespace korvel
