// Three own devices, each a korvel-server of its own on 127.0.0.1: A removes C while C is
// away. B keeps C in its peer list but refuses everything C asks, C's open connection to B
// ends when B merges the tombstone, and C learns of its removal soon after it is back.
// The test speaks for C (and for B) with their own keys, as their programs would.
#include <chrono>
#include <span>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/runtime.h"
#include "core/link/framed.h"
#include "platform/p2p/endpoint.h"
#include "platform/p2p/ticket.h"
#include "tests/support/link_harness.h"
#include "tests/support/server_process.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::ApiClient;
using testing::ServerDevice;

constexpr std::string_view kRemoved = "устройство удалено из ваших устройств";
constexpr std::string_view kStranger = "устройство не добавлено — отсканируйте QR заново";

std::string text_of(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  return testing::eventually(done, limit);
}

// The device's record of `id` in its saved tree, or null.
Json record_of(const ServerDevice& d, const std::string& id) {
  auto doc = json::parse(text_of(d.dir() / "link_topo.json"));
  if (!doc || !doc->is_array()) return nullptr;
  for (const Json& r : *doc) {
    if (r.is_object() && r.value("id", "") == id) return r;
  }
  return nullptr;
}

bool journal_has(const ServerDevice& d, std::string_view text) {
  return text_of(d.dir() / "journal.jsonl").find(text) != std::string::npos;
}

// A device's address from its pairing ticket.
p2p::NodeAddr address_of(ServerDevice& d) {
  auto api = ApiClient::connect(d.dir());
  EXPECT_OK(api);
  if (!api) return {};
  EXPECT_OK(api->send({{"type", "link_qr"}}));
  auto qr = api->wait_event("link", 30s, [](const Json& e) { return e.value("kind", "") == "ticket"; });
  EXPECT_TRUE(qr);
  std::string ticket = qr ? qr->value("ticket", "") : "";
  auto addr = p2p::Ticket::parse(ticket.substr(0, ticket.find('?')));
  EXPECT_OK(addr);
  return addr ? *addr : p2p::NodeAddr{};
}

// An endpoint on 127.0.0.1 with the key of `d` (its link.key); with `its_port` on the
// device's own port, so that the tickets the others hold lead to it.
asio::awaitable<Result<p2p::Endpoint>> endpoint_as(const ServerDevice& d, bool its_port = false) {
  auto key = read_file(d.dir() / "link.key");
  if (!key) co_return fail(std::move(key).error());
  auto secret = p2p::SecretKey::from_bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(key->data()), key->size()));
  if (!secret) co_return fail(std::move(secret).error());
  p2p::EndpointConfig cfg;
  cfg.secret_key = *secret;
  cfg.bind_addrs = {p2p::SocketAddr(asio::ip::make_address("127.0.0.1"), 0)};
  cfg.watch_network = false;
  if (its_port) cfg.port_file = d.dir() / "link.port";
  co_return co_await p2p::Endpoint::bind(std::move(cfg));
}

// One request on a new stream of `conn` and its answer.
asio::awaitable<Result<Json>> ask(p2p::Connection conn, Json request) {
  auto bi = co_await conn.open_bi();
  if (!bi) co_return fail(std::move(bi).error());
  if (Status sent = co_await send_json(bi->first, request); !sent) co_return fail(std::move(sent).error());
  (void)bi->first.finish();
  co_return co_await with_timeout(recv_json(bi->second), testing::scaled(15s));
}

asio::awaitable<Result<p2p::Connection>> dial(p2p::Endpoint ep, p2p::NodeAddr to, std::string alpn) {
  co_return co_await with_timeout(ep.connect(std::move(to), std::move(alpn)), testing::scaled(15s));
}

