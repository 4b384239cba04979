#include "core/link/loaders.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/test_util.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr uint64_t kNow = 1'700'000'000'000;

bool has_broken_copy(const fs::path& dir, std::string_view name) {
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(std::string(name) + ".broken-")) return true;
  }
  return false;
}

TEST(LoadersTest, NoFilesGiveDefaults) {
  testing::TempDir dir;
  FeatureStates s = feature_states_load(dir.path(), kNow);
  for (size_t i = 0; i < kNetCategories; ++i) {
    EXPECT_EQ(s.stats->up[i], 0u);
    EXPECT_EQ(s.stats->down[i], 0u);
  }
  EXPECT_EQ(s.stats->since, kNow);
  EXPECT_EQ(s.update->settings, (UpdSettings{true, ""}));
  EXPECT_EQ(s.term->access, Access{});
  EXPECT_TRUE(s.transit->items.empty());
  EXPECT_TRUE(s.transit->pending.empty());
  EXPECT_TRUE(fs::is_empty(dir.path()));  // nothing written
}

TEST(LoadersTest, UpdateSettingsTable) {
  struct Case {
    std::string_view text;
    UpdSettings want;
  };
  const Case cases[] = {
      {R"({"auto":false})", {false, ""}},
      {R"({"auto":false,"announced":null})", {true, ""}},
      {R"({"auto":false,"auto":true})", {true, ""}},
      {R"([false,"2.1"])", {false, "2.1"}},
      {R"({"auto":false,"extra":[1,{"x":2}]})", {false, ""}},
      {"  {\"announced\":\"3\"}\n", {true, "3"}},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    testing::write_file(dir.path() / "link_update.json", c.text);
    EXPECT_EQ(update_settings_read(dir.path() / "link_update.json"), c.want) << c.text;
  }
}

TEST(LoadersTest, TransitRepairTable) {
  struct Case {
    json item;
    json want;
  };
  const std::string cut = std::string(kTransitInterrupted);
  const Case cases[] = {
      {{{"dir", "out"}, {"status", "sending"}, {"error", "e"}}, {{"dir", "out"}, {"status", "waiting"}, {"error", "e"}}},
      {{{"dir", "in"}, {"status", "receiving"}}, {{"dir", "in"}, {"status", "error"}, {"error", cut}}},
      {{{"dir", "in"}, {"status", "sending"}, {"error", "old"}}, {{"dir", "in"}, {"status", "error"}, {"error", cut}}},
      {{{"status", "receiving"}}, {{"status", "error"}}},
      {{{"dir", "in"}, {"status", "Sending"}}, {{"dir", "in"}, {"status", "Sending"}}},
      {{{"dir", "out"}, {"status", "done"}}, {{"dir", "out"}, {"status", "done"}}},
  };
  for (const Case& c : cases) {
    std::vector<json> items{c.item};
    transit_repair(items);
    EXPECT_EQ(items[0], c.want) << c.item.dump();
  }

  testing::TempDir dir;
  testing::write_file(dir.path() / "transit.json",
                      R"({"items":[{"id":"1","dir":"out","status":"sending"}],"pending":[{"peer":"p","req":{"t":"x"}}]})");
  auto t = transit_load(dir.path());
  ASSERT_EQ(t->items.size(), 1u);
  EXPECT_EQ(t->items[0]["status"], "waiting");
  ASSERT_EQ(t->pending.size(), 1u);
  EXPECT_EQ(t->pending[0], (Pending{"p", json{{"t", "x"}}}));
  // The repair is not written back.
  EXPECT_NE(testing::read_file(dir.path() / "transit.json").find("sending"), std::string::npos);
}

TEST(LoadersTest, TabsLoadDeletesTheOldFileUnread) {
  testing::TempDir dir;
  testing::write_file(dir.path() / "link_tabs.json", "garbage that is never read");
  testing::write_file(dir.path() / "link_tabs_local.json", R"({"set":{"tabs":[]}})");
  auto t = tabs_state_load(dir.path());
  EXPECT_FALSE(fs::exists(dir.path() / "link_tabs.json"));
  EXPECT_FALSE(has_broken_copy(dir.path(), "link_tabs.json"));
  EXPECT_EQ(t->local, (json{{"set", {{"tabs", json::array()}}}}));
  EXPECT_EQ(t->node, json::object());
}

TEST(LoadersTest, BrokenFileIsSetAsideOnceAndDefaultsUsed) {
  testing::TempDir dir;
  testing::write_file(dir.path() / "link_term.json", R"({"ssh":true,"ssh":false})");
  auto term = term_state_load(dir.path());
  EXPECT_EQ(term->access, Access{});
  EXPECT_TRUE(has_broken_copy(dir.path(), "link_term.json"));
  EXPECT_FALSE(fs::exists(dir.path() / "link_term.json"));

  testing::write_file(dir.path() / "link_term.json", R"({"ssh":true})");
  EXPECT_TRUE(term_state_load(dir.path())->access.ssh);
}

TEST(LoadersTest, ListsReadOnlyAsAWhole) {
  testing::TempDir dir;
  std::string id(64, 'b');
  testing::write_file(dir.path() / "link_peers.json",
                      R"([{"id":")" + id + R"(","name":"Ноутбук"},{"name":"без id"}])");
  LoadOutcome outcome;
  EXPECT_TRUE(load_json_list<Peer>(dir.path() / "link_peers.json", &outcome).empty());
  EXPECT_TRUE(outcome.broken);
  ASSERT_TRUE(outcome.moved_to.has_value());
  EXPECT_TRUE(fs::exists(*outcome.moved_to));

  testing::write_file(dir.path() / "link_peers.json", R"([{"id":")" + id + R"(","name":"Ноутбук"}])");
  auto peers = load_json_list<Peer>(dir.path() / "link_peers.json");
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].name, "Ноутбук");
}

}  // namespace
}  // namespace korvel
