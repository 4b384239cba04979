// The exit's TCP connect inside network namespaces of the test: the exit host has its
// own addresses on a veth link to a second namespace, the "outside"; a listener bound to
// all interfaces on each side shows what would answer.
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/runtime.h"
#include "features/proxy/proxy_internal.h"
#include "tests/support/link_harness.h"
#include "tests/support/netns.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

using testing::Netns;

constexpr uint16_t kPort = 4719;
constexpr std::string_view kRefused = "адреса самого устройства-выхода через него недоступны";

// One connect, the socket closed inside: block_on runs the task on a context of its own,
// so a socket handed out of it would outlive its service.
asio::awaitable<Status> connect_once(std::string host, bool own_addresses) {
  auto socket = co_await tcp_connect(std::move(host), kPort, own_addresses);
  if (!socket) co_return fail(std::move(socket).error());
  co_return Status{};
}

TEST(ExitOwnAddressesTest, RefusesEveryAddressOfTheExitHostAndReachesTheOutside) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::string tag = std::to_string(::getpid());
  Netns exit_ns("korvel-exit-" + tag), outside("korvel-out-" + tag);
  if (!exit_ns.ok() || !outside.ok()) GTEST_SKIP() << "network namespaces unavailable";
  if (exit_ns.exec("link add kxa type veth peer name kxb netns " + outside.name()) != 0) GTEST_SKIP() << "no veth";
  ASSERT_EQ(exit_ns.exec("addr add 192.0.2.2/24 dev kxa"), 0);
  ASSERT_EQ(exit_ns.exec("addr add 169.254.7.2/16 dev kxa"), 0);
  ASSERT_EQ(exit_ns.exec("addr add fd00::2/64 dev kxa nodad"), 0);
  ASSERT_EQ(exit_ns.exec("link set kxa up"), 0);
  ASSERT_EQ(outside.exec("addr add 192.0.2.3/24 dev kxb"), 0);
  ASSERT_EQ(outside.exec("addr add fd00::3/64 dev kxb nodad"), 0);
  ASSERT_EQ(outside.exec("link set kxb up"), 0);

  // The test's own thread enters the exit's namespace for the rest of the test, so the
  // runtime's threads start there and every connect runs there.
  testing::InNetns inside(exit_ns);
  ASSERT_TRUE(inside.ok());

  int outside_listener = -1;
  const int exit_listener = testing::listen_everywhere(kPort);
  auto rt = std::make_unique<testing::LinkTestRuntime>();
  ASSERT_TRUE(outside.in_ns([&] { outside_listener = testing::listen_everywhere(kPort); }));
  ASSERT_GE(exit_listener, 0);
  ASSERT_GE(outside_listener, 0);

  auto connect = [&](const std::string& host, bool own_addresses) {
    return rt->runtime().block_on(connect_once(host, own_addresses));
  };
  // Without the rule the exit's own address answers: the listener is really there.
  ASSERT_OK(connect("192.0.2.2", true));

  struct Case {
    std::string host;
    bool connects;
  };
  std::vector<Case> cases = {
      {"192.0.2.2", false},        {"fd00::2", false},   {"::ffff:192.0.2.2", false}, {"169.254.7.2", false},
      {"127.0.0.1", false},        {"127.1.2.3", false}, {"::1", false},              {"::ffff:127.0.0.1", false},
      {"0.0.0.0", false},          {"0.1.2.3", false},   {"::", false},               {"::ffff:0.0.0.0", false},
      {"192.0.2.3", true},         {"fd00::3", true},    {"::ffff:192.0.2.3", true},
  };
  auto run_cases = [&] {
    for (const Case& c : cases) {
      auto r = connect(c.host, false);
      if (c.connects) {
        EXPECT_OK(r) << c.host;
      } else {
        ASSERT_FALSE(r) << c.host << " connected";
        EXPECT_EQ(r.error().message(), kRefused) << c.host;
      }
    }
  };
  run_cases();
  // An address the host takes later is refused from then on.
  ASSERT_EQ(exit_ns.exec("addr add 198.51.100.7/32 dev lo"), 0);
  ASSERT_OK(connect("198.51.100.7", true));
  cases.push_back({"198.51.100.7", false});
  cases.push_back({"::ffff:198.51.100.7", false});
  run_cases();

  rt.reset();
  ::close(exit_listener);
  ::close(outside_listener);
}

}  // namespace
}  // namespace korvel