// Stands in for a device that knows none of its former own devices: every request on
// "korvel/link/1" is counted and refused as the device's own program refuses a stranger.
class StrangerLink final : public p2p::ProtocolHandler {
 public:
  std::string debug_name() const override { return "removed device"; }
  asio::awaitable<void> accept(p2p::Connection conn) override {
    for (;;) {
      auto bi = co_await conn.accept_bi();
      if (!bi) co_return;
      auto request = co_await with_timeout(recv_json(bi->second), testing::scaled(10s));
      std::string kind = request && request->is_object() ? json::text_or_empty(*request, "t") : std::string();
      {
        std::lock_guard lock(mu_);
        kinds_.push_back(std::move(kind));
      }
      Json refusal = Json::object();
      refusal["error"] = std::string(kStranger);
      (void)co_await send_json(bi->first, refusal);
      (void)bi->first.finish();
    }
  }
  std::vector<std::string> kinds() const {
    std::lock_guard lock(mu_);
    return kinds_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> kinds_;
};

// Three own devices, each a server of its own.
struct Devices {
  testing::TempDir tmp;
  ServerDevice a{tmp, "a", testing::device_env(tmp, "a")};
  ServerDevice b{tmp, "b", testing::device_env(tmp, "b")};
  ServerDevice c{tmp, "c", testing::device_env(tmp, "c")};
};

TEST(RemovedDeviceServersTest, RemovedDeviceIsRefusedEverywhereAndLearnsItWhenBack) {
  Devices d;
  ServerDevice &a = d.a, &b = d.b, &c = d.c;
  ASSERT_OK(testing::pair_devices(a, b));
  ASSERT_OK(testing::pair_devices(a, c));
  ASSERT_OK(testing::pair_devices(c, b));  // B keeps C's ticket
  const std::string id_a = a.id(), id_b = b.id(), id_c = c.id();
  const p2p::NodeAddr at_a = address_of(a), at_b = address_of(b);

  testing::LinkTestRuntime rt;
  auto run = [&](auto task) { return rt.runtime().block_on(std::move(task)); };
  c.kill();
  auto as_c = run(endpoint_as(c));
  ASSERT_OK(as_c);
  // C, still one of B's devices, holds a connection to B.
  auto held = run(dial(*as_c, at_b, "korvel/link/1"));
  ASSERT_OK(held);
  auto pong = run(ask(*held, Json{{"t", "ping"}}));
  ASSERT_OK(pong);
  EXPECT_EQ(*pong, (Json{{"t", "pong"}}));

  auto api_a = ApiClient::connect(a.dir());
  ASSERT_OK(api_a);
  ASSERT_OK(api_a->send({{"type", "link_remove"}, {"id", id_c}}));
  ASSERT_TRUE(wait_for([&] { return record_of(b, id_c).value("removed", false); })) << text_of(b.dir() / "link_topo.json");
  // The tombstone ends C's open connection on B.
  auto closed = run(with_timeout(held->closed(), testing::scaled(15s)));
  ASSERT_OK(closed);
  EXPECT_EQ(*closed, (p2p::CloseReason{p2p::ApplicationClosed{0, "removed"}}));
  EXPECT_NE(text_of(b.dir() / "link_peers.json").find(id_c), std::string::npos) << "B keeps C as a peer";

  // Everything C asks of B now is refused: its route out through B, a file push, a
  // fetch, its own newer record; and the home commands and watch.
  auto link = run(dial(*as_c, at_b, "korvel/link/1"));
  ASSERT_OK(link);
  Json newer = record_of(b, id_c);
  newer["removed"] = false;
  newer["ver"] = newer.value("ver", uint64_t{0}) + 1000;
  const std::vector<Json> requests = {
      {{"t", "tcp"}, {"host", "127.0.0.1"}, {"port", 9}},
      {{"t", "route"}, {"via", id_b}},
      {{"t", "file"}, {"name", "x.txt"}, {"size", 0}},
      {{"t", "get"}, {"name", "x.txt"}},
      {{"t", "topo"}, {"recs", Json::array({newer})}},
  };
  for (const Json& r : requests) {
    auto answer = run(ask(*link, r));
    ASSERT_OK(answer) << r.dump();
    EXPECT_EQ(*answer, (Json{{"error", kRemoved}})) << r.dump();
  }
  auto home = run(dial(*as_c, at_b, "korvel/home/1"));
  ASSERT_OK(home);
  for (const Json& r : {Json{{"t", "cmd"}, {"cmd", {{"type", "service_state"}}}}, Json{{"t", "watch"}}}) {
    auto answer = run(ask(*home, r));
    ASSERT_OK(answer) << r.dump();
    EXPECT_EQ(*answer, (Json{{"error", kRemoved}})) << r.dump();
  }
  for (std::string_view what : {"«tcp»", "«route»", "«file»", "«get»", "«topo»", "«дом: cmd»", "«дом: watch»"}) {
    EXPECT_TRUE(wait_for([&] { return journal_has(b, std::string("Отклонён запрос ") + std::string(what)); }, 10s))
        << what;
  }
  EXPECT_TRUE(record_of(b, id_c).value("removed", false));
  run(as_c->close());

  // C comes back and learns of its removal within 15 s.
  c.restart();
  ASSERT_TRUE(c.wait_online());
  const auto back = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_for([&] { return journal_has(c, "Это устройство убрано из дерева на другом устройстве"); }, 15s))
      << c.program().err();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - back);
  RecordProperty("removed_device_learned_ms", static_cast<int>(took.count()));
  EXPECT_TRUE(wait_for([&] { return text_of(c.dir() / "link_peers.json") == "[]"; }, 10s));

  // B passing on a newer record of C does not bring C back on A either. The test speaks
  // for B once its program is gone, so that A's paths to B's id lead to the test alone.
  b.kill();
  auto as_b = run(endpoint_as(b));
  ASSERT_OK(as_b);
  auto to_a = run(dial(*as_b, at_a, "korvel/link/1"));
  ASSERT_OK(to_a);
  auto merged = run(ask(*to_a, Json{{"t", "topo"}, {"recs", Json::array({newer})}}));
  ASSERT_OK(merged);
  EXPECT_EQ(*merged, (Json{{"ok", true}}));
  EXPECT_TRUE(record_of(a, id_c).value("removed", false));
  run(as_b->close());
}

