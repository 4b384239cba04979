/*
 * Checks PortMapper against gateways played on loopback: PCP, NAT-PMP after a refused PCP request,
 * no gateway at all, and UPnP. Each test takes base_config(), narrows the protocols or ports to
 * the case in hand and maps either in the background with start() or once with map_once(). It then
 * compares the mapping and, where there is a responder, what that one recorded. The record is
 * compared after stop(), because the removal is its last entry. Responders are declared before the
 * loop and the mapper, so they still answer while those shut down.
 */
#include "platform/p2p/portmap.h"

#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "tests/platform/p2p/p2p_test_util.h"
#include "tests/platform/p2p/portmap_responders.h"
#include "tests/support/test_util.h"

namespace korvel::p2p {
namespace {

using testing::Loop;

using testing::GatewayResponder;
using testing::kExternal;
using testing::UpnpResponder;

constexpr uint16_t kInternalPort = 41641;

// The PCP and NAT-PMP switches keep their defaults, and the NAT-PMP test relies on that since it
// sets neither. UPnP has to be switched on by the test that wants it.
PortMapConfig base_config() {
  PortMapConfig c;
  c.internal_port = kInternalPort;
  c.lifetime = std::chrono::seconds(120);
  c.attempt_timeout = std::chrono::milliseconds(1500);
  c.gateway = asio::ip::make_address_v4("127.0.0.1");
  c.upnp = false;
  return c;
}

TEST(PortMapperTest, PcpMapsRenewsKeepsAndRemoves) {
  GatewayResponder gw(0, /*pcp=*/true);
  ASSERT_TRUE(gw.ok());
  Loop loop(2);
  PortMapConfig c = base_config();
  c.pcp_port = gw.port();
  // With no other protocol left, the mapping can have come only from PCP.
  c.natpmp = false;
  auto mapper = PortMapper::create(loop.ex(), c);
  std::mutex mu;
  std::vector<std::optional<PortMapping>> seen;
  // The listener writes to locals of this test from whatever thread reports the change, hence the
  // lock; stop() runs before they go out of scope.
  mapper->on_change([&](const std::optional<PortMapping>& m) {
    std::lock_guard lock(mu);
    seen.push_back(m);
  });
  mapper->start();
  auto deadline = std::chrono::steady_clock::now() + korvel::testing::scaled(std::chrono::seconds(5));
  while (!mapper->current() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(mapper->current());
  // The responder grants the internal port plus 1000: 41641 becomes 42641.
  PortMapping want{PortMapProtocol::kPcp, SocketAddr(kExternal, kInternalPort + 1000),
                   std::chrono::seconds(120)};
  EXPECT_EQ(*mapper->current(), want);

  // A network change maps again; the same answer is no change for the listener.
  mapper->refresh();
  deadline = std::chrono::steady_clock::now() + korvel::testing::scaled(std::chrono::seconds(5));
  // current() is already set by the first mapping, so the second request at the gateway is the
  // sign that refresh() got through.
  while (gw.lifetimes().size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  loop.run(mapper->stop());
  EXPECT_FALSE(mapper->current());
  // One entry for the first mapping, one for the refresh, and lifetime 0 for the removal by
  // stop().
  EXPECT_EQ(gw.lifetimes(), (std::vector<uint32_t>{120, 120, 0}));
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], want);
  EXPECT_FALSE(seen[1]);
}

TEST(PortMapperTest, NatPmpGatewayIsUsedWhenPcpIsRefused) {
  GatewayResponder gw(5351, /*pcp=*/false);  // the library's fixed port
  if (!gw.ok()) GTEST_SKIP() << "port 5351 on 127.0.0.1 is taken";
  Loop loop(2);
  PortMapConfig c = base_config();
  // Both protocols meet the same socket: the responder turns PCP down as an unsupported version
  // and then grants the NAT-PMP request.
  c.pcp_port = 5351;
  auto mapper = PortMapper::create(loop.ex(), c);
  auto m = loop.run(mapper->map_once());
  ASSERT_OK(m);
  EXPECT_EQ(m->protocol, PortMapProtocol::kNatPmp);
  EXPECT_EQ(m->external, SocketAddr(kExternal, kInternalPort + 1000));
  EXPECT_EQ(m->lifetime, std::chrono::seconds(120));
  loop.run(mapper->stop());
  // The refused PCP request leaves no entry, since the responder records lifetimes only where it
  // answers a mapping request.
  EXPECT_EQ(gw.lifetimes(), (std::vector<uint32_t>{120, 0}));
}

TEST(PortMapperTest, NoGatewayAnswerFailsInBoundedTime) {
  Loop loop(2);
  PortMapConfig c = base_config();
  c.natpmp = false;
  c.pcp_port = 9;  // nothing listens: the kernel refuses or nothing comes back
  c.attempt_timeout = std::chrono::milliseconds(400);
  auto mapper = PortMapper::create(loop.ex(), c);
  auto start = std::chrono::steady_clock::now();
  auto m = loop.run(mapper->map_once());
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind(), ErrorKind::kUnsupported);
  EXPECT_LT(std::chrono::steady_clock::now() - start, korvel::testing::scaled(std::chrono::seconds(3)));
}

TEST(PortMapperTest, UpnpGatewayMapsWithPermanentLeaseFallback) {
  UpnpResponder igd;
  Loop loop(2);
  PortMapConfig c = base_config();
  c.pcp = false;
  c.natpmp = false;
  c.upnp = true;
  // The responder speaks HTTP only and answers no multicast search, so the mapper is given the
  // address of the description.
  c.upnp_description_url = igd.desc_url();
  auto mapper = PortMapper::create(loop.ex(), c);
  auto m = loop.run(mapper->map_once());
  ASSERT_OK(m);
  EXPECT_EQ(m->protocol, PortMapProtocol::kUpnp);
  // Unlike GatewayResponder, this one assigns no port of its own, so the external port equals the
  // internal one.
  EXPECT_EQ(m->external, SocketAddr(kExternal, kInternalPort));
  EXPECT_EQ(m->lifetime, std::chrono::seconds(0));  // the router keeps it until removed
  loop.run(mapper->stop());
  // The first AddPortMapping asks for 120 s and is refused with 725; the second asks for lease 0
  // and is accepted.
  EXPECT_EQ(igd.actions(), (std::vector<std::string>{"GetExternalIPAddress", "AddPortMapping",
                                                     "AddPortMapping", "DeletePortMapping"}));
}

}  // namespace
}  // namespace korvel::p2p
