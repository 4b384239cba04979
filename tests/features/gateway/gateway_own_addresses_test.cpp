// The tunnel targets of the serving gateway inside network namespaces of the test: the
// gateway host has its own public address on a veth link to a second namespace, the
// "outside"; a listener bound to all interfaces on each side shows what would answer.
#include <unistd.h>

#include <string>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "features/gateway/gateway_internal.h"
#include "tests/support/netns.h"
#include "tests/support/test_util.h"

namespace korvel::gw {
namespace {

constexpr uint16_t kPort = 4721;

// The targets of `host` and whether the first of them takes a connection.
struct Reached {
  bool allowed = false;
  bool connects = false;
  std::string error;
};
Reached reach(const std::string& host, bool loopback) {
  Reached r;
  auto targets = tunnel_targets(host, kPort, loopback);
  if (!targets) {
    r.error = targets.error().message();
    return r;
  }
  r.allowed = true;
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  asio::error_code ec;
  s.connect(targets->front(), ec);
  r.connects = !ec;
  return r;
}

TEST(GatewayOwnAddressesTest, TunnelsReachTheOutsideButNoAddressOfTheGatewayHost) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::string tag = std::to_string(::getpid());
  testing::Netns host_ns("korvel-gwh-" + tag), outside("korvel-gwo-" + tag);
  if (!host_ns.ok() || !outside.ok()) GTEST_SKIP() << "network namespaces unavailable";
  if (host_ns.exec("link add kga type veth peer name kgb netns " + outside.name()) != 0) GTEST_SKIP() << "no veth";
  for (const char* args : {"addr add 192.0.2.2/24 dev kga", "link set kga up"}) ASSERT_EQ(host_ns.exec(args), 0);
  for (const char* args : {"addr add 192.0.2.3/24 dev kgb", "link set kgb up"}) ASSERT_EQ(outside.exec(args), 0);

  testing::InNetns inside(host_ns);
  ASSERT_TRUE(inside.ok());
  int outside_listener = -1;
  const int host_listener = testing::listen_everywhere(kPort);
  ASSERT_TRUE(outside.in_ns([&] { outside_listener = testing::listen_everywhere(kPort); }));
  ASSERT_GE(host_listener, 0);
  ASSERT_GE(outside_listener, 0);

  // With the tests' switch the host's own service answers: the listener is really there.
  EXPECT_TRUE(reach("192.0.2.2", true).connects);
  const Reached outside_site = reach("192.0.2.3", false);
  EXPECT_TRUE(outside_site.allowed) << outside_site.error;
  EXPECT_TRUE(outside_site.connects);
  Reached own = reach("192.0.2.2", false);
  EXPECT_FALSE(own.allowed);
  EXPECT_EQ(own.error, "адрес закрыт для гостей");

  // An address the host takes later is closed from then on.
  EXPECT_TRUE(reach("198.51.100.7", false).allowed);
  ASSERT_EQ(host_ns.exec("addr add 198.51.100.7/32 dev lo"), 0);
  EXPECT_TRUE(reach("198.51.100.7", true).connects);
  own = reach("198.51.100.7", false);
  EXPECT_FALSE(own.allowed);
  EXPECT_EQ(own.error, "адрес закрыт для гостей");

  ::close(host_listener);
  ::close(outside_listener);
}

}  // namespace
}  // namespace korvel::gw
