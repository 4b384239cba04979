// The zone between real link nodes of one user on loopback: creating it, taking it over,
// the refusals of the exchange and the Registrar module passed on by a zone server.
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/link/state_writer.h"
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "core/link/device_names.h"
#include "core/link/node.h"
#include "features/notify/notify.h"
#include "features/zone/zone.h"
#include "features/zone/zone_internal.h"
#include "tests/support/link_harness.h"
#include "tests/support/test_signer.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

using Json = nlohmann::json;
using testing::TestDevice;
namespace fs = std::filesystem;

const std::string kServerId(64, 'e');

std::string module_text(std::string_view name, std::string_view version) {
  return json::dump_compact(Json{{"files", {{"index.html", "<h1>Регистратор</h1>"}}}, {"name", name}, {"version", version}});
}

LoadedModule signed_module(std::string_view name, std::string_view version) {
  std::string text = module_text(name, version);
  std::string sig = testing::test_signer_sign(kModuleLabel, text);
  auto m = verify_module_signature(*update_public_key(), text, sig);
  EXPECT_TRUE(m.has_value());
  return LoadedModule{*m, text, sig};
}

class ZoneSyncTest : public testing::LinkHarness {
 protected:
  void SetUp() override {
    ::setenv("KORVEL_DEFAULT_SERVER", ("Korvel," + kServerId).c_str(), 1);
    LinkHarness::SetUp();
    testing::trust_test_signer();
  }
  void TearDown() override {
    LinkHarness::TearDown();
    ::unsetenv("KORVEL_DEFAULT_SERVER");
  }

  // A device started with `zone_role` (a zone server) or without.
  TestDevice& veko(std::string name, bool role = false) {
    devices_.push_back(std::make_unique<TestDevice>());
    TestDevice& d = *devices_.back();
    d.name->set(std::move(name));
    fs::create_directories(d.data());
    if (role) testing::write_file(d.data() / "zone_role", "");
    start(d);
    return d;
  }
  // Pairs two devices with tickets and lets each know the other's own record.
  static void own_pair(TestDevice& a, TestDevice& b) {
    testing::pair_in_memory(a, b, true);
    ASSERT_TRUE(testing::learn_own_record(a, b));
    ASSERT_TRUE(testing::learn_own_record(b, a));
  }
  static std::string id(TestDevice& d) { return own_id(*d.node); }
  static zone::Table table(TestDevice& d) {
    ZoneState& st = zone_state(*d.node);
    std::lock_guard lock(st.table_mu);
    return st.table;
  }
  void set_kind(TestDevice& on, TestDevice& other, const std::string& kind, bool locked = false, bool removed = false) {
    std::lock_guard lock(on.node->topo_mu);
    DevRec& r = on.node->topo[id(other)];
    r.kind = kind;
    r.locked = locked;
    r.removed = removed;
  }
};

TEST_F(ZoneSyncTest, CreatedZoneReachesTheOtherDesktopAndLaterNamesFollowAtOnce) {
  testing::JournalLog journal;
  TestDevice& a = veko("Компьютер");
  TestDevice& b = veko("Ноутбук");
  own_pair(a, b);

  ASSERT_OK(cmd_zone_create(a.node));
  const fs::path key = a.data() / "zone.key";
  EXPECT_EQ(fs::file_size(key), 32u);
  EXPECT_EQ(testing::file_mode(key), 0600u);
  auto stored = jrec::from_text<zone::Table>(testing::read_file(a.data() / "zone.json"));
  ASSERT_OK(stored);
  EXPECT_TRUE(stored->names.contains("mirta.dht"));
  EXPECT_TRUE(stored->names.contains("tolvane.dht"));
  EXPECT_EQ(stored->names.at("mirta.dht").host, kServerId);
  EXPECT_EQ(stored->nodes.nodes, std::vector<std::string>{id(a)});
  EXPECT_EQ(journal.count("Создана зона .dht"), 1);
  Json state = cmd_zone_state(*a.node);
  EXPECT_EQ(state["owner"], true);
  EXPECT_EQ(state["can_create"], false);
  EXPECT_EQ(state["names"][0]["host_name"], "сервер Korvel");
  EXPECT_EQ(cmd_zone_create(a.node).error().message(), "ключ зоны на этом устройстве уже есть");

  // B's task takes the zone over in its first pass, 15 s after its start.
  ASSERT_TRUE(testing::eventually([&] { return table(b) == table(a); }, std::chrono::seconds(20),
                                  [&] { clock_->advance(std::chrono::seconds(1)); }));
  EXPECT_EQ(cmd_zone_create(b.node).error().message(), "зона уже создана: её ключ лежит на другом устройстве");
  EXPECT_EQ(cmd_zone_name_set(b.node, "shop.dht", id(b), "", 0).error().message(), "ключ зоны лежит на другом устройстве");

  // A name set on A wakes A's task: B has it without the clock moving.
  ASSERT_OK(cmd_zone_name_set(a.node, " Shop.dht ", id(b), "Магазин", 0));
  ASSERT_TRUE(testing::eventually([&] { return table(b).names.contains("shop.dht"); }, std::chrono::seconds(10)));
  EXPECT_EQ(table(b), table(a));
  // The event follows the stored table.
  EXPECT_TRUE(testing::eventually([&] { return b.events->index_of("zone") >= 0; }, std::chrono::seconds(10)));

  // The owner stays the owner after a restart.
  stop(a);
  start(a);
  EXPECT_EQ(cmd_zone_state(*a.node)["owner"], true);
  EXPECT_TRUE(table(a).names.contains("shop.dht"));
}

