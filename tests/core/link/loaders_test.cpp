/*
 * Checks how saved link records load from a data folder: absent files give defaults, and a file
 * that does not read is renamed aside while the caller gets the default value or an empty list.
 * Every test builds its own temporary folder, loads from it, and then looks at both the returned
 * value and what remains on disk.
 */
#include "core/link/loaders.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "core/environment.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr uint64_t kNow = 1'700'000'000'000;

// Matches by prefix because the rest of the name is a load-time stamp that callers of this helper
// do not know.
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
  EXPECT_TRUE(fs::is_empty(dir.path()));  // nothing written
}

TEST(LoadersTest, BrokenFileIsSetAsideOnceAndDefaultsUsed) {
  testing::TempDir dir;
  // The repeated member is the defect here: the same object with a single ssh reads fine further
  // down.
  testing::write_file(dir.path() / "link_term.json", R"({"ssh":true,"ssh":false})");
  const auto load = [&] {
    return json_file_or_default<Access>(dir.path() / "link_term.json",
                                        [](std::string_view text) { return access_from_text(text); });
  };
  EXPECT_EQ(load(), Access{});
  EXPECT_TRUE(has_broken_copy(dir.path(), "link_term.json"));
  EXPECT_FALSE(fs::exists(dir.path() / "link_term.json"));

  // The rename left the path free, so a new file there loads normally.
  testing::write_file(dir.path() / "link_term.json", R"({"ssh":true})");
  EXPECT_TRUE(load().ssh);
}

TEST(LoadersTest, ListsReadOnlyAsAWhole) {
  testing::TempDir dir;
  std::string id(64, 'b');
  // The first entry is good and the second lacks an id. One bad entry costs the whole list, so the
  // readable peer is not returned either.
  testing::write_file(dir.path() / "link_peers.json",
                      R"([{"id":")" + id + R"(","name":"Ноутбук"},{"name":"без id"}])");
  LoadOutcome outcome;
  EXPECT_TRUE(load_json_list<Peer>(dir.path() / "link_peers.json", &outcome).empty());
  EXPECT_TRUE(outcome.broken);
  ASSERT_TRUE(outcome.moved_to.has_value());
  EXPECT_TRUE(fs::exists(*outcome.moved_to));

  // The same first entry alone does read, which pins the earlier failure on the second one.
  testing::write_file(dir.path() / "link_peers.json", R"([{"id":")" + id + R"(","name":"Ноутбук"}])");
  auto peers = load_json_list<Peer>(dir.path() / "link_peers.json");
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].name, "Ноутбук");
}

// A broken file is set aside under the time of the environment that loads it, and its
// line and journal entry go there too.
TEST(LoadersTest, ABrokenFileIsSetAsideUnderTheEnvironmentsTime) {
  testing::TempDir dir;
  auto clock = std::make_shared<ManualClock>();
  clock->advance(std::chrono::hours(24 * 400));
  MemoryEnvironment env(clock);
  testing::write_file(dir.path() / "link_term.json", "{");
  LoadOutcome outcome;
  EXPECT_EQ(json_file_or_default<Access>(
                dir.path() / "link_term.json", [](std::string_view text) { return access_from_text(text); }, Access{},
                &outcome, &env),
            Access{});
  ASSERT_TRUE(outcome.moved_to.has_value());
  // With a manual clock the stamp is known, so the full name can be compared, and the journal text
  // must carry that same name.
  const std::string aside = "link_term.json.broken-" + std::to_string(clock->unix_ms());
  EXPECT_EQ(outcome.moved_to->filename().string(), aside);
  ASSERT_EQ(env.journal_entries().size(), 1u);
  EXPECT_EQ(env.journal_entries()[0].text, "Файл link_term.json повреждён — сохранён как " + aside);
}

}  // namespace
}  // namespace korvel
