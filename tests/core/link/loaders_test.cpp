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
