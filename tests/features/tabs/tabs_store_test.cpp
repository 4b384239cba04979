#include "features/tabs/tabs_store.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/blake3.h"
#include "base/json.h"
#include "features/tabs/tabs_sets.h"
#include "tests/features/tabs/tabs_pictures.h"
#include "tests/support/test_util.h"

namespace korvel::tabs {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

std::vector<std::string> folder_names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(TabsStoreTest, LoadNormalisesDropsTheOldFileAndSetsBrokenFilesAside) {
  TempDir dir;
  write_file(dir.path() / "link_tabs.json", "garbage that is never read");
  write_file(dir.path() / "link_tabs_local.json",
             R"({"set":{"tabs":[{"id":7,"url":"a","snapshots":[{"hash":")" + std::string(64, 'b') +
                 R"(","ts":3}]},{"url":""}],"ts":4},"pending":["n1"],"ask_here":false})");
  write_file(dir.path() / "link_tabs2.json", R"({"sets":{"d":{"tabs":[{"url":" "}]}}})");
  TabsState state(dir.path());
  tabs_state_load(state);
  EXPECT_FALSE(fs::exists(dir.path() / "link_tabs.json"));
  ASSERT_EQ(state.local.set.tabs.size(), 1u);
  EXPECT_EQ(state.local.set.tabs[0].id, 0u);
  EXPECT_EQ(state.local.set.tabs[0].snapshot, (Snap{std::string(64, 'b'), 3}));
  EXPECT_EQ(state.local.pending, std::vector<std::string>{"n1"});
  EXPECT_FALSE(state.local.ask_here);
  EXPECT_EQ(state.store.sets.at("d").tabs.size(), 1u);  // a stored set is used as read

  for (const std::string broken : {"[1]", R"({"set":{"tabs":[{"url":"a"}]},"offl)", R"({"offline":true,"offline":false})"}) {
    TempDir d2;
    write_file(d2.path() / "link_tabs_local.json", broken);
    TabsState s2(d2.path());
    s2.local.offline = true;
    tabs_state_load(s2);
    EXPECT_EQ(s2.local, Local{}) << broken;
    EXPECT_FALSE(fs::exists(d2.path() / "link_tabs_local.json")) << broken;
    const auto names = folder_names(d2.path());
    ASSERT_EQ(names.size(), 1u) << broken;
    EXPECT_TRUE(names[0].starts_with("link_tabs_local.json.broken-")) << names[0];
    EXPECT_EQ(read_file(d2.path() / names[0]), broken);
  }
}

TEST(TabsStoreTest, SavesWriteWholeFilesThatReadBack) {
  TempDir dir;
  TabsState state(dir.path());
  state.local.set = TabSet{{Tab{.url = "a", .title = "т"}}, 5};
  state.local.pending = {"n"};
  tabs_local_save(state);
  state.store.sets["x"] = state.local.set;
  tabs_node_save(state);
  const std::string text = read_file(dir.path() / "link_tabs_local.json");
  EXPECT_TRUE(text.starts_with("{\n  \"set\": {\n    \"tabs\": [")) << text;
  EXPECT_EQ(jrec::from_text<Local>(text).value(), state.local);
  EXPECT_EQ(jrec::from_text<NodeStore>(read_file(dir.path() / "link_tabs2.json")).value(), state.store);
  // Nothing but the two files: the temporary files were renamed into place.
  EXPECT_EQ(folder_names(dir.path()), (std::vector<std::string>{"link_tabs2.json", "link_tabs_local.json"}));
}

TEST(TabsStoreTest, PicturesAreCheckedStoredOnceAndNamedByContent) {
  TempDir dir;
  TabsState state(dir.path());
  const std::string png = testing::picture(24, 16, ".png");
  const std::string jpeg = testing::picture(40, 60, ".jpg");
  auto icon = tabs_blob_store(state, "icon", png);
  ASSERT_TRUE(icon) << icon.error().message();
  EXPECT_EQ(icon->hash, blake3_hex(png));
  EXPECT_EQ(icon->size, 24u);
  auto again = tabs_blob_store(state, "icon", png);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->hash, icon->hash);
  auto snap = tabs_blob_store(state, "snapshot", jpeg);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->size, 60u);
  EXPECT_EQ(tabs_blob_read(state, icon->hash), png);
  EXPECT_TRUE(tabs_blob_exists(state, snap->hash));
  EXPECT_EQ(folder_names(dir.path() / "tabs_blobs").size(), 2u);

  auto wrong = tabs_blob_store(state, "snapshot", png);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "ожидался Jpeg");
  EXPECT_EQ(folder_names(dir.path() / "tabs_blobs").size(), 2u);

  // Names that are not picture names never reach the file system.
  write_file(dir.path() / "tabs_blobs" / std::string(63, 'a'), "x");
  std::string upper = icon->hash;
  upper[0] = 'A';
  for (const std::string& bad : {std::string(63, 'a'), icon->hash + "0", upper, std::string("../link_tabs2.json")}) {
    EXPECT_FALSE(tabs_blob_exists(state, bad)) << bad;
    EXPECT_FALSE(tabs_blob_read(state, bad)) << bad;
    tabs_blob_remove(state, bad);
  }
  EXPECT_TRUE(fs::exists(dir.path() / "tabs_blobs" / std::string(63, 'a')));
  tabs_blob_remove(state, icon->hash);
  EXPECT_FALSE(tabs_blob_exists(state, icon->hash));
}

