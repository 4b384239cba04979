/*
 * Checks signed address records, the HTTP service that stores them and the client that publishes
 * and looks them up. Records are signed with fixed keys, then parsed straight from text, handed to
 * the server by direct calls, or sent over HTTP on 127.0.0.1. Tests that give a client a plain
 * http address first switch on the permission for it and switch it off at the end. Two small local
 * servers, one that stays silent and one that answers in chunks, drive the client into its time
 * and size limits.
 */
#include "platform/p2p/discovery.h"

#include <atomic>
#include <thread>

#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "base/codec.h"
#include "base/json.h"
#include "platform/p2p/discovery_server.h"
#include "tests/platform/p2p/p2p_test_util.h"
#include "tests/support/test_util.h"

namespace korvel::p2p {
namespace {

using testing::Loop;

// The same number gives the same key each time, so a test can name a node by a number and rebuild
// its public key wherever it needs it.
SecretKey key_of(uint8_t b) {
  std::array<uint8_t, 32> seed;
  seed.fill(b);
  return *SecretKey::from_bytes(seed);
}

// Both addresses come from ranges reserved for documentation, so they belong to no real host. They
// share `port`, which lets a test tell two records apart by that number alone. The id is left
// unset.
NodeAddr sample_addr(uint16_t port) {
  NodeAddr a;
  a.relay_url = "https://relay.example.org";
  a.direct = {SocketAddr(asio::ip::make_address("192.0.2.7"), port),
              SocketAddr(asio::ip::make_address("2001:db8::1"), port)};
  return a;
}

// A fixed time in Unix milliseconds, so that the age of a record does not depend on the real
// clock.
constexpr std::int64_t kNow = 1'704'067'200'000;

TEST(AddressRecordTest, RoundTripsAndVerifies) {
  SecretKey k = key_of(1);
  AddressRecord r = AddressRecord::make(k, sample_addr(4000), 7, kNow, std::chrono::seconds(600));
  std::string text = r.to_text();
  auto back = AddressRecord::parse_verified(text, k.public_key(), kNow + 1000);
  ASSERT_OK(back);
  EXPECT_EQ(back->addr.id, k.public_key());
  EXPECT_EQ(back->addr.relay_url, r.addr.relay_url);
  EXPECT_EQ(back->addr.direct, r.addr.direct);
  EXPECT_EQ(back->seq, 7u);
  // Writing the parsed record out again must give the same bytes, not just equal fields.
  EXPECT_EQ(back->to_text(), text);
}

// Each case edits a valid record's JSON; every edit must be refused with the given kind.
TEST(AddressRecordTest, RefusesTamperedAndOutOfBoundsRecords) {
  SecretKey k = key_of(1);
  SecretKey other = key_of(2);
  AddressRecord good = AddressRecord::make(k, sample_addr(4000), 7, kNow, std::chrono::seconds(600));
  // Each call starts from a fresh copy of the good record, so edits do not add up. The signature
  // stays that of the unedited record unless `fn` replaces it.
  auto edit = [&](auto fn) {
    json::Json j = *json::parse(good.to_text());
    fn(j);
    return json::dump_canonical(j);
  };
  AddressRecord foreign =
      AddressRecord::make(other, sample_addr(4000), 7, kNow, std::chrono::seconds(600));
  std::string foreign_text = foreign.to_text();
  // Signed by `other` but claiming k's id.
  std::string wrong_key = edit([&](json::Json& j) { j["sig"] = hex_encode(foreign.sig); });
  // The old signature does not cover this list either, yet kLimit is expected: the count has to be
  // checked before the signature.
  std::string too_many = edit([&](json::Json& j) {
    json::Json addrs = json::Json::array();
    for (int i = 0; i < 17; ++i) addrs.push_back("192.0.2.1:1");
    j["addrs"] = addrs;
  });
  std::string float_seq = good.to_text();
  // Edited as text to keep the exact spelling 7.0; the 7 passed as length is that of "seq":7 with
  // its quotes.
  float_seq.replace(float_seq.find("\"seq\":7"), 7, "\"seq\":7.0");
  // The expected kind tells which check refused the record. Edits of form or range break the
  // signature as well, so kParse, kLimit or kInvalid there means that those checks come first.
  // `now` differs from kNow only in the two time cases: 600'000 ms after signing is exactly the
  // 600 s lifetime, so a record is already expired at that moment, and the other reads it ten
  // minutes before it was made.
  struct Case {
    const char* name;
    std::string text;
    ErrorKind kind;
    std::int64_t now = kNow;
  } cases[] = {
      {"changed address", edit([](json::Json& j) { j["addrs"][0] = "198.51.100.1:4000"; }),
       ErrorKind::kCrypto},
      {"changed seq", edit([](json::Json& j) { j["seq"] = 8; }), ErrorKind::kCrypto},
      {"relay removed", edit([](json::Json& j) { j.erase("relay"); }), ErrorKind::kCrypto},
      {"wrong key", wrong_key, ErrorKind::kCrypto},
      {"another node's record", foreign_text, ErrorKind::kCrypto},
      {"expired", good.to_text(), ErrorKind::kNotFound, kNow + 600'000},
      {"from the future", good.to_text(), ErrorKind::kInvalid, kNow - 10 * 60'000},
      {"too many addresses", too_many, ErrorKind::kLimit},
      {"extra member", edit([](json::Json& j) { j["x"] = 1; }), ErrorKind::kParse},
      {"port zero", edit([](json::Json& j) { j["addrs"][0] = "192.0.2.7:0"; }), ErrorKind::kParse},
      {"unspecified address", edit([](json::Json& j) { j["addrs"][0] = "0.0.0.0:5"; }),
       ErrorKind::kParse},
      {"plain http relay", edit([](json::Json& j) { j["relay"] = "http://relay.example.org"; }),
       ErrorKind::kParse},
      {"ttl over a day", edit([](json::Json& j) { j["ttl"] = 86401; }), ErrorKind::kInvalid},
      {"float seq", float_seq, ErrorKind::kInvalid},
      {"oversized", std::string(kRecordMaxBytes + 1, ' '), ErrorKind::kLimit},
      {"not JSON", "{\"v\":1", ErrorKind::kParse},
  };
  for (const auto& c : cases) {
    auto r = AddressRecord::parse_verified(c.text, k.public_key(), c.now);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name << ": " << r.error().long_text();
  }
}

class DiscoveryServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come before any client is created, because the address built below is plain http.
    test_allow_loopback_http(true);
    server_ = std::make_unique<DiscoveryServer>(DiscoveryServerOptions{});
    // Port 0 lets the system pick a free one; the real number comes back in `ep` and goes into
    // url_.
    auto ep = server_->listen(loop_.ex(), {asio::ip::make_address("127.0.0.1"), 0}, "/disc");
    ASSERT_OK(ep);
    url_ = fmt::format("http://127.0.0.1:{}/disc", ep->port());
  }
  void TearDown() override {
    server_->stop();
    test_allow_loopback_http(false);
  }
  std::shared_ptr<DiscoveryClient> client(DiscoveryClientOptions o = {}) {
    auto c = DiscoveryClient::create(url_, std::move(o));
    EXPECT_OK(c);
    return *c;
  }

  // Declared before server_ and so destroyed after it: the server was given this loop's executor.
  Loop loop_{2};
  std::unique_ptr<DiscoveryServer> server_;
  std::string url_;
};

TEST_F(DiscoveryServiceTest, PublishedAddressIsFoundAndNewerReplacesIt) {
  SecretKey k = key_of(3);
  auto pub = client();
  auto other = client();
  ASSERT_OK(loop_.run(pub->publish(k, sample_addr(4000))));
  auto found = loop_.run(other->lookup(k.public_key()));
  ASSERT_OK(found);
  EXPECT_EQ(found->addr.direct, sample_addr(4000).direct);
  EXPECT_EQ(found->addr.relay_url, sample_addr(4000).relay_url);

  // The node restarted on a new port: a fresh client (no memory of the old seq) publishes
  // later; its seq comes from the clock and still goes forward.
  std::uint64_t first_seq = pub->last_published_seq();
  auto restarted = client();
  NodeAddr moved = sample_addr(4100);
  // Without a relay in the second record, a found relay would mean that the server merged the two
  // instead of replacing the first.
  moved.relay_url.reset();
  ASSERT_OK(loop_.run(restarted->publish(k, moved)));
  EXPECT_GT(restarted->last_published_seq(), first_seq);
  found = loop_.run(other->lookup(k.public_key()));
  ASSERT_OK(found);
  EXPECT_EQ(found->addr.direct, moved.direct);
  EXPECT_FALSE(found->addr.relay_url);
  EXPECT_EQ(server_->record_count(), 1u);
}

TEST_F(DiscoveryServiceTest, UnknownNodeIsNotFound) {
  auto r = loop_.run(client()->lookup(key_of(9).public_key()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::kNotFound);
}

// Calls the server's handler directly, so that it gets records and paths that a well-behaved
// client would not send.
TEST_F(DiscoveryServiceTest, ServerRefusesReplaysAndForgeries) {
  SecretKey k = key_of(4);
  std::string path = "/node/" + k.public_key().to_hex();
  std::int64_t now = default_clock()->unix_ms();
  AddressRecord older = AddressRecord::make(k, sample_addr(1), 10, now, std::chrono::seconds(600));
  AddressRecord newer = AddressRecord::make(k, sample_addr(2), 11, now, std::chrono::seconds(600));
  EXPECT_EQ(server_->handle("PUT", path, newer.to_text()).status, 200);
  EXPECT_EQ(server_->handle("PUT", path, newer.to_text()).status, 200);  // the same again
  EXPECT_EQ(server_->handle("PUT", path, older.to_text()).status, 409);
  // The same seq 11 with another address. An equal seq is accepted only when the record is the one
  // already stored, otherwise two different records could both count as the newest.
  AddressRecord same_seq = AddressRecord::make(k, sample_addr(3), 11, now, std::chrono::seconds(600));
  EXPECT_EQ(server_->handle("PUT", path, same_seq.to_text()).status, 409);

  // Stored under another node's id, and a record whose address was changed.
  std::string other_path = "/node/" + key_of(5).public_key().to_hex();
  // The signature is good and the seq is new for this path, but the signer is not the node that
  // the path names.
  EXPECT_EQ(server_->handle("PUT", other_path, newer.to_text()).status, 400);
  std::string tampered = newer.to_text();
  // Both addresses are 9 characters long, so the JSON stays well formed and only the signature can
  // give the change away.
  tampered.replace(tampered.find("192.0.2.7"), 9, "192.0.2.8");
  EXPECT_EQ(server_->handle("PUT", path, tampered).status, 400);
  EXPECT_EQ(server_->handle("DELETE", path, "").status, 405);
  EXPECT_EQ(server_->handle("GET", "/node/zz", "").status, 404);

  // The lookup through HTTP still gives the newest record.
  auto found = loop_.run(client()->lookup(k.public_key()));
  ASSERT_OK(found);
  EXPECT_EQ(found->seq, 11u);
  EXPECT_EQ(found->addr.direct, sample_addr(2).direct);
}

TEST_F(DiscoveryServiceTest, PublishRefusedByServerIsAnError) {
  SecretKey k = key_of(6);
  // A client takes its seq from the clock, so a stored seq 60'000 ms ahead stays above it for the
  // next minute. The record's own time is set back to the present, so that it is not refused as
  // coming from the future.
  std::int64_t later = default_clock()->unix_ms() + 60'000;
  AddressRecord ahead = AddressRecord::make(k, sample_addr(1), static_cast<uint64_t>(later), later - 60'000,
                                            std::chrono::seconds(600));
  ASSERT_EQ(server_->handle("PUT", "/node/" + k.public_key().to_hex(), ahead.to_text()).status, 200);
  auto r = loop_.run(client()->publish(k, sample_addr(2)));  // its seq is below the stored one
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::kDenied) << r.error().long_text();
}

TEST(DiscoveryServerTest, BoundsRecordCountAndDropsExpired) {
  auto clock = std::make_shared<ManualClock>();
  DiscoveryServerOptions o;
  o.max_records = 2;
  // The server and `put` read the same manual clock, so records age only when the test advances
  // it.
  o.clock = clock;
  DiscoveryServer server(o);
  auto put = [&](uint8_t n) {
    SecretKey k = key_of(n);
    AddressRecord r = AddressRecord::make(k, sample_addr(1), 1, clock->unix_ms(), std::chrono::seconds(60));
    return server.handle("PUT", "/node/" + k.public_key().to_hex(), r.to_text()).status;
  };
  EXPECT_EQ(put(1), 200);
  EXPECT_EQ(put(2), 200);
  // Two live records fill the limit, and a third node is turned away rather than pushing one out.
  EXPECT_EQ(put(3), 503);
  clock->advance(std::chrono::seconds(61));
  EXPECT_EQ(server.handle("GET", "/node/" + key_of(1).public_key().to_hex(), "").status, 404);
  // 61 s is past the 60 s lifetime of the first two, so both make room. This record is signed at
  // the advanced time and is the only one left, hence the count of 1.
  EXPECT_EQ(put(3), 200);
  EXPECT_EQ(server.record_count(), 1u);
}

TEST(DiscoveryClientTest, SilentServerTimesOut) {
  test_allow_loopback_http(true);
  Loop loop(2);
  asio::io_context io;
  // The system completes connections to a listening socket even if nobody accepts them, so the
  // client connects and then waits for an answer, which is the wait that must time out.
  asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});  // never answers
  DiscoveryClientOptions o;
  o.timeout = std::chrono::milliseconds(300);
  auto c = DiscoveryClient::create(fmt::format("http://127.0.0.1:{}", silent.local_endpoint().port()), o);
  ASSERT_OK(c);
  auto start = std::chrono::steady_clock::now();
  auto r = loop.run((*c)->lookup(key_of(1).public_key()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::kTimeout);
  // Far above the 300 ms limit, to leave room for a slow machine, yet low enough to show that the
  // set limit is the one applied.
  EXPECT_LT(std::chrono::steady_clock::now() - start, korvel::testing::scaled(std::chrono::seconds(3)));
  test_allow_loopback_http(false);
}

// Answers every request on 127.0.0.1 with one response whose body comes in chunks of
// `chunk` bytes (Transfer-Encoding: chunked), on a thread of its own.
class ChunkedServer {
 public:
  ChunkedServer(std::string body, std::size_t chunk)
      : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}), body_(std::move(body)), chunk_(chunk) {
    // Started in the constructor's body, when all the members that the thread uses are already
    // built.
    thread_ = std::thread([this] {
      std::error_code ec;
      while (!stop_) {
        asio::ip::tcp::socket s(io_);
        acceptor_.accept(s, ec);
        // Checked again after accept, because the connection that wakes it may be the destructor's
        // and not a client's.
        if (ec || stop_) return;
        asio::streambuf head;
        asio::read_until(s, head, "\r\n\r\n", ec);
        std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                          "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
        for (std::size_t at = 0; at < body_.size(); at += chunk_) {
          std::string_view part = std::string_view(body_).substr(at, chunk_);
          // Each chunk is headed by its size in hex. With chunk_ = 17, a body of 20 bytes goes out
          // as "11" with 17 bytes and "3" with the remaining 3, since substr stops at the end of
          // the body.
          out += fmt::format("{:x}\r\n{}\r\n", part.size(), part);
        }
        // A chunk of size zero ends the body.
        out += "0\r\n\r\n";
        asio::write(s, asio::buffer(out), ec);
      }
    });
  }
  ~ChunkedServer() {
    // Set before the connection below, so that the woken thread sees it and returns; joining then
    // keeps the members alive until the thread is done with them.
    stop_ = true;
    std::error_code ec;
    asio::ip::tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);  // wakes the blocking accept
    thread_.join();
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}", acceptor_.local_endpoint().port()); }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::string body_;
  std::size_t chunk_;
  // Atomic because the destructor writes it while the server's thread reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(DiscoveryClientTest, ReadsChunkedBodiesWithinTheSizeLimit) {
  test_allow_loopback_http(true);
  Loop loop(2);
  SecretKey k = key_of(7);
  std::int64_t now = default_clock()->unix_ms();
  std::string record = AddressRecord::make(k, sample_addr(4300), 5, now, std::chrono::seconds(600)).to_text();
  {
    // Pieces of 17 bytes cut the record at arbitrary places, so the lookup succeeds only if the
    // client joins them before parsing.
    ChunkedServer server(record, 17);
    auto c = DiscoveryClient::create(server.url());
    ASSERT_OK(c);
    auto found = loop.run((*c)->lookup(k.public_key()));
    ASSERT_OK(found);
    EXPECT_EQ(found->addr.direct, sample_addr(4300).direct);
  }
  {
    // Leading spaces are valid JSON, so size is the only ground for refusal. No single chunk of
    // 4096 bytes is over the limit, so the client has to count their sum.
    ChunkedServer server(std::string(20000, ' ') + record, 4096);  // over 16 KiB in all
    auto c = DiscoveryClient::create(server.url());
    ASSERT_OK(c);
    auto r = loop.run((*c)->lookup(k.public_key()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::kLimit) << r.error().long_text();
  }
  test_allow_loopback_http(false);
}

TEST(DiscoveryClientTest, RefusesBadServiceUrls) {
  // Refused while the client is created, before any request. Plain http fails here because the
  // loopback permission is off and the host is not local.
  for (const char* url : {"ftp://x", "http://example.org", "https://", "https://h:0",
                          "https://h?q=1", "https://u@h"}) {
    EXPECT_FALSE(DiscoveryClient::create(url)) << url;
  }
  // A base path with a trailing slash is allowed.
  EXPECT_OK(DiscoveryClient::create("https://disc.example.org/base/"));
}

}  // namespace
}  // namespace korvel::p2p