TEST_F(ZoneSyncTest, PushesThatCannotBeTrustedChangeNothing) {
  TestDevice& a = veko("Компьютер");
  TestDevice& b = veko("Ноутбук");
  own_pair(a, b);
  ASSERT_OK(cmd_zone_create(a.node));
  ASSERT_OK(cmd_zone_name_set(a.node, "shop.dht", id(a), "", 0));
  const zone::Table good = table(a);
  EXPECT_EQ(zone_serve_table(b.node, id(a), Json{{"table", Json::parse(json::dump_compact(to_json(good)))}}),
            (Json{{"n", 4}, {"ok", true}}));  // the node list and three records
  ASSERT_EQ(table(b), good);

  const std::uint64_t now = zone_now_secs(*a.node);
  std::array<std::uint8_t, 32> other_bytes{};
  other_bytes.fill(7);
  SecretKey other{KeyView(other_bytes)};
  auto key_a = zone_signing_key(*a.node);
  ASSERT_TRUE(key_a);
  struct Case {
    std::string what;
    std::function<void(zone::Table&)> change;
  };
  const std::vector<Case> cases = {
      {"record by a foreign key",
       [&](zone::Table& t) {
         zone::Rec r = t.names.at("shop.dht");
         r.n = 9;
         t.names["shop.dht"] = zone_record_sign(r, other);
       }},
      {"node list by another key",
       [&](zone::Table& t) {
         zone::Nodes n = t.nodes;
         n.n += 1;
         n.nodes.push_back(std::string(64, 'c'));
         std::sort(n.nodes.begin(), n.nodes.end());
         t.nodes = zone_nodes_sign(n, other);
       }},
      {"node grant past 400 days",
       [&](zone::Table& t) {
         // Signed by a listed node (A's own device key is not at hand, so the zone lists
         // a node we hold the key of, by the zone key, in the same table).
         zone::Nodes n = t.nodes;
         n.n += 1;
         n.nodes = {zone_key_hex(other)};
         t.nodes = zone_nodes_sign(n, *key_a);
         zone::Rec r;
         r.name = "long.dht";
         r.host = id(a);
         r.n = 1;
         r.at = now;
         r.until = now + kZoneNodeTermSecs + 1;
         t.names["long.dht"] = zone_record_sign(r, other);
       }},
      {"lower version",
       [&](zone::Table& t) {
         zone::Rec r = t.names.at("shop.dht");
         r.n -= 1;
         r.title = "старое";
         t.names["shop.dht"] = zone_record_sign(r, *key_a);
       }},
  };
  for (const auto& c : cases) {
    zone::Table pushed = good;
    c.change(pushed);
    Json answer = zone_serve_table(b.node, id(a), Json{{"table", Json::parse(json::dump_compact(to_json(pushed)))}});
    // Only the node list of the grant case is taken; its record is not.
    const int taken = c.what == "node grant past 400 days" ? 1 : 0;
    EXPECT_EQ(answer, (Json{{"n", taken}, {"ok", true}})) << c.what;
    EXPECT_FALSE(table(b).names.contains("long.dht")) << c.what;
    EXPECT_EQ(table(b).names.at("shop.dht"), good.names.at("shop.dht")) << c.what;
  }
  EXPECT_EQ(zone_serve_table(b.node, id(a), Json{{"table", "x"}}), (Json{{"error", "table"}}));
  EXPECT_EQ(zone_serve_table(b.node, id(a), Json::object()), (Json{{"error", "table"}}));

  // Only a present, unlocked stationary own device is served.
  struct Peer {
    std::string kind;
    bool locked, removed;
  };
  for (const Peer& p : {Peer{"phone", false, false}, Peer{"desktop", true, false}, Peer{"desktop", false, true}}) {
    set_kind(b, a, p.kind, p.locked, p.removed);
    EXPECT_EQ(zone_serve_table(b.node, id(a), Json{{"table", Json::object()}}), (Json{{"error", "device"}})) << p.kind;
    EXPECT_EQ(zone_serve_digest(b.node, id(a), Json::object()), (Json{{"error", "device"}})) << p.kind;
    EXPECT_EQ(zone_serve_module(*b.node, id(a), Json::object()), (Json{{"error", "device"}})) << p.kind;
  }
  EXPECT_EQ(zone_serve_digest(b.node, std::string(64, 'd'), Json::object()), (Json{{"error", "device"}}));
  set_kind(b, a, "desktop");
  EXPECT_EQ(zone_serve_digest(b.node, id(a), Json{{"key", good.key}, {"digest", zone_table_digest(table(b))}}),
            (Json{{"same", true}}));
  EXPECT_TRUE(zone_serve_digest(b.node, id(a), Json{{"key", good.key}}).contains("table"));
}

