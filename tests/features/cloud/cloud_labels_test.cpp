/*
 * Tests the labels a user gives to files, kept as JSON in .labels.json inside the folder, and the
 * playback data in .watch.json that helps to find a video's sub-kind. Loading goes through a cache
 * and hands out a shared map, saving replaces the file, and updating runs a callback on the
 * current labels and saves if it returns true. Relabelling applies the rules for which category
 * and sub-kind a file may take. Most tests share one file-wide caches object and use fresh
 * temporary folders to stay apart.
 */
#include "features/cloud/cloud_labels.h"

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/fs.h"
#include "core/environment.h"
#include "features/cloud/cloud_caches.h"
#include "features/cloud/cloud_folder.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

// The Cloud caches of the node these tests stand in for.
CloudCaches caches;

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TempDir;

// Looks for a set-aside copy by prefix, marker and content, without needing the time in its name.
// The content is read last, so files with other names are not opened.
bool has_broken_copy(const fs::path& dir, std::string_view prefix, std::string_view content) {
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    if (n.starts_with(prefix) && n.find(".broken-") != std::string::npos && testing::read_file(e.path()) == content) {
      return true;
    }
  }
  return false;
}

TEST(CloudLabelsTest, LoadReadsEveryEntryAndLookupFallsBackToTheName) {
  TempDir dir;
  testing::write_file(dir / ".labels.json",
                      R"({"a.jpg":{"cat":"photo","sub":"portrait"},"n.png":5,"half.svg":{"cat":7,"sub":""}})");
  // A wrong type does not reject the file: n.png with the number 5 and the numeric cat of half.svg
  // both load as empty labels, and the entries still count towards the 3.
  auto labels = cloud_labels_load(caches, dir.path());
  ASSERT_EQ(labels->size(), 3u);
  EXPECT_EQ(labels->at("a.jpg"), (CloudLabel{"photo", "portrait"}));
  EXPECT_EQ(labels->at("n.png"), (CloudLabel{"", ""}));
  EXPECT_EQ(labels->at("half.svg"), (CloudLabel{"", ""}));
  EXPECT_EQ(cloud_label_lookup(*labels, "a.jpg", "photo"), "portrait");
  // An empty sub-kind in the label counts as none, so the name decides and .svg gives vector.
  // Where the name says nothing either, as for n.png, the result is an empty string.
  EXPECT_EQ(cloud_label_lookup(*labels, "half.svg", "image"), "vector");
  EXPECT_EQ(cloud_label_lookup(*labels, "Screenshot.png", "image"), "screenshot");
  EXPECT_EQ(cloud_label_lookup(*labels, "n.png", "image"), "");

  // Text that is not an object, does not parse, is empty or repeats a key gives an empty map as a
  // whole, not the entries read so far.
  for (std::string broken : {"[1,2]", "{not json", "", R"({"a":{"cat":"x"},"a":{}})"}) {
    SCOPED_TRACE(broken);
    testing::write_file(dir / ".labels.json", broken);
    EXPECT_TRUE(cloud_labels_load(caches, dir.path())->empty());
  }
  fs::remove(dir / ".labels.json");
  EXPECT_TRUE(cloud_labels_load(caches, dir.path())->empty());
}

TEST(CloudLabelsTest, LabelsAreReadAgainAfterTheFileChanges) {
  TempDir dir;
  testing::write_file(dir / ".labels.json", R"({"a.jpg":{"cat":"doc","sub":""}})");
  auto first = cloud_labels_load(caches, dir.path());
  EXPECT_EQ(first->at("a.jpg").cat, "doc");
  // Comparing the pointers, not the contents, shows that no second map was built.
  EXPECT_EQ(cloud_labels_load(caches, dir.path()).get(), first.get());  // unchanged: the shared map

  // Rewritten in place by someone else, at once and with another size.
  testing::write_file(dir / ".labels.json", R"({"a.jpg":{"cat":"video","sub":"film"}})");
  EXPECT_EQ(cloud_labels_load(caches, dir.path())->at("a.jpg").cat, "video");
  // Replaced by a rename with a text of the same size.
  ASSERT_OK(write_file_atomic(dir / ".labels.json", R"({"a.jpg":{"cat":"audio","sub":"film"}})"));
  // The words video and audio are equally long, so the size cannot reveal this change.
  EXPECT_EQ(cloud_labels_load(caches, dir.path())->at("a.jpg").cat, "audio");
  // Another folder takes the one cache entry; the first is read again afterwards.
  TempDir other;
  EXPECT_TRUE(cloud_labels_load(caches, other.path())->empty());
  EXPECT_EQ(cloud_labels_load(caches, dir.path())->at("a.jpg").cat, "audio");
  // Our own save shows at once.
  ASSERT_OK(cloud_labels_save(caches, dir.path(), {{"a.jpg", {"image", ""}}}));
  EXPECT_EQ(cloud_labels_load(caches, dir.path())->at("a.jpg").cat, "image");
}

