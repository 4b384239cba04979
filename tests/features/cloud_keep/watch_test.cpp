// Watch positions of the videos of a Cloud folder, here and on another own device.
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "core/link/device_names.h"
#include "core/link/node.h"
#include "core/link/send_file.h"
#include "features/cloud_keep/cloud_keep.h"
#include "tests/support/link_harness.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

json watch_of(const fs::path& folder) {
  std::error_code ec;
  if (!fs::exists(folder / ".watch.json", ec)) return json::object();
  return json::parse(testing::read_file(folder / ".watch.json"));
}

class WatchPosTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::write_file(dir() / "film.mp4", std::string(1000, 'v')); }
  const fs::path& dir() const { return tmp_.path(); }
  json entry() { return watch_of(dir())["film.mp4"]; }
  bool save(uint64_t pos, uint64_t dur, uint32_t w = 0, uint32_t h = 0) {
    return watch_pos_save(dir(), "film.mp4", pos, dur, w, h, ++now_);
  }
  testing::TempDir tmp_;
  uint64_t now_ = 1'700'000'000'000;
};

TEST_F(WatchPosTest, PositionAndSeenFollowTheThresholds) {
  struct Step {
    uint64_t pos, dur;
    uint64_t stored_pos, stored_dur;
    bool done;
  };
  // One video, one report after the other: each row sees the entry the rows above left.
  const Step steps[] = {
      {4000, 0, 0, 0, false},             // below 5000 without history
      {94999, 100000, 94999, 100000, false},
      {95000, 100000, 0, 100000, true},   // 95 % counts as seen
      {3000, 0, 0, 100000, true},         // a restart from the start keeps "done" and "dur"
      {6000, 0, 6000, 100000, false},     // watching again clears it
      {UINT64_MAX, 0, 0, 100000, true},   // the products saturate instead of wrapping
  };
  for (const auto& s : steps) {
    ASSERT_TRUE(save(s.pos, s.dur)) << s.pos;
    const json e = entry();
    EXPECT_EQ(e["pos"], s.stored_pos) << s.pos;
    EXPECT_EQ(e["dur"], s.stored_dur) << s.pos;
    EXPECT_EQ(e["done"], s.done) << s.pos;
    EXPECT_EQ(e["size"], 1000u);
    EXPECT_EQ(e["at"], now_);
  }
  // Compact, keys in byte order, no temporary left behind.
  EXPECT_EQ(testing::read_file(dir() / ".watch.json"),
            json::object({{"film.mp4", entry()}}).dump());
  EXPECT_FALSE(fs::exists(dir() / ".watch.json.part"));
}

TEST_F(WatchPosTest, AnotherFileLengthStartsAfresh) {
  ASSERT_TRUE(save(95000, 100000, 1920, 1080));
  ASSERT_TRUE(save(10, 0));
  EXPECT_EQ(entry()["w"], 1920u);
  EXPECT_EQ(entry()["h"], 1080u);
  testing::write_file(dir() / "film.mp4", std::string(2000, 'n'));
  ASSERT_TRUE(save(10, 0));
  EXPECT_EQ(entry(), (json{{"at", now_}, {"done", false}, {"dur", 0}, {"h", 0}, {"pos", 0}, {"size", 2000}, {"w", 0}}));
}

TEST_F(WatchPosTest, RefusesWhatIsNoVideoOfTheFolder) {
  testing::write_file(dir() / "photo.jpg", "p");
  fs::create_directories(dir() / "sub");
  testing::write_file(dir() / "sub" / "clip.mp4", "c");
  for (std::string_view name : {"photo.jpg", "sub/clip.mp4", "../film.mp4", "missing.mp4", "", ".."}) {
    EXPECT_FALSE(watch_pos_save(dir(), name, 6000, 0, 0, 0, 1)) << name;
  }
  EXPECT_FALSE(fs::exists(dir() / ".watch.json"));
  testing::write_file(dir() / ".watch.json", "[not an object");
  ASSERT_TRUE(save(6000, 0));
  EXPECT_EQ(watch_of(dir()).size(), 1u);
}

TEST_F(WatchPosTest, EntriesOfGoneFilesGoOnlyPastTheLimit) {
  json map = json::object();
  for (size_t i = 0; i < kWatchMaxEntries - 1; ++i) map[fmt::format("gone{}.mp4", i)] = json{{"size", 1}};
  testing::write_file(dir() / ".watch.json", map.dump());
  ASSERT_TRUE(save(6000, 0));
  EXPECT_EQ(watch_of(dir()).size(), kWatchMaxEntries);  // at the limit nothing goes
  testing::write_file(dir() / "other.mp4", "o");
  ASSERT_TRUE(watch_pos_save(dir(), "other.mp4", 6000, 0, 0, 0, 1));
  const json after = watch_of(dir());
  EXPECT_EQ(after.size(), 2u);
  EXPECT_TRUE(after.contains("film.mp4"));
  EXPECT_TRUE(after.contains("other.mp4"));
}

// Positions of several videos reported at once (a player on each own device): every one
// stays, none is lost to another's read and write of the same file, and the file keeps
// its mode.
TEST_F(WatchPosTest, PositionsSavedAtOnceAreAllKept) {
  constexpr int kVideos = 6;
  for (int v = 0; v < kVideos; ++v) testing::write_file(dir() / fmt::format("v{}.mp4", v), "v");
  std::vector<std::thread> players;
  for (int v = 0; v < kVideos; ++v) {
    players.emplace_back([this, v] {
      for (uint64_t i = 1; i <= 10; ++i) {
        EXPECT_TRUE(watch_pos_save(dir(), fmt::format("v{}.mp4", v), 6000 * i, 0, 0, 0, i));
      }
    });
  }
  for (auto& p : players) p.join();
  const json map = watch_of(dir());
  for (int v = 0; v < kVideos; ++v) {
    const std::string name = fmt::format("v{}.mp4", v);
    ASSERT_TRUE(map.contains(name)) << name << " was lost";
    EXPECT_EQ(map[name]["pos"], 60000u) << name;
  }
  EXPECT_EQ(fs::status(dir() / ".watch.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

class WatchSetTest : public testing::LinkHarness {};

// The request of another own device lands in the receiving device's own Cloud folder.
TEST_F(WatchSetTest, AnotherDeviceRecordsThePosition) {
  testing::TestDevice& a = device("A");
  testing::TestDevice& b = device("B");
  testing::pair_in_memory(a, b, true);
  fs::create_directories(b.node->cloud_dir);
  testing::write_file(b.node->cloud_dir / "film.mkv", "vvvv");
  auto answer = drive(send_file(a.node, own_id(*b.node),
                                json{{"t", "watch_set"}, {"name", "film.mkv"}, {"pos", 7000}, {"w", 4294967297ull}, {"h", 2}}));
  ASSERT_OK(answer);
  EXPECT_EQ(*answer, (json{{"ok", true}}));
  const json e = watch_of(b.node->cloud_dir)["film.mkv"];
  EXPECT_EQ(e["pos"], 7000u);
  EXPECT_EQ(e["w"], 1u);
  EXPECT_EQ(e["h"], 2u);

  auto refused = drive(send_file(a.node, own_id(*b.node), json{{"t", "watch_set"}, {"name", 5}}));
  ASSERT_OK(refused);
  EXPECT_EQ(*refused, (json{{"ok", false}}));
}

}  // namespace
}  // namespace korvel