TEST(TabsStoreTest, PictureHashesOfSetsAndOperations) {
  const std::string a(64, 'a'), b(64, 'b'), c(64, 'c');
  TabSet s{{Tab{.url = "1", .favicons = {{a, 1}}, .snapshot = Snap{c, 1}}, Tab{.url = "2", .favicons = {{a, 1}, {b, 2}}}}};
  EXPECT_TRUE(tabset_picture_hashes(s, false, false).empty());
  EXPECT_EQ(tabset_picture_hashes(s, true, false), (std::set<std::string>{a, b}));
  EXPECT_EQ(tabset_picture_hashes(s, true, true), (std::set<std::string>{a, b, c}));
  EXPECT_EQ(tabset_picture_hashes(s, false, true), (std::set<std::string>{c}));
  EXPECT_TRUE(op_picture_hashes(OpUpdate{.id = 0, .title = "x"}).empty());
  EXPECT_EQ(op_picture_hashes(OpUpdate{.id = 0, .favicons = std::vector<Icon>{{b, 1}, {b, 2}}}),
            (std::vector<std::string>{b, b}));
  EXPECT_EQ(op_picture_hashes(OpSnapshot{0, c}), std::vector<std::string>{c});
  EXPECT_TRUE(op_picture_hashes(OpClose{0}).empty());
}

class TabsCleanupTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir.path() / "tabs_blobs"); }

  // A picture file whose last write lies `age` before the view's wall time.
  void picture_file(const std::string& name, std::chrono::seconds age) {
    const fs::path p = dir.path() / "tabs_blobs" / name;
    write_file(p, "x");
    fs::last_write_time(p, std::chrono::file_clock::from_sys(view.wall_now - age));
  }
  bool has(const std::string& name) { return fs::exists(dir.path() / "tabs_blobs" / name); }

  TempDir dir;
  TabsState state{dir.path()};
  CleanupView view{.stationary = true,
                   .own_id = "me",
                   .own_devices = {"laptop"},
                   .mono_now = MonoTime{} + std::chrono::hours(1),
                   .wall_now = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
                       std::chrono::system_clock::now())};
};

TEST_F(TabsCleanupTest, StorageDeviceDropsUnpairedSetsAndOldUnreferencedPictures) {
  const std::string kept_icon(64, '1'), gone_icon(64, '2'), own_icon(64, '3');
  state.store.sets["laptop"] = TabSet{{Tab{.url = "a", .favicons = {{kept_icon, 1}}}}};
  state.store.sets["phone"] = TabSet{{Tab{.url = "b", .favicons = {{gone_icon, 1}}}}};
  state.store.sets["me"] = TabSet{{Tab{.url = "c", .favicons = {{own_icon, 1}}}}};
  picture_file(kept_icon, std::chrono::hours(5));
  picture_file(gone_icon, std::chrono::minutes(10));
  picture_file(own_icon, std::chrono::hours(5));
  picture_file(std::string(64, '4'), std::chrono::minutes(9));     // young: stays
  picture_file(std::string(64, '5'), -std::chrono::minutes(1));    // in the future: goes
  picture_file("." + std::string(64, '6') + ".tmp", std::chrono::minutes(11));

  tabs_cleanup(state, view);
  EXPECT_EQ(state.store.sets.size(), 2u);
  EXPECT_FALSE(state.store.sets.contains("phone"));
  EXPECT_TRUE(has(kept_icon));
  EXPECT_TRUE(has(own_icon));
  EXPECT_FALSE(has(gone_icon));
  EXPECT_TRUE(has(std::string(64, '4')));
  EXPECT_FALSE(has(std::string(64, '5')));
  EXPECT_FALSE(has("." + std::string(64, '6') + ".tmp"));
  EXPECT_FALSE(jrec::from_text<NodeStore>(read_file(dir.path() / "link_tabs2.json")).value().sets.contains("phone"));

  // Within 60 s the next one does nothing; after that it runs again.
  view.own_devices.erase("laptop");
  view.mono_now += std::chrono::seconds(59);
  tabs_cleanup(state, view);
  EXPECT_TRUE(state.store.sets.contains("laptop"));
  // A clock before the last clean-up is too soon as well.
  const MonoTime last = view.mono_now - std::chrono::seconds(59);
  view.mono_now = last - std::chrono::hours(1);
  tabs_cleanup(state, view);
  EXPECT_TRUE(state.store.sets.contains("laptop"));
  view.mono_now = last + std::chrono::seconds(60);
  tabs_cleanup(state, view);
  EXPECT_FALSE(state.store.sets.contains("laptop"));
  EXPECT_TRUE(state.store.sets.contains("me"));
}

TEST_F(TabsCleanupTest, OtherDevicesKeepOwnSnapshotsOnlyWhileUndelivered) {
  view.stationary = false;
  const std::string icon(64, '1'), snap(64, '2');
  state.local.set = TabSet{{Tab{.url = "a", .favicons = {{icon, 1}}, .snapshot = Snap{snap, 1}}}};
  state.local.pending = {"d1"};
  picture_file(icon, std::chrono::hours(1));
  picture_file(snap, std::chrono::hours(1));
  tabs_cleanup(state, view);
  EXPECT_TRUE(has(icon));
  EXPECT_TRUE(has(snap));
  state.local.pending.clear();
  view.mono_now += kCleanupEvery;
  tabs_cleanup(state, view);
  EXPECT_TRUE(has(icon));
  EXPECT_FALSE(has(snap));
}

}  // namespace
}  // namespace korvel::tabs