// Once the removed C has its tombstone, B, which keeps C in its peer list (a computer,
// not a headless server, which would forget C), sends it nothing more: not the tree at
// each change of B's own record, not the check. After a restart B hands it over once
// more, then nothing again. The test answers for C on C's address once C's program has
// learned of its removal and is gone, and counts what reaches it.
TEST(RemovedDeviceServersTest, RemovedDeviceIsSentNothingMoreOnceItHasItsTombstone) {
  testing::TempDir tmp;
  ServerDevice a{tmp, "a", testing::device_env(tmp, "a")};
  ServerDevice b{tmp, "b", testing::device_env(tmp, "b"), false};
  ServerDevice c{tmp, "c", testing::device_env(tmp, "c")};
  ASSERT_OK(testing::pair_devices(a, b));
  ASSERT_OK(testing::pair_devices(a, c));
  ASSERT_OK(testing::pair_devices(c, b));  // B keeps C's ticket
  const std::string id_b = b.id(), id_c = c.id();

  auto api_a = ApiClient::connect(a.dir());
  ASSERT_OK(api_a);
  ASSERT_OK(api_a->send({{"type", "link_remove"}, {"id", id_c}}));
  ASSERT_TRUE(wait_for([&] { return journal_has(c, "Это устройство убрано из дерева на другом устройстве"); }))
      << c.program().err();
  ASSERT_TRUE(wait_for([&] { return record_of(b, id_c).value("removed", false); })) << text_of(b.dir() / "link_topo.json");

  c.kill();
  testing::LinkTestRuntime rt;
  auto run = [&](auto task) { return rt.runtime().block_on(std::move(task)); };
  auto as_c = run(endpoint_as(c, true));
  ASSERT_OK(as_c);
  auto stranger = std::make_shared<StrangerLink>();
  auto router = p2p::Router::builder(*as_c, rt.runtime().executor()).accept("korvel/link/1", stranger).spawn();
  ASSERT_OK(router);

  // A check on B, then changes of B's own record, each of which reaches A.
  auto changes_reach_a = [&](std::initializer_list<int> levels) {
    auto api_b = ApiClient::connect(b.dir());
    EXPECT_OK(api_b);
    if (!api_b) return false;
    EXPECT_OK(api_b->send({{"type", "link_ping"}}));
    for (int level : levels) {
      EXPECT_OK(api_b->send({{"type", "device_state"}, {"battery", level}}));
      const bool arrived = wait_for([&] {
        const Json rec = record_of(a, id_b);
        return rec.contains("state") && rec["state"].value("battery", -1) == level;
      });
      EXPECT_TRUE(arrived) << level << " " << record_of(a, id_b).dump();
      if (!arrived) return false;
    }
    return true;
  };
  // What B sends on these goes out at once; a few seconds leave room for a slow run.
  auto quiet_count = [&] {
    std::this_thread::sleep_for(3s);
    return stranger->kinds().size();
  };
  auto seen = [&] { return fmt::format("{}", fmt::join(stranger->kinds(), ", ")); };
  // The tombstone B had on its way to C when C went reaches the stand-in at most once (a
  // check and a tree push may both be on their way). The first check can still meet B's
  // connection to C's program, which the stand-in resets: C is then off line for B and
  // only the next check reaches the stand-in, on a new connection.
  ASSERT_TRUE(changes_reach_a({20}));
  ASSERT_TRUE(changes_reach_a({50}));
  const size_t settled = quiet_count();
  EXPECT_LE(settled, 2u) << seen();
  ASSERT_TRUE(changes_reach_a({80, 95}));
  EXPECT_EQ(quiet_count(), settled) << seen();

  b.restart();
  ASSERT_TRUE(b.wait_online()) << b.program().err();
  ASSERT_TRUE(wait_for([&] { return stranger->kinds().size() > settled; })) << b.program().err();
  ASSERT_TRUE(changes_reach_a({30, 70}));
  const size_t after_restart = stranger->kinds().size();
  EXPECT_LE(after_restart - settled, 2u) << seen();
  EXPECT_EQ(quiet_count(), after_restart) << seen();

  run(as_c->close());
}