TEST_F(ZoneSyncTest, PhoneAndStealthedDeviceNeverGetTheTable) {
  TestDevice& a = veko("Компьютер");
  TestDevice& phone = veko("Телефон");
  TestDevice& hidden = veko("Ноутбук");
  own_pair(a, phone);
  own_pair(a, hidden);
  set_kind(a, phone, "phone");
  {
    std::lock_guard lock(hidden.node->sec_mu);
    hidden.node->sec.stealth = Stealth{};
  }
  TestDevice& other = veko("Сервер");
  own_pair(a, other);
  ASSERT_OK(cmd_zone_create(a.node));
  // The other desktop taking the zone over shows that the passes ran: A never asks the
  // phone and refuses its asks; the stealthed device neither asks nor is served.
  ASSERT_TRUE(testing::eventually([&] { return table(other) == table(a); }, std::chrono::seconds(20),
                                  [&] { clock_->advance(std::chrono::seconds(1)); }));
  for (int i = 0; i < 70; ++i) clock_->advance(std::chrono::seconds(1));
  EXPECT_TRUE(table(phone).key.empty());
  EXPECT_TRUE(table(hidden).key.empty());
  EXPECT_FALSE(table(a).key.empty());
}

TEST_F(ZoneSyncTest, RegistrarModuleFromAZoneServer) {
  testing::JournalLog journal;
  TestDevice& a = veko("Компьютер");
  TestDevice& srv = veko("Сервер", true);
  own_pair(a, srv);
  ASSERT_TRUE(zone_state(*srv.node).role);
  ASSERT_TRUE(is_zone_server_device(*a.node, id(srv)));
  ZoneState& a_st = zone_state(*a.node);
  ZoneState& s_st = zone_state(*srv.node);
  auto serve = [&](LoadedModule m) {
    std::lock_guard lock(s_st.module_mu);
    s_st.registrar = std::move(m);
  };
  auto fetch = [&]() { return drive(zone_fetch_registrar(a.node, id(srv))); };
  const fs::path mod_file = a.data() / "modules" / "registrar.mod";

  {
    std::lock_guard lock(a_st.module_mu);
    a_st.registrar = signed_module("registrar", "1.2.0");
  }
  serve(signed_module("registrar", "1.1.9"));
  ASSERT_OK(fetch());
  EXPECT_EQ(registrar_version(*a.node), "1.2.0");
  EXPECT_FALSE(fs::exists(mod_file));

  serve(signed_module("registrar", "1.10.0"));
  ASSERT_OK(fetch());
  EXPECT_EQ(registrar_version(*a.node), "1.10.0");
  EXPECT_EQ(testing::read_file(mod_file), module_text("registrar", "1.10.0"));
  ASSERT_OK(fetch());  // the same version: nothing to take

  LoadedModule tabs = signed_module("tabs", "9.0.0");
  serve(tabs);
  EXPECT_EQ(fetch().error().message(), "модуль не тот");

  LoadedModule forged = signed_module("registrar", "2.0.0");
  forged.mod_text = module_text("registrar", "3.0.0");
  serve(forged);
  EXPECT_EQ(fetch().error().message(), "подпись модуля не сходится");
  EXPECT_EQ(journal.count("Модуль «Регистратор» с сервера зоны отклонён"), 1);
  EXPECT_EQ(registrar_version(*a.node), "1.10.0");
  EXPECT_EQ(testing::read_file(mod_file), module_text("registrar", "1.10.0"));

  // A server that refuses this device ({"error":"device"}) brings nothing: success, and
  // the loaded module stays.
  serve(signed_module("registrar", "4.0.0"));
  {
    std::lock_guard lock(srv.node->topo_mu);
    srv.node->topo[id(a)].locked = true;
  }
  EXPECT_OK(fetch());
  EXPECT_EQ(registrar_version(*a.node), "1.10.0");
  EXPECT_EQ(testing::read_file(mod_file), module_text("registrar", "1.10.0"));
  {
    std::lock_guard lock(srv.node->topo_mu);
    srv.node->topo[id(a)].locked = false;
  }

  // A loaded module and a zone server in the tree: the Registrar can be opened here.
  badges_write(a.node);
  EXPECT_EQ(badges_event(*a.node)["registrar"], true);

  // At the next start the fetched copy is loaded from the data folder.
  stop(a);
  start(a);
  EXPECT_EQ(registrar_version(*a.node), "1.10.0");
}

