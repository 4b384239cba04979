/*
 * Covers the life of the traffic counters: loading them from link_stats.json, adding to them,
 * saving, the JSON snapshot, the list of recent exit clients, and the final save when a link ends.
 * Counters are arrays indexed by category, and the file stores them as up/down pairs in that index
 * order. Times are passed in as arguments, so the age limits are tested without waiting.
 */
#include "core/link/netstats.h"

#include <algorithm>
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "tests/support/link_harness.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Passed as the load time; it becomes since whenever the file gives no usable start.
constexpr uint64_t kNow = 1'700'000'000'000;

bool has_broken_copy(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("link_stats.json.broken-")) return true;
  }
  return false;
}

TEST(NetStatsTest, LoadTable) {
  struct Case {
    std::string_view text;  // empty: no file
    std::array<uint64_t, kNetCategories> up, down;
    uint64_t since;
    bool broken;
  };
  // Pairs beyond the five categories are dropped and missing ones stay zero, so seven pairs load
  // as the first five. A since of 0 counts as absent and becomes kNow. In the broken rows even
  // well-formed parts are discarded: [[8,1]] followed by stray text loads as zeros, not as 8 and
  // 1.
  const Case cases[] = {
      {"", {}, {}, kNow, false},
      {R"({"totals":[[1,2],[3,4],[5,6],[7,8],[9,10],[11,12],[13,14]],"since":7})", {1, 3, 5, 7, 9}, {2, 4, 6, 8, 10}, 7,
       false},
      {R"({"totals":[[1,2],[3,4]],"since":7})", {1, 3, 0, 0, 0}, {2, 4, 0, 0, 0}, 7, false},
      {R"({"since":0})", {}, {}, kNow, false},
      {R"({"totals":[[8,1]]})", {8, 0, 0, 0, 0}, {1, 0, 0, 0, 0}, kNow, false},
      {R"({"totals":[],"since":42})", {}, {}, 42, false},
      {R"({})", {}, {}, kNow, false},
      {R"({"totals":[[8,1]],"since":5} trailing)", {}, {}, kNow, true},
      {R"({"totals":[[8]],"since":5})", {}, {}, kNow, true},
      {R"({"totals":[[1.5,1]],"since":5})", {}, {}, kNow, true},
      {R"([1,2])", {}, {}, kNow, true},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    if (!c.text.empty()) testing::write_file(dir.path() / "link_stats.json", c.text);
    auto s = netstats_load(dir.path(), kNow);
    EXPECT_EQ(s->path, dir.path() / "link_stats.json");
    for (size_t i = 0; i < kNetCategories; ++i) {
      EXPECT_EQ(s->up[i], c.up[i]) << c.text << " category " << i;
      EXPECT_EQ(s->down[i], c.down[i]) << c.text << " category " << i;
    }
    EXPECT_EQ(s->since, c.since) << c.text;
    EXPECT_EQ(has_broken_copy(dir.path()), c.broken) << c.text;
    // Exit clients and relays describe the running link and start empty whatever the file holds.
    EXPECT_TRUE(s->exit_clients.empty());
    EXPECT_EQ(s->exit_relays, 0);
  }
}

TEST(NetStatsTest, SaveWritesFivePairsAndLoadsBack) {
  testing::TempDir dir;
  testing::write_file(dir.path() / "link_stats.json", R"({"totals":[[1,2]],"since":3})");
  auto s = netstats_load(dir.path(), kNow);
  // Exit is index 3 and sync index 4, so these additions appear as [7,0] and [0,10] in the saved
  // text, after the loaded pair [1,2].
  s->down[kNetSync] += 10;
  s->up[kNetExit] += 7;
  netstats_save(*s);
  EXPECT_EQ(testing::read_file(dir.path() / "link_stats.json"),
            R"({"totals":[[1,2],[0,0],[0,0],[7,0],[0,10]],"since":3})");
  auto again = netstats_load(dir.path(), kNow);
  EXPECT_EQ(netstats_snapshot(*again), netstats_snapshot(*s));
  // Only the file itself: the atomic write leaves no temporary beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(NetStatsTest, SaveIntoAMissingFolderFailsQuietly) {
  testing::TempDir dir;
  // Loading from an absent folder still returns usable counters, and saving them must not create
  // that folder.
  auto s = netstats_load(dir.path() / "gone", kNow);
  netstats_save(*s);
  EXPECT_FALSE(fs::exists(dir.path() / "gone"));
}