// A removed C scans A's QR again: A's pairing ends the tombstone on B as well, so B lists
// C among its devices again without C pairing with B.
TEST(RemovedDeviceServersTest, PairingAgainThroughOneDeviceBringsItBackOnTheOthers) {
  Devices d;
  ServerDevice &a = d.a, &b = d.b, &c = d.c;
  ASSERT_OK(testing::pair_devices(a, b));
  ASSERT_OK(testing::pair_devices(a, c));
  const std::string id_c = c.id();
  ASSERT_TRUE(wait_for([&] { return !record_of(b, id_c).is_null(); })) << text_of(b.dir() / "link_topo.json");

  auto api_a = ApiClient::connect(a.dir());
  ASSERT_OK(api_a);
  ASSERT_OK(api_a->send({{"type", "link_remove"}, {"id", id_c}}));
  ASSERT_TRUE(wait_for([&] { return record_of(b, id_c).value("removed", false); })) << text_of(b.dir() / "link_topo.json");
  ASSERT_TRUE(wait_for([&] { return journal_has(c, "Это устройство убрано из дерева на другом устройстве"); }))
      << c.program().err();
  const uint64_t tomb_ver = record_of(b, id_c).value("ver", uint64_t{0});

  ASSERT_OK(testing::pair_devices(a, c));
  EXPECT_TRUE(wait_for([&] { return !record_of(b, id_c).value("removed", true); }))
      << text_of(b.dir() / "link_topo.json") << b.program().err();
  EXPECT_GT(record_of(b, id_c).value("ver", uint64_t{0}), tomb_ver);
  auto api_b = ApiClient::connect(b.dir());
  ASSERT_OK(api_b);
  ASSERT_OK(api_b->send({{"type", "link_state"}}));
  auto listed = api_b->wait_event("link", 20s, [](const Json& e) { return e.value("kind", "") == "state"; });
  ASSERT_TRUE(listed);
  bool has_c = false;
  for (const Json& d : (*listed)["devices"]) has_c |= d.value("id", "") == id_c;
  EXPECT_TRUE(has_c) << listed->dump();
}

}  // namespace
}  // namespace korvel