TEST(CloudLabelsTest, SaveWritesCompactSortedJsonAndNeedsTheFolder) {
  TempDir dir;
  ASSERT_OK(cloud_labels_save(caches, dir.path(), {{"b", {"", "x"}}, {"a.jpg", {"doc", ""}}}));
  // The entries were given with b first, so this exact text also fixes the order of the keys and
  // the absence of spaces.
  EXPECT_EQ(testing::read_file(dir / ".labels.json"), R"({"a.jpg":{"cat":"doc","sub":""},"b":{"cat":"","sub":"x"}})");
  // Saving reports an error for a folder that does not exist and does not create it.
  EXPECT_FALSE(cloud_labels_save(caches, dir / "missing-folder", {{"a", {"doc", ""}}}).has_value());
}

TEST(CloudLabelsTest, VideoSubKindComesFromCurrentPlaybackData) {
  // This label has a sub-kind but no category. Its file also has playback data long enough for a
  // film, so the clip expected below shows that the label comes first.
  CloudLabelMap labels = {{"labelled.mp4", {"", "clip"}}};
  // Durations are in milliseconds: 2400000 is 40 minutes and already a film, with or without a
  // picture size. A clip must be upright and shorter than a minute, so exactly 60000 gives
  // nothing, and neither does a wide picture of 30 seconds.
  json watch = json::parse(R"({
    "long.mp4": {"size": 100, "dur": 2700000, "w": 1920, "h": 1080},
    "edge.mp4": {"size": 100, "dur": 2400000},
    "short.mp4": {"size": 100, "dur": 30000, "w": 1080, "h": 1920},
    "minute.mp4": {"size": 100, "dur": 60000, "w": 1080, "h": 1920},
    "wide.mp4": {"size": 100, "dur": 30000, "w": 1920, "h": 1080},
    "nosize.mp4": {"dur": 2700000},
    "labelled.mp4": {"size": 100, "dur": 2700000}
  })");
  struct Case {
    std::string name;
    uint64_t size;
    std::string category;
    std::string sub;
  };
  for (const Case& c : std::vector<Case>{{"long.mp4", 100, "video", "film"},
                                         {"edge.mp4", 100, "video", "film"},
                                         {"short.mp4", 100, "video", "clip"},
                                         {"minute.mp4", 100, "video", ""},
                                         {"wide.mp4", 100, "video", ""},
                                         {"long.mp4", 101, "video", ""},  // the file was replaced
                                         {"nosize.mp4", 100, "video", ""},
                                         {"labelled.mp4", 100, "video", "clip"},
                                         {"long.mp4", 100, "audio", ""},
                                         {"unknown.mp4", 100, "video", ""}}) {
    SCOPED_TRACE(c.name + " " + c.category);
    // The size passed in must equal the one stored with the playback data. With 101 against the
    // stored 100 the data describes an earlier file and is ignored, and an entry without a size is
    // ignored as well.
    EXPECT_EQ(cloud_file_sub(labels, watch, c.name, c.size, c.category), c.sub);
  }
  // Playback data that is not an object is treated as having no entries.
  EXPECT_EQ(cloud_file_sub(labels, json::array(), "long.mp4", 100, "video"), "");
}

TEST(CloudLabelsTest, WatchDataReadsAsAnObject) {
  TempDir dir;
  // A missing file and one holding an array both read as an empty object, so a caller can look up
  // names without checking the type first.
  EXPECT_EQ(cloud_watch_load(dir.path()), json::object());
  testing::write_file(dir / ".watch.json", "[1]");
  EXPECT_EQ(cloud_watch_load(dir.path()), json::object());
  testing::write_file(dir / ".watch.json", R"({"a.mp4":{"size":1}})");
  EXPECT_EQ(cloud_watch_load(dir.path())["a.mp4"]["size"], 1);
}

