// How peers find and reach an endpoint: its signed record on the discovery service (an
// id-only connect looks it up), and the address mapped on the home router.
#include <algorithm>
#include <mutex>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "platform/p2p/discovery.h"
#include "platform/p2p/discovery_server.h"
#include "platform/p2p/endpoint.h"
#include "tests/platform/p2p/p2p_test_util.h"
#include "tests/platform/p2p/portmap_responders.h"
#include "tests/platform/p2p/relay_test_util.h"
#include "tests/support/test_util.h"

namespace korvel::p2p {
namespace {

using namespace std::chrono_literals;
using testing::bind_endpoint;
using testing::echo_streams;
using testing::eventually;
using testing::handler;
using testing::LocalRelay;
using testing::Loop;
using testing::round_trip;

constexpr std::string_view kAlpn = "korvel/test/1";

// Leaves the relay and the direct addresses empty, so a connect has to find them from what the
// client knows or can look up.
NodeAddr id_only(const NodeId& id) {
  NodeAddr a;
  a.id = id;
  return a;
}

// Compares ports only; the IP address of the matching entry does not matter.
bool has_port(const NodeAddr& a, uint16_t port) {
  for (const auto& d : a.direct) {
    if (d.port() == port) return true;
  }
  return false;
}

// Plain HTTP on 127.0.0.1 for tests that need the service's answers to be wrong.
class LoopbackHttp {
 public:
  explicit LoopbackHttp(bool allow) { test_allow_loopback_http(allow); }
  // Passes false whatever the setting was before, so two of these scopes should not overlap.
  ~LoopbackHttp() { test_allow_loopback_http(false); }
};

// A discovery service that answers every request with the record text it is given.
class FixedRecordServer {
 public:
  std::string url() const { return fmt::format("http://127.0.0.1:{}", http_.port()); }
  // Locked because requests are answered from a handler that reads the same string. A new text
  // applies from the next request on.
  void set_record(std::string text) {
    std::lock_guard lock(mu_);
    record_ = std::move(text);
  }

 private:
  std::mutex mu_;
  std::string record_;
  // Declared last on purpose: the handler uses mu_ and record_, which are thus constructed before
  // the server starts and destroyed after it. The request is ignored, so every id gets the same
  // record.
  testing::LoopbackHttpServer http_{[this](const std::string&) {
    std::lock_guard lock(mu_);
    return testing::LoopbackHttpServer::Reply{"200 OK", "application/json", record_};
  }};
};

// The discovery service on 127.0.0.1 over plain HTTP, with the records it holds readable.
class LocalDiscovery {
 public:
  // http_ is the first member, so plain HTTP is allowed before the server listens and until after
  // it is gone.
  explicit LocalDiscovery(Loop& loop) : http_(true) {
    auto ep = server_.listen(loop.ex(), {asio::ip::make_address("127.0.0.1"), 0}, "/disc");
    if (!ep) {
      ADD_FAILURE() << ep.error().long_text();
      // A constructor cannot end the test with ASSERT, and going on would leave url_ empty, so the
      // whole process stops.
      std::abort();
    }
    // The server listens on port 0, so the real port is known only from the endpoint that listen()
    // returns.
    url_ = fmt::format("http://127.0.0.1:{}/disc", ep->port());
  }
  ~LocalDiscovery() { server_.stop(); }
  const std::string& url() const { return url_; }
  // Asks the server object directly, without a network request, hence the path without the "/disc"
  // prefix. A status other than 200 and a body that does not parse both give an empty result.
  std::optional<AddressRecord> record(const NodeId& id) {
    HttpAnswer a = server_.handle("GET", "/node/" + id.to_hex(), "");
    if (a.status != 200) return std::nullopt;
    auto r = AddressRecord::parse(a.body);
    if (!r) return std::nullopt;
    return *r;
  }
  // Zero stands for "no record yet", so callers can poll for the first one and compare later ones
  // by size.
  uint64_t seq(const NodeId& id) {
    auto r = record(id);
    return r ? r->seq : 0;
  }

