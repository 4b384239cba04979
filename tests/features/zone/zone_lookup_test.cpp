// Name lookup through the zone nodes over "korvel/svc/1": forged answers refused, the
// node list adopted, batches of three silent nodes, the cache's two lifetimes, records
// in their grace month, and the "zone_lookup" event.
#include <filesystem>
#include <mutex>
#include <string>
#include <tuple>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "core/link/default_server.h"
#include "core/link/device_names.h"
#include "core/link/framed.h"
#include "core/link/node.h"
#include "features/zone/sites_internal.h"
#include "features/zone/zone_internal.h"
#include "features/zone/zone_table.h"
#include "tests/support/link_harness.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

using Json = nlohmann::json;
using testing::TestDevice;
namespace fs = std::filesystem;

// A zone node of a test: answers every "korvel/svc/1" request with one fixed answer, or
// keeps the stream open and says nothing when the answer is null; notes when each
// request came (on the test's clock).
class FixedNode final : public p2p::ProtocolHandler {
 public:
  FixedNode(std::shared_ptr<Clock> clock, Json answer) : clock_(std::move(clock)), answer_(std::move(answer)) {}
  std::string debug_name() const override { return "FixedNode"; }
  asio::awaitable<void> accept(p2p::Connection conn) override {
    for (;;) {
      auto bi = co_await conn.accept_bi();
      if (!bi) co_return;
      auto req = co_await recv_json(bi->second, 4096);
      {
        std::lock_guard lock(mu_);
        asked_.push_back(clock_->mono_now());
      }
      if (answer_.is_null()) {
        std::lock_guard lock(mu_);
        held_.push_back(std::move(*bi));
        continue;
      }
      (void)co_await send_json_last(bi->first, answer_);
    }
  }
  std::vector<MonoTime> asked() const {
    std::lock_guard lock(mu_);
    return asked_;
  }
  // Lets the held streams go: they keep their connection, and so this handler, alive.
  void release() {
    std::lock_guard lock(mu_);
    held_.clear();
  }

 private:
  std::shared_ptr<Clock> clock_;
  Json answer_;
  mutable std::mutex mu_;
  std::vector<MonoTime> asked_;
  std::vector<p2p::BiStream> held_;
};

Json as_json(const nlohmann::ordered_json& v) { return Json::parse(v.dump()); }

class ZoneLookupTest : public testing::LinkHarness {
 protected:
  static std::string id(TestDevice& d) { return own_id(*d.node); }
  SecretKey zone_key(TestDevice& owner) { return *zone_signing_key(*owner.node); }
  std::string key_hex(TestDevice& owner) { return zone_key_hex(zone_key(owner)); }

  // `asker` knows the zone's key and the node list `ids` (signed with version `n`), no
  // records.
  void know_zone(TestDevice& asker, TestDevice& owner, std::vector<std::string> ids, uint64_t n = 1) {
    zone::Nodes nodes = zone_nodes_sign(zone::Nodes{std::move(ids), "", n}, zone_key(owner));
    ZoneState& st = zone_state(*asker.node);
    std::lock_guard lock(st.table_mu);
    st.table = zone::Table{};
    st.table.key = key_hex(owner);
    st.table.nodes = nodes;
  }
  // A zone node that answers `answer`, reachable from `asker`.
  std::shared_ptr<FixedNode> fixed_node(TestDevice& asker, Json answer, std::string* node_id) {
    Link bare = bare_node(false);
    auto handler = std::make_shared<FixedNode>(clock_, std::move(answer));
    auto router = p2p::Router::builder(bare->endpoint, rt_->executor()).accept(std::string(kServiceAlpn), handler).spawn();
    EXPECT_OK(router);
    {
      std::lock_guard lock(bare->router_mu);
      bare->router.emplace(std::move(*router));
    }
    p2p::Endpoint asking = asker.node->endpoint;
    asking.add_node_addr(bare->endpoint.node_addr());
    *node_id = bare->endpoint.node_id().to_hex();
    return handler;
  }
  zone::Rec record(TestDevice& owner, std::string name, uint64_t until) {
    zone::Rec r{.name = std::move(name), .host = id(owner), .title = "", .until = until, .at = zone_now_secs(*owner.node), .n = 1};
    return zone_record_sign(r, zone_key(owner));
  }
  void put_record(TestDevice& owner, const zone::Rec& r) {
    ZoneState& st = zone_state(*owner.node);
    std::lock_guard lock(st.table_mu);
    st.table.names[r.name] = r;
  }
  Result<LookupAnswer> lookup(TestDevice& d, std::string host, bool fresh = false) {
    return run(zone_lookup_name(d.node, std::move(host), fresh));
  }
};

