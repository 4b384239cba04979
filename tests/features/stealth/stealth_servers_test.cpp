// Two own devices, each a korvel-server of its own on 127.0.0.1, driven through their
// local APIs as a window would: A goes invisible, asks B after the right PIN, and B lets it
// out with A's PIN. A node that is not paired meanwhile reaches nothing on A.
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/runtime.h"
#include "core/link/framed.h"
#include "platform/p2p/endpoint.h"
#include "tests/support/link_harness.h"
#include "tests/support/server_process.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::ApiClient;
using testing::ServerDevice;

bool journal_has(const ServerDevice& d, std::string_view text) {
  const auto end = std::chrono::steady_clock::now() + testing::scaled(20s);
  while (std::chrono::steady_clock::now() < end) {
    std::ifstream in(d.dir() / "journal.jsonl");
    std::string line;
    while (std::getline(in, line)) {
      if (line.find(text) != std::string::npos) return true;
    }
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

struct Outside {
  p2p::CloseReason contact_close;
  Json link_answer;
};

// What a node that is not paired with A gets: a contact connection and one request of
// "korvel/link/1".
asio::awaitable<Outside> knock(p2p::NodeAddr to) {
  Outside out;
  p2p::EndpointConfig cfg;
  cfg.bind_addrs = {p2p::SocketAddr(asio::ip::make_address("127.0.0.1"), 0)};
  auto ep = co_await p2p::Endpoint::bind(std::move(cfg));
  if (!ep) co_return out;
  if (auto conn = co_await with_timeout(ep->connect(to, "korvel/contact/1"), testing::scaled(15s))) {
    if (auto closed = co_await with_timeout(conn->closed(), testing::scaled(15s))) out.contact_close = *closed;
  }
  if (auto conn = co_await with_timeout(ep->connect(to, "korvel/link/1"), testing::scaled(15s))) {
    if (auto bi = co_await conn->open_bi()) {
      const Json topo{{"t", "topo"}};
      if (co_await send_json(bi->first, topo)) {
        (void)bi->first.finish();
        if (auto answer = co_await with_timeout(recv_json(bi->second), testing::scaled(15s))) out.link_answer = *answer;
      }
    }
  }
  co_await ep->close();
  co_return out;
}

TEST(StealthServersTest, OwnDeviceLetsTheStealthedDeviceOut) {
  testing::TempDir tmp;
  ServerDevice a(tmp, "a", {}, false), b(tmp, "b", {}, false);
  ASSERT_OK(testing::pair_devices(a, b));
  auto api_a = ApiClient::connect(a.dir());
  auto api_b = ApiClient::connect(b.dir());
  ASSERT_OK(api_a);
  ASSERT_OK(api_b);
  const std::string id_a = a.id(), id_b = b.id();

  // A's address for the outside node, while it still shows one.
  ASSERT_OK(api_a->send({{"type", "link_qr"}}));
  auto qr = api_a->wait_event("link", 30s, [](const Json& e) { return e.value("kind", "") == "ticket"; });
  ASSERT_TRUE(qr);
  std::string ticket = (*qr).value("ticket", "");
  ticket = ticket.substr(0, ticket.find('?'));
  auto addr = p2p::Ticket::parse(ticket);
  ASSERT_OK(addr);

  ASSERT_OK(api_a->send({{"type", "pin_setup"}, {"pin", "123456"}}));
  ASSERT_TRUE(journal_has(a, "Изменена безопасность"));
  auto on = api_a->call({{"type", "stealth_enter"}, {"share_location", false}}, "stealth", 30s);
  ASSERT_TRUE(on) << Json(api_a->seen()).dump();
  EXPECT_EQ((*on)["on"], true);
  ASSERT_TRUE(journal_has(a, "Включён режим невидимки"));

  // Everything but the browser is closed on A.
  auto refused = api_a->call({{"type", "link_qr"}}, "error", 10s);
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["text"], "Режим невидимки — доступен только Браузер");

  testing::LinkTestRuntime rt;
  Outside outside = rt.runtime().block_on(knock(*addr));
  EXPECT_EQ(outside.contact_close, (p2p::CloseReason{p2p::ApplicationClosed{1, "stealth"}}));
  EXPECT_EQ(outside.link_answer, (Json{{"error", "устройство в режиме невидимки"}}));

  // The right PIN opens the exit page; the probe finds B.
  ASSERT_OK(api_a->send({{"type", "stealth_pin"}, {"pin", " 123456 "}}));
  auto pin_ok = api_a->wait_event("stealth_pin", 30s);
  ASSERT_TRUE(pin_ok);
  EXPECT_EQ((*pin_ok)["ok"], true);
  auto page = api_a->wait_event("stealth_exit", 60s, [](const Json& e) { return !e.value("devices", Json::array()).empty(); });
  ASSERT_TRUE(page) << Json(api_a->seen()).dump();
  EXPECT_EQ((*page)["route"], "devices");
  EXPECT_EQ((*page)["devices"][0]["id"], id_b);

  // B learns of A's mode through the device tree; until then it refuses the ask.
  const std::string to = "device:" + id_b;
  std::optional<Json> asked;
  const auto end = std::chrono::steady_clock::now() + testing::scaled(60s);
  while (std::chrono::steady_clock::now() < end) {
    asked = api_a->call({{"type", "stealth_request"}, {"to", to}}, "stealth_asked", 30s);
    if (asked && (*asked)["ok"] == true) break;
    std::this_thread::sleep_for(500ms);
  }
  ASSERT_TRUE(asked);
  ASSERT_EQ((*asked)["ok"], true) << asked->dump();
  EXPECT_TRUE(journal_has(a, "Режим невидимки: отправлена просьба снять режим"));

  auto ask = api_b->wait_event("stealth_ask", 30s);
  ASSERT_TRUE(ask);
  EXPECT_EQ((*ask)["kind"], "device");
  EXPECT_EQ((*ask)["id"], id_a);
  ASSERT_OK(api_b->send({{"type", "stealth_answer"}, {"nonce", (*ask)["nonce"]}, {"allow", true}, {"pin", "123456"}}));

  auto off = api_a->wait_event("stealth", 30s, [](const Json& e) { return e.value("on", true) == false; });
  ASSERT_TRUE(off) << Json(api_a->seen()).dump();
  auto toast_a = api_a->wait_event("toast", 30s, [](const Json& e) { return e.value("text", "") == "Режим невидимки снят"; });
  EXPECT_TRUE(toast_a);
  auto toast_b = api_b->wait_event("toast", 30s, [](const Json& e) {
    return e.value("text", "").ends_with(": режим невидимки снят");
  });
  EXPECT_TRUE(toast_b) << Json(api_b->seen()).dump();
  EXPECT_TRUE(journal_has(a, "Режим невидимки: верный PIN"));
  EXPECT_TRUE(journal_has(a, "Режим невидимки снят"));
  EXPECT_TRUE(journal_has(b, "просит снять режим невидимки"));
  EXPECT_TRUE(journal_has(b, "режим невидимки — разрешено снять"));
  auto saved = json::parse(testing::read_file(a.dir() / "link_sec.json"));
  ASSERT_OK(saved);
  EXPECT_FALSE(saved->contains("stealth"));
}

}  // namespace
}  // namespace korvel