// Eight threads relabel 50 files each, half of them through another path of the same
// folder: every change survives.
TEST(CloudLabelsTest, ConcurrentRelabellingLosesNothing) {
  TempDir dir;
  fs::create_directories(dir / "cloud");
  fs::create_directory_symlink(dir / "cloud", dir / "link");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Odd threads reach the same folder through the symlink and a trailing dot, so a lock chosen
      // by the plain path text would not keep them apart from the even ones.
      fs::path folder = t % 2 == 0 ? dir / "cloud" : dir / "link" / ".";
      for (int i = 0; i < 50; ++i) {
        auto saved = cloud_labels_update(caches, folder, [&](CloudLabelMap& labels) {
          // The key holds both the thread and the file number, so no two changes touch the same
          // entry and a missing one means a lost update.
          labels["f" + std::to_string(t) + "-" + std::to_string(i) + ".jpg"] = {"doc", std::to_string(t)};
          return true;
        });
        // Two separate things are checked: that the update did not fail, and that it reported a
        // change.
        EXPECT_TRUE(saved && *saved);
      }
    });
  }
  // The threads must finish before the labels are counted, and destroying a thread that was not
  // joined would end the process. The full count is 8 * 50 = 400.
  for (auto& th : threads) th.join();
  auto labels = cloud_labels_load(caches, dir / "cloud");
  EXPECT_EQ(labels->size(), 400u);
  EXPECT_EQ(labels->at("f7-49.jpg"), (CloudLabel{"doc", "7"}));
}