TEST_F(ZoneLookupTest, ForgedAnswersAreRefusedAndSiteLookupsGoToTheDefaultNode) {
  TestDevice& owner = device("Владелец");
  TestDevice& asker = device("Спрашивает");
  ASSERT_OK(cmd_zone_create(owner.node));
  const zone::Rec shop = record(owner, "shop.dht", 0);

  // A list signed by another key.
  SecretKey other = SecretKey::random();
  std::string forged_id;
  zone::Nodes foreign = zone_nodes_sign(zone::Nodes{{std::string(64, 'a')}, "", 5}, other);
  fixed_node(asker, Json{{"free", false}, {"nodes", as_json(to_json(foreign))}, {"ok", true}, {"rec", as_json(to_json(shop))}},
             &forged_id);
  know_zone(asker, owner, {forged_id});
  auto forged = lookup(asker, "shop.dht");
  ASSERT_FALSE(forged);
  EXPECT_EQ(forged.error().message(), "список узлов без подписи ключа зоны");
  // The browser's site then goes to the default node (none is configured here).
  auto site = run(zone_resolve(asker.node, "shop.dht", 80));
  ASSERT_FALSE(site);
  EXPECT_NE(site.error().long_text().find("нет серверов Korvel"), std::string::npos) << site.error().long_text();

  // A good list of a newer version, with another name's record: the list is adopted,
  // the record is not.
  std::string wrong_id;
  zone::Nodes newer = zone_nodes_sign(zone::Nodes{{std::string(64, 'b')}, "", 7}, zone_key(owner));
  auto wrong = fixed_node(asker, Json{{"nodes", as_json(to_json(newer))}, {"ok", true}, {"rec", as_json(to_json(shop))}},
                          &wrong_id);
  know_zone(asker, owner, {wrong_id});
  auto mismatch = lookup(asker, "blog.dht");
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(), "запись домена не прошла проверку подписи");
  auto stored = jrec::from_text<zone::Nodes>(testing::read_file(asker.data() / "zone_nodes.json"));
  ASSERT_OK(stored);
  EXPECT_EQ(stored->n, 7u);
  EXPECT_EQ(wrong->asked().size(), 1u);
}

// Which signed node list the lookup asks: the newer of the table's and the one fetched
// last, the fetched one on a tie, a list without nodes never, this device never.
TEST_F(ZoneLookupTest, NodeCandidatesComeFromTheNewestUsableList) {
  TestDevice& owner = device("Владелец");
  TestDevice& asker = device("Спрашивает");
  ASSERT_OK(cmd_zone_create(owner.node));
  const std::string a(64, 'a'), b(64, 'b'), me = id(asker);
  struct Case {
    const char* what;
    std::vector<std::string> table;
    uint64_t table_n;
    std::vector<std::string> known;
    uint64_t known_n;
    std::vector<std::string> asked;
  };
  const Case cases[] = {
      {"the table's is newer", {a}, 3, {b}, 2, {a}},
      {"the fetched one is newer", {a}, 2, {b}, 3, {b}},
      {"a tie goes to the fetched one", {a}, 2, {b}, 2, {b}},
      {"an empty newer list is passed over", {}, 5, {b}, 1, {b}},
      {"this device is left out", {me}, 4, {b}, 1, {}},
  };
  for (const Case& c : cases) {
    know_zone(asker, owner, c.table, c.table_n);
    ZoneState& st = zone_state(*asker.node);
    {
      std::lock_guard lock(st.known_mu);
      st.known = zone_nodes_sign(zone::Nodes{c.known, "", c.known_n}, zone_key(owner));
    }
    EXPECT_EQ(zone_node_candidates(*asker.node, key_hex(owner)), c.asked) << c.what;
  }
}

