/*
 * Tests that bursts of network change events are merged into single reports, that wildcard sockets
 * expand to local addresses, and that an endpoint's own address list follows the interfaces. The
 * burst test injects events and steps a manual clock, so its deadlines are exact to the
 * millisecond. The namespace tests use real time and a veth pair instead, and skip without root or
 * when the pair cannot be made. In all of them the monitor or endpoint works on other threads, so
 * results are polled with a time limit.
 */
#include "platform/p2p/netmon.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/runtime.h"
#include "platform/p2p/endpoint.h"
#include "tests/platform/p2p/p2p_test_util.h"
#include "tests/support/netns.h"
#include "tests/support/test_util.h"

namespace korvel::p2p {
namespace {

// One thread running an io_context bound to `clock`.
class Context {
 public:
  explicit Context(std::shared_ptr<Clock> clock) : work_(io_.get_executor()) {
    // The clock is bound before the thread starts, so no handler can run on io_ without it.
    bind_clock(io_, std::move(clock));
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Context() {
    // Dropping the work guard alone would let run() return only once pending handlers finish;
    // stop() ends it without waiting for timers. The join must come before io_ is destroyed, since
    // the thread is still inside run().
    work_.reset();
    io_.stop();
    thread_.join();
  }
  asio::any_io_executor ex() { return io_.get_executor(); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// Polls in real time even when the code under test runs on a ManualClock. The last cond() call
// catches a condition that became true during the final sleep.
bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + korvel::testing::scaled(limit);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

TEST(NetworkMonitorTest, BurstIsReportedOnceAfterQuietOrMaxDelay) {
  auto clock = std::make_shared<ManualClock>();
  Context ctx(clock);
  // Atomic because the callback goes to a monitor on the context's executor while the test thread
  // reads the count.
  std::atomic<int> calls{0};
  NetworkMonitorOptions o;
  o.quiet = std::chrono::milliseconds(300);
  o.max_delay = std::chrono::milliseconds(1000);
  auto m = NetworkMonitor::start(ctx.ex(), [&] { calls++; }, o);
  if (!m) GTEST_SKIP() << "netlink unavailable: " << m.error().long_text();
  std::uint64_t sent = 0;
  // One event, taken in by the monitor before the clock moves on.
  auto event = [&] {
    (*m)->test_inject_event();
    ++sent;
    // Without this wait the clock could advance before the monitor's thread takes the event in,
    // and the event would count as later than intended.
    return wait_until([&] { return (*m)->test_events_taken() == sent; }, std::chrono::seconds(5));
  };

  // Five events 100 ms apart (the last at 400 ms), then quiet: one call 300 ms later.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(event());
    clock->advance(std::chrono::milliseconds(100));
  }
  // The loop leaves the clock at 500 ms. The last event was at 400 ms, so the 300 ms quiet period
  // ends at 700 ms.
  clock->advance(std::chrono::milliseconds(199));  // 699 ms
  // Real time for the context's thread to run a report that came too early; without it the check
  // could pass before such a call landed.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(calls.load(), 0);
  clock->advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(wait_until([&] { return calls.load() == 1; }, std::chrono::seconds(5)));

  // Events that never pause are reported max_delay after the first one.
  for (int i = 0; i < 9; ++i) {
    ASSERT_TRUE(event());
    clock->advance(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(event());  // at 900 ms into the burst
  // This burst began at 700 ms on the clock. Quiet alone would hold the report until 900 + 300 =
  // 1200 ms into the burst, so a call at 1000 ms can only come from max_delay.
  clock->advance(std::chrono::milliseconds(99));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(calls.load(), 1);
  clock->advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(wait_until([&] { return calls.load() == 2; }, std::chrono::seconds(5)));
  // Fifteen events in two bursts give two reports.
  EXPECT_EQ((*m)->changes_reported(), 2u);

  (*m)->stop();
  (*m)->test_inject_event();
  // Longer than both quiet and max_delay, so a timer left running after stop() would show up as a
  // third call.
  clock->advance(std::chrono::seconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(calls.load(), 2);
}

TEST(DirectCandidatesTest, WildcardSocketsTakeTheLocalAddressesOfTheirFamily) {
  std::vector<asio::ip::address> local = {asio::ip::make_address("192.0.2.1"),
                                          asio::ip::make_address("198.51.100.2"),
                                          asio::ip::make_address("2001:db8::5")};
  std::vector<SocketAddr> bound = {SocketAddr(asio::ip::address_v4::any(), 4000),
                                   SocketAddr(asio::ip::address_v6::any(), 4001),
                                   SocketAddr(asio::ip::make_address("127.0.0.1"), 4002)};
  // Results follow the order of bound, then of local: port 4000 pairs with both IPv4 addresses,
  // 4001 with the IPv6 one, and the loopback socket passes through unchanged.
  std::vector<SocketAddr> want = {SocketAddr(local[0], 4000), SocketAddr(local[1], 4000),
                                  SocketAddr(local[2], 4001), bound[2]};
  EXPECT_EQ(direct_candidates(bound, local), want);
}

using korvel::testing::Netns;
using testing::bind_endpoint;
using testing::Loop;

// A veth pair kveth0/kveth1, both up, in `ns`; why not, when it cannot be made here.
std::optional<std::string> veth_pair_up(Netns& ns) {
  if (!ns.ok()) return "network namespaces unavailable";
  if (ns.exec("link add kveth0 type veth peer name kveth1") != 0) return "no veth";
  if (ns.exec("link set kveth0 up") != 0 || ns.exec("link set kveth1 up") != 0) return "veth pair not up";
  return std::nullopt;
}

TEST(NetworkMonitorTest, AddressChangeInNamespaceIsReported) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  // The process id keeps test processes running at the same time from sharing a namespace name.
  Netns ns("korvel-netmon-" + std::to_string(::getpid()));
  if (auto why = veth_pair_up(ns)) GTEST_SKIP() << *why;

  Context ctx(std::make_shared<RealClock>());
  std::atomic<int> calls{0};
  NetworkMonitorOptions o;
  o.quiet = std::chrono::milliseconds(50);
  o.max_delay = std::chrono::milliseconds(500);
  // Starts as an error, so ASSERT_OK fails unless the lambda really assigned a started monitor.
  Result<std::shared_ptr<NetworkMonitor>> m = fail(ErrorKind::kOther, "not started");
  std::vector<asio::ip::address> before;
  // A netlink socket belongs to the network namespace of the thread that opens it, so the monitor
  // has to be started from inside.
  ASSERT_TRUE(ns.in_ns([&] {
    m = NetworkMonitor::start(ctx.ex(), [&] { calls++; }, o);
    before = local_addresses();
  }));
  ASSERT_OK(m);
  EXPECT_TRUE(before.empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // late events of the set-up
  int initial = calls.load();
  const std::uint64_t seen_before = (*m)->events_seen();

  ASSERT_EQ(ns.exec("addr add 192.0.2.10/24 dev kveth0"), 0);
  // Counted as it arrives, long before the burst is reported.
  ASSERT_TRUE(wait_until([&] { return (*m)->events_seen() > seen_before; }, std::chrono::seconds(5)));
  ASSERT_TRUE(wait_until([&] { return calls.load() > initial; }, std::chrono::seconds(5)));
  std::vector<asio::ip::address> after;
  ASSERT_TRUE(ns.in_ns([&] { after = local_addresses(); }));
  EXPECT_NE(std::find(after.begin(), after.end(), asio::ip::make_address("192.0.2.10")), after.end());

  // A fresh baseline, because the add has already raised the count.
  int seen = calls.load();
  ASSERT_EQ(ns.exec("addr del 192.0.2.10/24 dev kveth0"), 0);
  ASSERT_TRUE(wait_until([&] { return calls.load() > seen; }, std::chrono::seconds(5)));
  (*m)->stop();
}

// The endpoint keeps the interfaces' addresses between the watcher's events: its own
// address must still follow an address that comes and goes.
TEST(NetworkMonitorTest, OwnAddressFollowsAnInterfaceAddressThatComesAndGoes) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  Netns ns("korvel-netaddr-" + std::to_string(::getpid()));
  if (auto why = veth_pair_up(ns)) GTEST_SKIP() << *why;

  // The loop's threads, the endpoint's thread and its sockets all live in the namespace.
  std::unique_ptr<Loop> loop;
  // Declared after loop, so it is destroyed first even when a failed ASSERT leaves the test early.
  std::unique_ptr<Endpoint> ep;
  ASSERT_TRUE(ns.in_ns([&] {
    loop = std::make_unique<Loop>();
    EndpointConfig cfg;
    // The wildcard address ties the endpoint's direct addresses to the interfaces; port 0 lets the
    // kernel choose a free port.
    cfg.bind_addrs = {SocketAddr(asio::ip::address_v4::any(), 0)};
    ep = std::make_unique<Endpoint>(bind_endpoint(*loop, cfg));
  }));
  const asio::ip::address added = asio::ip::make_address("192.0.2.10");
  // Asked from inside too: a read of the interfaces reads those of the caller's namespace.
  auto listed = [&] {
    NodeAddr a;
    EXPECT_TRUE(ns.in_ns([&] { a = ep->node_addr(); }));
    // Compares the address only, since the port is not known in advance.
    return std::any_of(a.direct.begin(), a.direct.end(), [&](const SocketAddr& s) { return s.address() == added; });
  };
  EXPECT_FALSE(listed());
  // The second round shows that the address is picked up again after a removal, not just the first
  // time.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(ns.exec("addr add 192.0.2.10/24 dev kveth0"), 0);
    EXPECT_TRUE(wait_until(listed, std::chrono::seconds(5)));
    ASSERT_EQ(ns.exec("addr del 192.0.2.10/24 dev kveth0"), 0);
    EXPECT_TRUE(wait_until([&] { return !listed(); }, std::chrono::seconds(5)));
  }
  loop->run(ep->close());
  ep.reset();
}

}  // namespace
}  // namespace korvel::p2p