 private:
  LoopbackHttp http_;
  DiscoveryServer server_;
  std::string url_;
};

TEST(EndpointDiscoveryTest, RestartedNodeIsReachedByIdAloneThroughTheRelaysDiscovery) {
  LocalRelay relay("/disc");
  ASSERT_FALSE(relay.discovery_url.empty());
  Loop loop;
  // Server and client share everything but the key: the relay's discovery service and the CA file
  // for its certificate.
  auto config = [&](const SecretKey& key) {
    EndpointConfig c = testing::loopback_config();
    c.secret_key = key;
    c.discovery.dns_url = relay.discovery_url;
    c.test_relay_ca_file = relay.ca_file;
    return c;
  };
  DiscoveryClientOptions probe_options;
  probe_options.extra_ca_file = relay.ca_file;
  auto probe = DiscoveryClient::create(relay.discovery_url, probe_options);
  ASSERT_OK(probe);
  // A failed lookup and a record without direct addresses both give 0, which no bound endpoint has
  // as its port, so polling simply goes on.
  auto published_port = [&](const NodeId& id) -> uint16_t {
    auto r = loop.run((*probe)->lookup(id));
    return r && !r->addr.direct.empty() ? r->addr.direct.front().port() : 0;
  };

  SecretKey key = SecretKey::generate();
  // Held in an optional so that the endpoint can be destroyed and created anew in the middle of
  // the test.
  std::optional<Endpoint> server(bind_endpoint(loop, config(key)));
  auto router = Router::builder(*server, loop.ex()).accept(std::string(kAlpn), handler(echo_streams)).spawn();
  ASSERT_OK(router);
  uint16_t first_port = server->node_addr().direct.at(0).port();
  // Publishing runs beside the test. Without this wait the client could look the id up before
  // there is a record.
  ASSERT_TRUE(eventually([&] { return published_port(key.public_key()) == first_port; }, 5s));

  Endpoint client = bind_endpoint(loop, config(SecretKey::generate()));
  auto conn = loop.run(client.connect(id_only(key.public_key()), std::string(kAlpn)), 20s);
  ASSERT_OK(conn);
  auto echoed = loop.run(round_trip(*conn, "по ключу"));
  ASSERT_OK(echoed);
  EXPECT_EQ(*echoed, "по ключу");
  conn->close(0, "");

  // The node restarts on another port; the client's address book still has the old one.
  loop.run(server->close());
  // The old endpoint is closed and destroyed before the new one is bound, so two endpoints with
  // the same key never run side by side.
  server.reset();
  server.emplace(bind_endpoint(loop, config(key)));
  // The first router was built on the endpoint that is now gone, so the new one needs its own to
  // accept streams.
  auto router2 = Router::builder(*server, loop.ex()).accept(std::string(kAlpn), handler(echo_streams)).spawn();
  ASSERT_OK(router2);
  uint16_t second_port = server->node_addr().direct.at(0).port();
  ASSERT_NE(second_port, first_port);
  // Until the new record has replaced the old one, a lookup could still return the port from
  // before the restart.
  ASSERT_TRUE(eventually([&] { return published_port(key.public_key()) == second_port; }, 5s));
  NodeAddr book{key.public_key(), std::nullopt, client.known_addrs(key.public_key())};
  // Without the stale entry the second connect would be the same case as the first; the point is
  // that it gets past an address that no longer answers.
  ASSERT_TRUE(has_port(book, first_port)) << "the address book keeps the old port";

  auto started = std::chrono::steady_clock::now();
  auto again = loop.run(client.connect(id_only(key.public_key()), std::string(kAlpn)), 20s);
  ASSERT_OK(again);
  // The 20 s above only keep the test from hanging. This tighter bound fails a connect that first
  // waits long on the dead address.
  EXPECT_LT(std::chrono::steady_clock::now() - started, korvel::testing::scaled(5s));
  EXPECT_EQ(again->remote_address().port(), second_port);
  echoed = loop.run(round_trip(*again, "после перезапуска"));
  ASSERT_OK(echoed);
  EXPECT_EQ(*echoed, "после перезапуска");
}

// All three records carry the server's real, reachable addresses, so a failed connect comes from
// checking the record and not from a wrong address.
TEST(EndpointDiscoveryTest, ConnectTakesOnlyAVerifiedRecord) {
  LoopbackHttp http(true);
  Loop loop;
  FixedRecordServer service;
  SecretKey key = SecretKey::generate();
  Endpoint server = bind_endpoint(loop, [&] {
    EndpointConfig c = testing::loopback_config();
    c.secret_key = key;
    return c;
  }());
  auto router = Router::builder(server, loop.ex()).accept(std::string(kAlpn), handler(echo_streams)).spawn();
  ASSERT_OK(router);

  const int64_t now = default_clock()->unix_ms();
  const std::string genuine =
      AddressRecord::make(key, server.node_addr(), uint64_t(now), now, std::chrono::seconds(3600)).to_text();
  std::string tampered = genuine;  // same reachable address, one signed member changed
  // Replaces the 10 characters of "ttl":3600 with as many others and leaves the signature alone.
  // If the text is not found, replace() throws, so an unchanged record cannot pass as the tampered
  // one. The number has to match the 3600 s given to make() above.
  tampered.replace(tampered.find("\"ttl\":3600"), 10, "\"ttl\":3599");
  NodeAddr claimed = server.node_addr();
  claimed.id = SecretKey::generate().public_key();
  // Signed by one fresh key and built from an address with another fresh id, so neither is the id
  // that the client asks for.
  const std::string foreign = AddressRecord::make(SecretKey::generate(), claimed, uint64_t(now), now,
                                                  std::chrono::seconds(3600)).to_text();
  struct Case {
    const char* name;
    std::string text;
    bool connects;
  };
  // The genuine record shows that the same setup does connect, so the two refusals are not caused
  // by the setup. Each case binds a new client, which knows no address from the case before.
  for (const auto& c : {Case{"tampered", tampered, false}, Case{"another node's", foreign, false},
                        Case{"genuine", genuine, true}}) {
    service.set_record(c.text);
    EndpointConfig cc = testing::loopback_config();
    cc.discovery.dns_url = service.url();
    Endpoint client = bind_endpoint(loop, cc);
    auto started = std::chrono::steady_clock::now();
    auto conn = loop.run(client.connect(id_only(key.public_key()), std::string(kAlpn)), 20s);
    // Holds for refusals too: a bad record must fail the connect soon and not leave it waiting for
    // its limit.
    EXPECT_LT(std::chrono::steady_clock::now() - started, korvel::testing::scaled(5s)) << c.name;
    if (c.connects) {
      ASSERT_OK(conn) << c.name;
      EXPECT_EQ(conn->remote_node_id(), key.public_key());
    } else {
      ASSERT_FALSE(conn) << c.name;
      EXPECT_EQ(conn.error().kind(), ErrorKind::kCrypto) << c.name << ": " << conn.error().long_text();
      EXPECT_NE(conn.error().long_text().find("запись адреса отвергнута"), std::string::npos)
          << conn.error().long_text();
    }
  }
}

TEST(EndpointDiscoveryTest, RecordIsPublishedAgainBeforeItsTtlAndAfterANetworkChange) {
  Loop loop;
  LocalDiscovery discovery(loop);
  struct Case {
    const char* name;
    std::chrono::seconds ttl;
    bool network_change;
  };
  // With a ttl of 3600 s no timed renewal is due within the 3 s waited below, so a new record
  // there comes from the network change. In the 2 s case nothing is triggered, and the renewal has
  // to come by itself.
  for (const auto& c : {Case{"half the ttl", 2s, false}, Case{"network change", 3600s, true}}) {
    EndpointConfig cfg = testing::loopback_config();
    cfg.discovery.dns_url = discovery.url();
    cfg.discovery.record_ttl = c.ttl;
    Endpoint ep = bind_endpoint(loop, cfg);
    ASSERT_TRUE(eventually([&] { return discovery.seq(ep.node_id()) != 0; }, 5s)) << c.name;
    auto record = discovery.record(ep.node_id());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->addr, ep.node_addr()) << c.name;
    EXPECT_EQ(record->ttl, c.ttl);
    // Read before the network change is reported; read afterwards, it could already be the new
    // number, and the wait would be for one more.
    uint64_t first = record->seq;
    if (c.network_change) ep.network_changed();
    // Strictly greater, so serving or storing the same record again does not count.
    EXPECT_TRUE(eventually([&] { return discovery.seq(ep.node_id()) > first; }, 3s)) << c.name;
  }
}

// Both sides of a connection that only the relay carries show the relay as the path in
// use from the first moment on, and at no moment show none.
TEST(EndpointPathReportTest, RelayedConnectionAlwaysShowsTheRelaySelected) {
  Loop loop;
  LocalRelay relay;
  Endpoint server = bind_endpoint(loop, relay.config(true));
  Endpoint client = bind_endpoint(loop, relay.config(true));
  // The handler captures both by reference. They are declared before the router and so outlive it.
  std::mutex mu;
  std::vector<std::string> server_seen;
  auto router = Router::builder(server, loop.ex())
                    .accept("korvel/test/1", handler([&](Connection c) -> asio::awaitable<void> {
                      {
                        std::lock_guard lock(mu);
                        // Noted before the first echo, so this is the path the server sees as soon
                        // as it is handed the connection.
                        server_seen.push_back(testing::selected_path(c));
                      }
                      co_await echo_streams(c);
                    }))
                    .spawn();
  ASSERT_OK(router);
  // Both sides must be connected to the relay first, as the address used below offers no other
  // way.
  ASSERT_TRUE(loop.run(server.wait_online(10s)));
  ASSERT_TRUE(loop.run(client.wait_online(10s)));
  NodeAddr addr;
  addr.id = server.node_id();
  // No direct address is given, so the relay is the only path the client is told about.
  addr.relay_url = relay.url;
  auto conn = loop.run(client.connect(addr, "korvel/test/1"), 30s);
  ASSERT_OK(conn);
  EXPECT_EQ(testing::selected_path(*conn), "relay");
  // A sample every 5 ms for 1.5 s, at most about 300, catches a short gap in the reported path
  // that a single check would miss.
  auto deadline = std::chrono::steady_clock::now() + 1500ms;
  while (std::chrono::steady_clock::now() < deadline) {
    ASSERT_EQ(testing::selected_path(*conn), "relay");
    std::this_thread::sleep_for(5ms);
  }
  auto echoed = loop.run(round_trip(*conn, "через relay"));
  ASSERT_OK(echoed);
  std::lock_guard lock(mu);
  // The handler notes the path before it echoes, so the finished round trip above guarantees that
  // the entry is there.
  ASSERT_EQ(server_seen.size(), 1u);
  EXPECT_EQ(server_seen[0], "relay");
}

// Four passes: UPnP and NAT-PMP, each once with close() and once with the endpoint merely dropped.
// Both responders serve all the passes.
TEST(EndpointPortMappingTest, MappedAddressAppearsInNodeAddrAndRecordAndIsRemovedOnCloseOrDrop) {
  Loop loop;
  LocalDiscovery discovery(loop);
  testing::UpnpResponder igd;
  // NAT-PMP's port is fixed; a loopback address of its own keeps it apart from other tests.
  const auto gateway_ip = asio::ip::make_address_v4("127.0.0.3");
  testing::GatewayResponder natpmp(5351, /*pcp=*/false, gateway_ip);
  if (!natpmp.ok()) GTEST_SKIP() << "port 5351 on 127.0.0.3 is taken";

  enum class Kind { kUpnp, kNatPmp };
  for (auto [kind, closed] : {std::pair{Kind::kUpnp, true}, std::pair{Kind::kNatPmp, true},
                              std::pair{Kind::kUpnp, false}, std::pair{Kind::kNatPmp, false}}) {
    std::string name = std::string(kind == Kind::kUpnp ? "UPnP" : "NAT-PMP") + (closed ? ", close" : ", drop");
    EndpointConfig cfg = testing::loopback_config();
    cfg.discovery.dns_url = discovery.url();
    cfg.port_mapping = true;
    cfg.port_map.attempt_timeout = 1500ms;
    cfg.port_map.pcp = kind == Kind::kNatPmp;  // refused by the NAT-PMP gateway first
    cfg.port_map.natpmp = kind == Kind::kNatPmp;
    cfg.port_map.upnp = kind == Kind::kUpnp;
    cfg.port_map.gateway = gateway_ip;
    cfg.port_map.pcp_port = 5351;
    if (kind == Kind::kUpnp) cfg.port_map.upnp_description_url = igd.desc_url();
    // The optional lets the test destroy the endpoint at a chosen point. `ep` refers into it and
    // must not be used after the reset below.
    std::optional<Endpoint> held(bind_endpoint(loop, cfg));
    Endpoint& ep = *held;
    // The bound port is the loopback entry's; a mapping may already be listed first.
    uint16_t port = 0;
    for (const SocketAddr& a : ep.node_addr().direct) {
      if (a.address().is_loopback()) {
        port = a.port();
        break;
      }
    }
    ASSERT_NE(port, 0) << name << ": " << fmt::format("{}", ep.node_addr());
    // The external port expected differs by responder: for a bound port of 40000 it is 40000 with
    // UPnP and 41000 with NAT-PMP.
    SocketAddr external(testing::kExternal, kind == Kind::kUpnp ? port : uint16_t(port + 1000));
    // Address and port must both match, so the loopback entry with the same port is not taken for
    // the UPnP mapping.
    auto listed = [&](const NodeAddr& a) { return std::ranges::find(a.direct, external) != a.direct.end(); };
    // PCP is refused first and libnatpmp retries on its own schedule: allow a loaded machine.
    ASSERT_TRUE(eventually([&] { return listed(ep.node_addr()); }, 45s)) << name << ": " << fmt::format("{}", ep.node_addr());
    // The mapping must also reach the published record, which means publishing again after the
    // address has changed; hence a wait of its own.
    EXPECT_TRUE(eventually(
        [&] {
          auto r = discovery.record(ep.node_id());
          return r && listed(r->addr);
        },
        3s))
        << name;
    // Dropped without close(), the endpoint still takes its mapping off the router.
    if (closed) loop.run(ep.close());
    // The checks below follow at once without polling, so the removal must have reached the
    // responder by the time this returns.
    held.reset();
    if (kind == Kind::kUpnp) {
      auto actions = igd.actions();
      ASSERT_FALSE(actions.empty());
      // Looks at the last action only, since adding the mapping came before it.
      EXPECT_EQ(actions.back(), "DeletePortMapping");
    } else {
      auto lifetimes = natpmp.lifetimes();
      ASSERT_FALSE(lifetimes.empty());
      // In NAT-PMP a request with lifetime 0 deletes a mapping.
      EXPECT_EQ(lifetimes.back(), 0u) << "the mapping was removed";
    }
  }
}

}  // namespace
}  // namespace korvel::p2p