TEST(CloudLabelsTest, AChangeMovesABrokenFileAsideBeforeSaving) {
  TempDir dir;
  testing::write_file(dir / ".labels.json", "{broken");
  auto saved = cloud_labels_update(caches, dir.path(), [](CloudLabelMap& labels) {
    labels["a.jpg"] = {"doc", ""};
    return true;
  });
  ASSERT_OK(saved);
  EXPECT_TRUE(has_broken_copy(dir.path(), ".labels.json", "{broken"));
  // The broken text contributes nothing, so the callback started from an empty map and its one
  // entry is what remains.
  EXPECT_EQ(cloud_labels_load(caches, dir.path())->size(), 1u);

  // A change that changes nothing writes nothing.
  auto before = fs::last_write_time(dir / ".labels.json");
  // Returning false is a success with the value false, not an error, so a caller can tell "nothing
  // to do" from "could not save".
  auto none = cloud_labels_update(caches, dir.path(), [](CloudLabelMap&) { return false; });
  ASSERT_OK(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(fs::last_write_time(dir / ".labels.json"), before);
}

// The broken file is named by the node's clock, and its journal entry goes to the node's
// environment.
TEST(CloudLabelsTest, ABrokenFileIsSetAsideUnderTheEnvironmentsTime) {
  TempDir dir;
  auto clock = std::make_shared<ManualClock>();
  // Moves the manual clock 400 days on from its start. It stands still afterwards, so the name of
  // the copy can be predicted to the millisecond.
  clock->advance(std::chrono::hours(24 * 400));
  auto env = std::make_shared<MemoryEnvironment>(clock);
  // Separate caches carry the test's own environment, which leaves the shared object as it was.
  CloudCaches own;
  own.env = env;
  testing::write_file(dir / ".labels.json", "{broken");
  ASSERT_OK(cloud_labels_update(own, dir.path(), [](CloudLabelMap& labels) {
    labels["a.jpg"] = {"doc", ""};
    return true;
  }));
  const std::string aside = ".labels.json.broken-" + std::to_string(clock->unix_ms());
  EXPECT_EQ(testing::read_file(dir / aside), "{broken");
  // Setting the file aside is recorded exactly once, and the entry's detail names the copy, so it
  // can be found again.
  ASSERT_EQ(env->journal_entries().size(), 1u);
  EXPECT_EQ(env->journal_entries()[0].detail, "отложен как «" + aside + "»");
}

// One relabel per row, each on a fresh folder holding the file with the starting label.
TEST(CloudLabelsTest, RelabelFollowsTheSectionRules) {
  using Opt = std::optional<std::string>;
  // For cat and sub, nullopt means the caller did not ask for a change, while an empty cat asks
  // for the label's category to be removed. The field changed is the number of files the call
  // should report.
  struct Case {
    const char* name;
    CloudLabel before;
    Opt cat, sub;
    uint64_t changed;
    CloudLabel after;  // both empty: no entry
  };
  // Categories are limited by the file's own kind: a .png may become a photo but a .pdf may not,
  // and a refused request reports 0 and leaves the label as it was.
  const Case cases[] = {
      // A picture moved to the documents is a photo document, whatever sub-kind was asked.
      {"p.jpg", {}, "doc", "lecture", 1, {"doc", "photodoc"}},
      {"i.png", {}, "doc", Opt{}, 1, {"doc", "photodoc"}},
      {"i.png", {}, "photo", Opt{}, 1, {"photo", ""}},
      {"d.pdf", {}, "photo", Opt{}, 0, {}},
      {"a.mp3", {}, "video", Opt{}, 0, {}},
      {"d.pdf", {}, "other", Opt{}, 0, {}},
      {"z.xyz", {}, "other", Opt{}, 1, {"other", ""}},
      {"z.xyz", {"other", ""}, "other", Opt{}, 0, {"other", ""}},  // the same label counts as not moved
      {"z.xyz", {}, "nonsense", Opt{}, 0, {}},
      // An empty category falls back to the extension and drops the entry.
      {"p.jpg", {"doc", "photodoc"}, "", Opt{}, 1, {}},
      // Only a sub-kind: kept with an empty category where the section allows it.
      {"i.png", {}, Opt{}, "drawing", 1, {"", "drawing"}},
      {"p.jpg", {}, Opt{}, "drawing", 0, {}},
      {"v.mp4", {}, Opt{}, "film", 1, {"", "film"}},
      {"v.mp4", {}, Opt{}, "lecture", 0, {}},
      {"a.mp3", {"", "voice"}, Opt{}, "quran", 1, {"", "quran"}},
      // A category alone clears the sub-kind.
      {"a.mp3", {"audio", "voice"}, "audio", Opt{}, 1, {"audio", ""}},
      {"a.mp3", {"audio", "voice"}, Opt{}, Opt{}, 0, {"audio", "voice"}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // The file has to exist, because relabelling skips names without one.
    testing::write_file(dir / c.name, "x");
    // A row without a starting label saves nothing, so the relabel there begins with no
    // .labels.json at all.
    if (!c.before.cat.empty() || !c.before.sub.empty()) {
      ASSERT_OK(cloud_labels_save(caches, dir.path(), CloudLabelMap{{c.name, c.before}}));
    }
    const std::string what = fmt::format("{} cat={} sub={}", c.name, c.cat.value_or("-"), c.sub.value_or("-"));
    EXPECT_EQ(cloud_relabel_files(caches, dir.path(), {c.name}, c.cat, c.sub), c.changed) << what;
    auto labels = cloud_labels_load(caches, dir.path());
    auto it = labels->find(c.name);
    // An entry with both parts empty must be gone from the map, not stored as two empty strings.
    // For p.jpg labelled doc and photodoc, an empty category leads here.
    if (c.after.cat.empty() && c.after.sub.empty()) {
      EXPECT_EQ(it, labels->end()) << what;
    } else {
      ASSERT_NE(it, labels->end()) << what;
      EXPECT_EQ(it->second, c.after) << what;
    }
  }
}

TEST(CloudLabelsTest, RelabelSkipsMissingAndPathNamesAndCountsAFileOnce) {
  TempDir dir;
  testing::write_file(dir / "a.pdf", "x");
  fs::create_directories(dir / "sub");
  testing::write_file(dir / "sub" / "b.pdf", "x");
  // Of the six names one counts: the second a.pdf is a repeat, sub/b.pdf exists but is a path,
  // missing.pdf is not there, and the last two are directories. The bad names do not stop the good
  // one from being labelled.
  EXPECT_EQ(cloud_relabel_files(caches, dir.path(), {"a.pdf", "a.pdf", "sub/b.pdf", "missing.pdf", "..", "sub"},
                                std::string("doc"), std::nullopt),
            1u);
  auto labels = cloud_labels_load(caches, dir.path());
  EXPECT_EQ(labels->size(), 1u);
  EXPECT_EQ(labels->at("a.pdf"), (CloudLabel{"doc", ""}));
}

}  // namespace
}  // namespace korvel
