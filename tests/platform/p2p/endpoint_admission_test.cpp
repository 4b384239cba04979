// The caps for connections of unknown nodes: a stranger under thousands of fresh ids
// (each id costs it nothing) against a server whose admission check knows three nodes.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>
#include <gtest/gtest.h>

#include "base/runtime.h"
#include "platform/p2p/endpoint.h"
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

// The ids whose connections the server's handler has seen; the handler holds each
// connection until it ends.
struct Seen {
  std::mutex mu;
  std::multiset<NodeId> ids;
  std::atomic<int> open{0};
  bool has(const NodeId& id) {
    std::lock_guard lock(mu);
    return ids.count(id) > 0;
  }
  void forget(const NodeId& id) {
    std::lock_guard lock(mu);
    ids.erase(id);
  }
};

TEST(EndpointAdmissionTest, StrangerUnderFreshIdsCannotKeepKnownNodesOut) {
  Loop loop;
  EndpointConfig scfg = loopback_config();
  const EndpointLimits limits = scfg.limits;
  Endpoint server = bind_endpoint(loop, scfg);
  // An own device, a contact and a family member, as the link knows them.
  std::vector<Endpoint> known;
  std::set<NodeId> known_ids;
  for (int i = 0; i < 3; ++i) {
    known.push_back(bind_endpoint(loop));
    known_ids.insert(known.back().node_id());
  }
  server.set_admission([known_ids](const NodeId& id) { return known_ids.contains(id); });
  auto seen = std::make_shared<Seen>();
  auto router = Router::builder(server, loop.ex())
                    .accept(std::string(kAlpn), handler([seen](Connection c) -> asio::awaitable<void> {
                              {
                                std::lock_guard lock(seen->mu);
                                seen->ids.insert(c.remote_node_id());
                              }
                              ++seen->open;
                              (void)co_await c.closed();
                              --seen->open;
                            }))
                    .spawn();
  ASSERT_OK(router);

#ifdef __SANITIZE_ADDRESS__
  // A sanitizer build handshakes about ten times slower; fewer ids still overrun every cap
  // many times over, and a known node's connect beside 50 stranger handshakes takes longer.
  constexpr int kStrangers = 400;
  constexpr auto kKnownConnectBound = 5000ms;
#else
  constexpr int kStrangers = 2000;
  constexpr auto kKnownConnectBound = 1000ms;
#endif
  constexpr int kBatch = 50;  // in flight at once, below the handshakes allowed per source
  std::vector<Endpoint> held_eps;
  std::vector<Connection> held;  // the strangers' connections that got in, kept open
  std::chrono::milliseconds slowest{0};
  std::size_t most_open = 0;
  for (int done = 0; done < kStrangers; done += kBatch) {
    std::vector<Endpoint> batch;
    for (int i = 0; i < kBatch; ++i) batch.push_back(bind_endpoint(loop));
    // The strangers dial all at once; the known nodes dial meanwhile.
    auto results = std::make_shared<std::vector<std::optional<Result<Connection>>>>(kBatch);
    auto left = std::make_shared<std::atomic<int>>(kBatch);
    auto all_done = std::make_shared<OneShot<bool>>();
    for (int i = 0; i < kBatch; ++i) {
      asio::co_spawn(asio::make_strand(loop.ex()),
                     [](Endpoint ep, NodeAddr to, std::shared_ptr<std::vector<std::optional<Result<Connection>>>> out,
                        int i, std::shared_ptr<std::atomic<int>> left,
                        std::shared_ptr<OneShot<bool>> done) -> asio::awaitable<void> {
                       (*out)[i] = co_await with_timeout(ep.connect(std::move(to), std::string(kAlpn)),
                                                          korvel::testing::scaled(15s));
                       if (left->fetch_sub(1) == 1) done->set(true);
                     }(batch[i], server.node_addr(), results, i, left, all_done),
                     asio::detached);
    }
    for (Endpoint& k : known) {
      const auto start = std::chrono::steady_clock::now();
      auto conn =
          loop.run(with_timeout(k.connect(server.node_addr(), std::string(kAlpn)), korvel::testing::scaled(15s)));
      ASSERT_OK(conn) << "after " << done << " strangers";
      ASSERT_TRUE(korvel::testing::eventually([&] { return seen->has(k.node_id()); }, 5s)) << "after " << done << " strangers";
      slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start));
      seen->forget(k.node_id());
      conn->close(0, "");
    }
    (void)loop.run(all_done->wait());
    most_open = std::max(most_open, loop.run(server.test_connection_count()));
    // What got in stays open; the refused ones end, and so do their endpoints.
    std::this_thread::sleep_for(100ms);
    for (int i = 0; i < kBatch; ++i) {
      auto& r = (*results)[i];
      if (r && *r && !(*r)->is_closed()) {
        held.push_back(**r);
        held_eps.push_back(batch[i]);
      } else {
        loop.run(batch[i].close());
      }
    }
  }
  EXPECT_LE(slowest, kKnownConnectBound);
  // All from one address: the cap per source holds them.
  EXPECT_LE(held.size(), limits.max_unknown_per_source);
  EXPECT_LE(seen->open.load(), static_cast<int>(limits.max_unknown_per_source));
  // The server never held more than the caps allow (handshakes and closing ones included).
  EXPECT_LE(most_open, limits.max_unknown_connections + limits.max_handshakes_per_source + known.size() + kBatch);
  RecordProperty("slowest_known_connect_ms", static_cast<int>(slowest.count()));
  RecordProperty("server_connections_max", static_cast<int>(most_open));
  for (auto& c : held) c.close(0, "");
  for (auto& e : held_eps) loop.run(e.close());
  for (auto& k : known) loop.run(k.close());
  loop.run(server.close());
}

}  // namespace
}  // namespace korvel::p2p
