#include "core/link/router.h"

#include <chrono>

#include <gtest/gtest.h>

#include "core/link/default_server.h"
#include "core/link/link_conn.h"
#include "core/link/sec.h"
#include "features/boxes/boxes.h"
#include "features/calls/calls.h"
#include "features/chat/chat.h"
#include "features/chat_files/chat_files.h"
#include "features/contacts/contacts.h"
#include "features/family/family.h"
#include "features/famcloud/famcloud.h"
#include "features/groups/groups.h"
#include "features/home/home.h"
#include "tests/support/link_harness.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::TestDevice;

// How a connection on `alpn` to `to` ends, seen from a fresh client endpoint.
asio::awaitable<p2p::CloseReason> close_seen(p2p::NodeAddr to, std::string alpn) {
  p2p::EndpointConfig cfg;
  cfg.bind_addrs = {p2p::SocketAddr(asio::ip::make_address("127.0.0.1"), 0)};
  auto ep = co_await p2p::Endpoint::bind(std::move(cfg));
  if (!ep) co_return p2p::CloseReason{p2p::LocallyClosed{}};
  auto conn = co_await with_timeout(ep->connect(std::move(to), std::move(alpn)), std::chrono::seconds(10));
  if (!conn) co_return p2p::CloseReason{p2p::TimedOut{}};
  auto closed = co_await with_timeout(conn->closed(), std::chrono::seconds(10));
  co_await ep->close();
  if (!closed) co_return p2p::CloseReason{p2p::TimedOut{}};
  co_return *closed;
}

// Whether a connection on `alpn` to `to` is accepted and still open after `window`; a
// connect that fails or times out is false, so a gate that drops the handshake never passes.
asio::awaitable<bool> stays_open(p2p::NodeAddr to, std::string alpn, std::chrono::milliseconds window) {
  p2p::EndpointConfig cfg;
  cfg.bind_addrs = {p2p::SocketAddr(asio::ip::make_address("127.0.0.1"), 0)};
  auto ep = co_await p2p::Endpoint::bind(std::move(cfg));
  if (!ep) co_return false;
  auto conn = co_await with_timeout(ep->connect(std::move(to), std::move(alpn)), std::chrono::seconds(10));
  if (!conn) {
    co_await ep->close();
    co_return false;
  }
  auto closed = co_await with_timeout(conn->closed(), window);
  co_await ep->close();
  co_return !closed;
}

class RouterTest : public ::testing::Test {
 protected:
  p2p::CloseReason connect_and_wait(const Link& node, std::string alpn) {
    return rt_.runtime().block_on(close_seen(node->endpoint.node_addr(), std::move(alpn)));
  }
  testing::LinkTestRuntime rt_;
};

TEST_F(RouterTest, TableHandlersAndDebugNames) {
  TestDevice dev;
  auto node = dev.start(rt_.runtime());
  ASSERT_OK(node);
  std::lock_guard lock((*node)->router_mu);
  const p2p::Router& router = *(*node)->router;

  struct Case {
    std::string_view alpn;
    std::string_view name;
  };
  const Case cases[] = {
      {"korvel/link/1", "LinkHandler"},
      {"korvel/family/1", "FamilyHandler"},
      {"korvel/contact/1", "Quiet(ContactHandler)"},
      {"korvel/tabs/2", "Quiet(TabsHandler)"},
      {"korvel/chat/1", "Quiet(ChatHandler)"},
      {"korvel/svc/1", "Quiet(SvcHandler)"},
      {"korvel/famcloud/1", "Quiet(FamCloudHandler)"},
      {"korvel/media/1", "Quiet(MediaHandler)"},
      {"korvel/call/1", "Quiet(CallHandler)"},
      {"h3", "CallMediaHandler"},
  };
  for (const Case& c : cases) {
    auto h = router.handler(c.alpn);
    ASSERT_TRUE(h) << c.alpn;
    EXPECT_EQ(h->debug_name(), c.name) << c.alpn;
  }
  // The kernel's ALPN and the features', in the table's order, then the live media under
  // one handler configuration.
  std::vector<std::string> expected = {std::string(kLinkAlpn), "korvel/tabs/2", "korvel/tabs/1",
                                       std::string(kContactAlpn), std::string(kFamilyAlpn), "korvel/gateway/1",
                                       std::string(kFamcloudAlpn), std::string(kHomeAlpn), std::string(kChatAlpn),
                                       std::string(kBoxAlpn), std::string(kGroupAlpn), std::string(kChatFileAlpn),
                                       "korvel/call/1", "korvel/term/1", "korvel/media/1",
                                       std::string(kServiceAlpn)};
  for (std::string_view a : call_media_alpns()) expected.emplace_back(a);
  ASSERT_EQ(expected.size(), 31u);
  EXPECT_EQ(router.alpns(), expected);
  EXPECT_EQ(router.handler("h3"), router.handler("moq-00"));
  EXPECT_FALSE(router.handler("korvel/unknown/1"));
}

TEST_F(RouterTest, StealthClosesGatedProtocolsOnly) {
  TestDevice dev;
  fs::create_directories(dev.data());
  Sec sec;
  sec.stealth = Stealth{.since = 1};
  testing::write_file(dev.data() / "link_sec.json", sec_to_text(sec));
  auto node = dev.start(rt_.runtime());
  ASSERT_OK(node);
  ASSERT_TRUE((*node)->stealth_is_on());

  const p2p::CloseReason stealth = p2p::ApplicationClosed{kCloseStealth, "stealth"};
  EXPECT_EQ(connect_and_wait(*node, "korvel/chat/1"), stealth);
  EXPECT_EQ(connect_and_wait(*node, "korvel/tabs/1"), stealth);
  EXPECT_EQ(connect_and_wait(*node, "korvel/call/1"), stealth);
  // Live media stands outside the gate: its own handler meets the connection and turns
  // it away for stealth mode itself, with the same code and reason.
  EXPECT_EQ(connect_and_wait(*node, "h3"), stealth);
  EXPECT_EQ(connect_and_wait(*node, "korvel/media/1"), stealth);
  // The ungated protocols reach their servers, which answer per request: the family
  // server keeps the connection open for its requests (tests/features/family), and
  // "korvel/link/1" is served by the request server (own_link_test.cpp, pairing_test.cpp).
  // The gate closes at accept, so a connection open well after that went through.
  EXPECT_TRUE(rt_.runtime().block_on(
      stays_open((*node)->endpoint.node_addr(), "korvel/family/1", std::chrono::seconds(2))));
}

TEST_F(RouterTest, WithoutStealthGatedProtocolsReachTheirHandler) {
  TestDevice dev;
  auto node = dev.start(rt_.runtime());
  ASSERT_OK(node);
  // Media lends files to own devices only.
  EXPECT_EQ(connect_and_wait(*node, "korvel/media/1"), (p2p::CloseReason{p2p::ApplicationClosed{0, "not own"}}));
  // Live media without a call.
  EXPECT_EQ(connect_and_wait(*node, "moq-lite-06"), (p2p::CloseReason{p2p::ApplicationClosed{1, "no call"}}));

  // Turned on at run time, the gate applies to the next connection.
  {
    std::lock_guard lock((*node)->sec_mu);
    (*node)->sec.stealth = Stealth{.since = 2};
  }
  EXPECT_EQ(connect_and_wait(*node, "korvel/chat/1"), (p2p::CloseReason{p2p::ApplicationClosed{1, "stealth"}}));
}

}  // namespace
}  // namespace korvel
