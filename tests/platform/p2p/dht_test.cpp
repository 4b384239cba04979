// Address records on a DHT of DHT-only sessions on 127.0.0.1 that bootstrap from each
// other; no packet leaves the machine.
#include "platform/p2p/dht.h"

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/json.h"
#include "platform/p2p/discovery.h"
#include "platform/p2p/endpoint.h"
#include "tests/platform/p2p/discovery_test_util.h"
#include "tests/platform/p2p/p2p_test_util.h"
#include "tests/platform/p2p/relay_test_util.h"
#include "tests/support/test_util.h"

namespace korvel::p2p {
namespace {

using namespace std::chrono_literals;
using testing::bind_endpoint;
using testing::echo_streams;
using testing::eventually;

// A put or lookup ends once the nodes nearest to the item have answered (about a second
// when one of them left); a loop of put-then-look gets room for many rounds.
constexpr auto kRoundsLimit = 60s;
using testing::handler;
using testing::Loop;
using testing::round_trip;
using testing::ScopedEnv;

constexpr std::string_view kAlpn = "korvel/test/1";
constexpr std::size_t kNodes = 8;

// kNodes sessions, each bootstrapping from all that started before it; a node that joins
// later bootstraps from the first.
class LocalDht {
 public:
  explicit LocalDht(Loop& loop) : loop_(loop) {
    std::vector<std::string> started;
    while (sessions_.size() < kNodes) {
      sessions_.push_back(start({}, started));
      auto at = loop_.run(sessions_.back()->wait_listening(10s));
      if (!at) {
        ADD_FAILURE() << at.error().long_text();
        std::abort();
      }
      started.push_back(fmt::format("127.0.0.1:{}", at->port()));
    }
    bootstrap_ = started.front();
  }

  std::shared_ptr<Dht> start(std::vector<std::string> bootstrap, std::vector<std::string> nodes = {}) {
    DhtOptions o;
    o.bootstrap = std::move(bootstrap);
    o.nodes = std::move(nodes);
    o.listen = "127.0.0.1:0";
    auto d = Dht::start(loop_.ex(), std::move(o));
    if (!d) {
      ADD_FAILURE() << d.error().long_text();
      std::abort();
    }
    return *d;
  }
  // A session that joins the DHT like a node that starts. It stays until the end, so
  // that lookups do not wait for a node that left.
  std::shared_ptr<Dht> join() { return joined_.emplace_back(start({bootstrap_})); }

  // Every session knows at least `n` other nodes.
  bool settled(std::size_t n) {
    return eventually(
        [&] {
          for (auto& s : sessions_) {
            auto c = loop_.run(s->node_count());
            if (!c || *c < n) return false;
          }
          return true;
        },
        60s);
  }

  const std::string& bootstrap() const { return bootstrap_; }
  std::shared_ptr<Dht> session(std::size_t i) { return sessions_.at(i); }

 private:
  Loop& loop_;
  std::string bootstrap_;
  std::vector<std::shared_ptr<Dht>> sessions_;
  std::vector<std::shared_ptr<Dht>> joined_;
};

std::shared_ptr<DiscoveryClient> dht_client(std::shared_ptr<Dht> dht) {
  DiscoveryClientOptions o;
  o.dht = std::move(dht);
  auto c = DiscoveryClient::create("", std::move(o));
  EXPECT_OK(c);
  return *c;
}

NodeAddr addr_on_port(uint16_t port) {
  NodeAddr a;
  a.relay_url = "https://relay.example.org";
  a.direct = {SocketAddr(asio::ip::make_address("192.0.2.7"), port)};
  return a;
}

uint16_t found_port(Loop& loop, DiscoveryClient& c, const NodeId& id) {
  auto r = loop.run(c.lookup(id));
  return r && !r->addr.direct.empty() ? r->addr.direct.front().port() : 0;
}

TEST(DhtTest, RestartedNodeIsFoundByIdAndRecordsOfOtherKeysAreRefused) {
  Loop loop;
  LocalDht dht(loop);
  ASSERT_TRUE(dht.settled(3)) << "the local DHT did not fill its routing tables";
  auto reader = dht_client(dht.session(kNodes - 1));
  SecretKey key = SecretKey::generate();

  // A publish lands once the new session's table holds nodes; the record is then found
  // from another session.
  auto publish_until_found = [&](DiscoveryClient& c, uint16_t port) {
    return eventually(
        [&] {
          (void)loop.run(c.publish(key, addr_on_port(port)));
          return found_port(loop, *reader, key.public_key()) == port;
        },
        kRoundsLimit);
  };
  std::uint64_t first_seq = 0;
  {
    auto node = dht_client(dht.join());
    ASSERT_TRUE(publish_until_found(*node, 4000));
    first_seq = node->last_published_seq();
  }
  // The node restarts on another port with a new session and no memory of its seq.
  auto restarted = dht_client(dht.join());
  ASSERT_TRUE(publish_until_found(*restarted, 4100));
  EXPECT_GT(restarted->last_published_seq(), first_seq);
  // Another session finds the new record too; on a loaded machine one of its lookups can
  // come back empty when DHT queries time out, so it looks again.
  auto fresh = dht_client(dht.session(1));
  Result<AddressRecord> found = std::unexpected(Error(ErrorKind::kNotFound, "не искали"));
  ASSERT_TRUE(eventually([&] { return (found = loop.run(fresh->lookup(key.public_key()))).has_value(); }, kRoundsLimit))
      << found.error().long_text();
  EXPECT_EQ(found->addr, [&] {
    NodeAddr a = addr_on_port(4100);
    a.id = key.public_key();
    return a;
  }());

  // Items of a key hold only what that key stored, but what it stored may still be a
  // record signed by another key: such a record is refused.
  std::int64_t now = default_clock()->unix_ms();
  SecretKey other = SecretKey::generate();
  AddressRecord foreign = AddressRecord::make(other, addr_on_port(4200), 1, now, 600s);
  json::Json claimed = *json::parse(foreign.to_text());
  struct Case {
    const char* name;
    SecretKey owner;
    std::string text;
  } cases[] = {
      {"another node's record", SecretKey::generate(), foreign.to_text()},
      {"claims the owner but signed by another key", SecretKey::generate(), ""},
  };
  claimed["id"] = cases[1].owner.public_key().to_hex();
  cases[1].text = json::dump_canonical(claimed);
  for (const auto& c : cases) {
    ASSERT_TRUE(eventually(
        [&] {
          (void)loop.run(dht.session(3)->put(c.owner, c.text, now));
          auto item = loop.run(reader->lookup(c.owner.public_key()));
          return !item && item.error().kind() == ErrorKind::kCrypto;
        },
        kRoundsLimit))
        << c.name;
    auto r = loop.run(fresh->lookup(c.owner.public_key()));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), ErrorKind::kCrypto) << c.name << ": " << r.error().long_text();
    EXPECT_NE(r.error().long_text().find("запись адреса отвергнута"), std::string::npos) << r.error().long_text();
  }