TEST_F(ZoneLookupTest, RecordsInTheirGraceMonthAndTheCacheLifetimes) {
  TestDevice& owner = device("Владелец");
  TestDevice& asker = device("Спрашивает");
  testing::pair_in_memory(owner, asker, true);
  ASSERT_OK(cmd_zone_create(owner.node));
  ASSERT_OK(cmd_zone_node(owner.node, id(owner), true));
  const uint64_t now = zone_now_secs(*owner.node);
  put_record(owner, record(owner, "recent.dht", now - 29 * 86'400));
  put_record(owner, record(owner, "old.dht", now - 31 * 86'400));
  ASSERT_OK(cmd_zone_name_set(owner.node, "shop.dht", id(owner), "Магазин", 0));
  know_zone(asker, owner, {id(owner)});

  auto recent = lookup(asker, "recent.dht", true);
  ASSERT_OK(recent);
  EXPECT_FALSE(recent->rec);
  EXPECT_FALSE(recent->free);
  auto old = lookup(asker, "old.dht", true);
  ASSERT_OK(old);
  EXPECT_FALSE(old->rec);
  EXPECT_TRUE(old->free);

  // Found: kept 299 s; not found: kept 29 s, asked again at 30 s.
  auto found = lookup(asker, "www.Shop.dht");
  ASSERT_OK(found);
  ASSERT_TRUE(found->rec);
  auto missing = lookup(asker, "new.dht");
  ASSERT_OK(missing);
  EXPECT_FALSE(missing->rec);
  EXPECT_TRUE(missing->free);
  ASSERT_OK(cmd_zone_name_del(owner.node, "shop.dht"));
  ASSERT_OK(cmd_zone_name_set(owner.node, "new.dht", id(owner), "", 0));
  // (after each step: how long since the first answers, the host, whether it is found)
  const std::tuple<int, const char*, bool> steps[] = {
      {29, "new.dht", false}, {30, "new.dht", true}, {299, "shop.dht", true}, {300, "shop.dht", false}};
  int at = 0;
  for (const auto& [secs, host, found_now] : steps) {
    clock_->advance(std::chrono::seconds(secs - at));
    at = secs;
    auto r = lookup(asker, host);
    ASSERT_OK(r);
    EXPECT_EQ(r->rec.has_value(), found_now) << host << " at " << secs << " s";
  }
}

TEST_F(ZoneLookupTest, SilentNodesFailInBatchesOfThree) {
  TestDevice& owner = device("Владелец");
  TestDevice& asker = device("Спрашивает");
  ASSERT_OK(cmd_zone_create(owner.node));
  std::vector<std::string> ids(7);
  std::vector<std::shared_ptr<FixedNode>> silent;
  for (auto& node_id : ids) silent.push_back(fixed_node(asker, nullptr, &node_id));
  know_zone(asker, owner, ids);
  const MonoTime start = clock_->mono_now();
  auto failed = drive(zone_lookup_name(asker.node, "shop.dht", false));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "нет ответа");
  std::vector<int64_t> at;
  for (const auto& s : silent) {
    ASSERT_EQ(s->asked().size(), 1u);
    at.push_back(std::chrono::duration_cast<std::chrono::seconds>(s->asked()[0] - start).count());
  }
  std::sort(at.begin(), at.end());
  // Three at once, three once they all failed after 8 s, the last one 8 s later.
  EXPECT_LT(at[2], 4);
  EXPECT_GE(at[3], 8);
  EXPECT_LT(at[5], 12);
  EXPECT_GE(at[6], 16);
  EXPECT_LT(at[6], 20);
  for (const auto& s : silent) s->release();
}

TEST_F(ZoneLookupTest, LookupEventAndTheNetFlag) {
  TestDevice& owner = device("Владелец");
  TestDevice& asker = device("Спрашивает");
  testing::pair_in_memory(owner, asker, true);
  ASSERT_OK(cmd_zone_create(owner.node));
  ASSERT_OK(cmd_zone_node(owner.node, id(owner), true));
  ASSERT_OK(cmd_zone_name_set(owner.node, "shop.dht", id(owner), "Магазин", 0));
  know_zone(asker, owner, {id(owner)});
  auto last = [&](TestDevice& d) { return d.events->of("zone_lookup").back(); };

  drive(cmd_zone_lookup(owner.node, " Blog.Shop.DHT. ", false));
  Json ev = last(owner);
  EXPECT_EQ(ev["name"], "shop.dht");
  EXPECT_EQ(ev["found"], true);
  EXPECT_EQ(ev["title"], "Магазин");
  EXPECT_EQ(ev["until"], 0);
  drive(cmd_zone_lookup(owner.node, "Example.ORG ", false));
  EXPECT_TRUE(last(owner).contains("error"));
  EXPECT_EQ(last(owner)["name"], "example.org");
  drive(cmd_zone_lookup(owner.node, "free.dht", false));
  EXPECT_EQ(last(owner), (Json{{"found", false}, {"free", true}, {"host", nullptr}, {"name", "free.dht"},
                               {"title", nullptr}, {"type", "zone_lookup"}, {"until", nullptr}}));

  // With "net" the owner asks the nodes too (itself excluded: none is left).
  drive(cmd_zone_lookup(owner.node, "shop.dht", true));
  EXPECT_EQ(last(owner)["error"], "узлы зоны неизвестны");
  drive(cmd_zone_lookup(asker.node, "shop.dht", true));
  EXPECT_EQ(last(asker)["host"], id(owner));

  // A device id that is no key fails before anything is sent.
  auto bad = run(svc_call_default(asker.node, std::string(63, 'a')));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("id устройства: ")) << bad.error().message();
}

}  // namespace
}  // namespace korvel