TEST_F(ZoneSyncTest, KeyAndTableFilesNeverLoseWhatIsOnDisk) {
  testing::JournalLog journal;
  // A key stored without its table (the program stopped in the middle of creating the
  // zone): creating again makes the table from that key and keeps the file.
  TestDevice& a = *devices_.emplace_back(std::make_unique<TestDevice>());
  fs::create_directories(a.data());
  const std::string kept(32, '\x05');
  testing::write_file(a.data() / "zone.key", kept);
  start(a);
  ASSERT_OK(cmd_zone_create(a.node));
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(5);
  EXPECT_EQ(table(a).key, zone_key_hex(SecretKey(KeyView(bytes))));
  EXPECT_EQ(testing::read_file(a.data() / "zone.key"), kept);

  // A key file of another length is moved aside, with a journal entry, before a new key.
  TestDevice& b = *devices_.emplace_back(std::make_unique<TestDevice>());
  fs::create_directories(b.data());
  testing::write_file(b.data() / "zone.key", std::string(31, 'x'));
  testing::write_file(b.data() / "zone.json", "{not json");
  start(b);
  EXPECT_TRUE(table(b).key.empty());
  int broken_tables = 0, broken_keys = 0;
  for (const auto& e : fs::directory_iterator(b.data())) {
    const std::string name = e.path().filename().string();
    broken_tables += name.starts_with("zone.json.broken-");
    broken_keys += name.starts_with("zone.key.broken-");
  }
  EXPECT_EQ(broken_tables, 1);
  ASSERT_OK(cmd_zone_create(b.node));
  EXPECT_EQ(fs::file_size(b.data() / "zone.key"), 32u);
  for (const auto& e : fs::directory_iterator(b.data())) broken_keys += e.path().filename().string().starts_with("zone.key.broken-");
  EXPECT_EQ(broken_keys, 1);
  EXPECT_EQ(journal.count("Файл zone.key неверной длины отложен"), 1);
}

// The key file moved aside is named by the node's clock, as its other broken files are.
TEST_F(ZoneSyncTest, AKeyOfAnotherLengthIsSetAsideUnderTheNodesTime) {
  TestDevice& a = *devices_.emplace_back(std::make_unique<TestDevice>());
  fs::create_directories(a.data());
  testing::write_file(a.data() / "zone.key", std::string(31, 'x'));
  clock_->advance(std::chrono::hours(24 * 400));
  start(a);
  ASSERT_OK(cmd_zone_create(a.node));
  const fs::path aside = a.data() / ("zone.key.broken-" + std::to_string(clock_->unix_ms()));
  ASSERT_TRUE(fs::exists(aside));
  EXPECT_EQ(testing::read_file(aside), std::string(31, 'x'));
}

TEST_F(ZoneSyncTest, ConcurrentBadgeWritesEndOnTheStoredObject) {
  TestDevice& a = veko("Компьютер");
  TestDevice& srv = veko("Сервер", true);
  own_pair(a, srv);
  ZoneState& st = zone_state(*a.node);
  const LoadedModule m = signed_module("registrar", "1.0.0");
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        {
          std::lock_guard lock(st.module_mu);
          if ((i + t) % 2) {
            st.registrar = m;
          } else {
            st.registrar.reset();
          }
        }
        badges_write(a.node);
      }
    });
  }
  for (auto& th : threads) th.join();
  const Json stored = badges_event(*a.node);
  ASSERT_TRUE(derived_files_flush(std::chrono::seconds(10)));
  EXPECT_EQ(Json::parse(testing::read_file(a.data() / "link_badges.json")), stored);
  auto events = a.events->of("badges");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), stored);
}

}  // namespace
}  // namespace korvel