  auto missing = loop.run(reader->lookup(SecretKey::generate().public_key()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::kNotFound) << missing.error().long_text();
}

TEST(DhtTest, RefusesBadSettingsAndOversizedValues) {
  Loop loop;
  for (const char* bad : {"no-port", "host:0", "host:70000", "a b:1", ":5"}) {
    DhtOptions o;
    o.bootstrap = {bad};
    o.listen = "127.0.0.1:0";
    EXPECT_FALSE(Dht::start(loop.ex(), o)) << bad;
  }
  DhtOptions o;
  o.bootstrap = {};
  o.listen = "127.0.0.1:0";
  o.timeout = 2s;
  auto d = Dht::start(loop.ex(), o);
  ASSERT_OK(d);
  auto r = loop.run((*d)->put(SecretKey::generate(), std::string(kDhtValueMax + 1, 'x'), 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::kLimit);
}

TEST(EndpointDhtTest, RestartedNodeIsReachedByIdAloneThroughTheDht) {
  Loop loop;
  LocalDht dht(loop);
  ASSERT_TRUE(dht.settled(3));
  ScopedEnv bootstrap("KORVEL_DHT_BOOTSTRAP", dht.bootstrap());
  auto config = [&](const SecretKey& key) {
    EndpointConfig c = testing::loopback_config();
    c.secret_key = key;
    c.discovery.dht = true;
    return c;
  };
  auto reader = dht_client(dht.session(2));
  SecretKey key = SecretKey::generate();
  Endpoint client = bind_endpoint(loop, config(SecretKey::generate()));
  EXPECT_NE(client.describe().find("DHT да"), std::string::npos) << client.describe();
  NodeAddr by_id;
  by_id.id = key.public_key();

  uint16_t last_port = 0;
  for (const char* round : {"first start", "after a restart"}) {
    // From the bind of the (restarted) device to a connection made by its id alone: the
    // earlier session of a restarted device still stands in the others' tables, and a
    // walk of the DHT waits about 15 s on it; the put and the lookups end before that.
    const auto started = std::chrono::steady_clock::now();
    Endpoint server = bind_endpoint(loop, config(key));
    auto router = Router::builder(server, loop.ex()).accept(std::string(kAlpn), handler(echo_streams)).spawn();
    ASSERT_OK(router);
    uint16_t port = server.node_addr().direct.at(0).port();
    ASSERT_NE(port, last_port);
    // The endpoint publishes on its own.
    ASSERT_TRUE(eventually([&] { return found_port(loop, *reader, key.public_key()) == port; }, 15s)) << round;
    auto conn = loop.run(client.connect(by_id, std::string(kAlpn)), 15s);
    ASSERT_OK(conn) << round;
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    EXPECT_LT(took, korvel::testing::scaled(15s)) << round;
    std::printf("%s: reached by id %lld ms after the bind\n", round, static_cast<long long>(took.count()));
    EXPECT_EQ(conn->remote_node_id(), key.public_key());
    EXPECT_EQ(conn->remote_address().port(), port) << round;
    auto echoed = loop.run(round_trip(*conn, round));
    ASSERT_OK(echoed);
    EXPECT_EQ(*echoed, round);
    conn->close(0, "");
    loop.run(server.close());
    last_port = port;
  }
}

}  // namespace
}  // namespace korvel::p2p