TEST(NetStatsTest, SnapshotKeysInAscendingOrder) {
  NetStats s;
  // Every counter gets its own value, so a swapped category or direction shows in the dump: index
  // 1 gives 11 and 12, which appear under dht. The keys come out alphabetically, not in index
  // order.
  for (size_t i = 0; i < kNetCategories; ++i) {
    s.up[i] = 10 * i + 1;
    s.down[i] = 10 * i + 2;
  }
  s.since = 99;
  EXPECT_EQ(netstats_snapshot(s).dump(),
            R"({"dht":{"down":12,"up":11},"exit":{"down":32,"up":31},"internet":{"down":2,"up":1},)"
            R"("since":99,"sync":{"down":42,"up":41},"via":{"down":22,"up":21}})");
  EXPECT_EQ(link_stat_row(3, 4), (json{{"up", 3}, {"down", 4}}));
}

// A client stays listed while its last touch is under 30 seconds old. At 29.999 seconds all four
// remain; at exactly 30 "old" and "recent" go, while "renewed" is 29 seconds old and "ahead" has a
// stamp still in the future.
TEST(NetStatsTest, ExitClientsOfThirtySecondsAreDropped) {
  NetStats s;
  const MonoTime t0{seconds(1000)};
  netstats_touch(s, "recent", t0);
  netstats_touch(s, "old", t0);
  netstats_touch(s, "ahead", t0 + seconds(40));
  // A second touch replaces the stamp.
  netstats_touch(s, "renewed", t0 - seconds(100));
  netstats_touch(s, "renewed", t0 + seconds(1));

  auto at_29 = netstats_exit_clients(s, t0 + seconds(29) + milliseconds(999));
  std::sort(at_29.begin(), at_29.end());
  EXPECT_EQ(at_29, (std::vector<std::string>{"ahead", "old", "recent", "renewed"}));

  // Must follow the earlier query, because asking for the list also erases expired entries from
  // the map, as the counts below confirm.
  auto at_30 = netstats_exit_clients(s, t0 + seconds(30));
  std::sort(at_30.begin(), at_30.end());
  EXPECT_EQ(at_30, (std::vector<std::string>{"ahead", "renewed"}));
  EXPECT_EQ(s.exit_clients.count("old"), 0u);
  EXPECT_EQ(s.exit_clients.count("recent"), 0u);
}

// The link ends when its last handle is gone: the counters are written once more.
TEST(NetStatsTest, EndOfTheLinkSavesTheCounters) {
  testing::TestDevice dev;
  {
    // Held in an optional so that the runtime can be destroyed inside the block, while dev and its
    // data folder live on for the reload.
    std::optional<testing::LinkTestRuntime> rt;
    rt.emplace();
    auto node = dev.start(rt->runtime());
    ASSERT_OK(node);
    (*node)->stats->up[kNetInternet] += 1234;
    (*node)->stats->down[kNetVia] += 56;
    // The save happens only once the last handle is gone, so the local result, the device's own
    // handle and the published ones are all released. One left over would keep the link alive, and
    // the reload below would not see the added counts.
    node->reset();
    dev.node.reset();
    dev.published.clear();
    rt.reset();  // the link's tasks end with the runtime and drop their handles
  }
  auto saved = netstats_load(dev.data(), kNow);
  EXPECT_EQ(saved->up[kNetInternet], 1234u);
  EXPECT_EQ(saved->down[kNetVia], 56u);
}

}  // namespace
}  // namespace korvel
