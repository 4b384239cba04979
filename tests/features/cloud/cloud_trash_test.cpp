/*
 * Checks the Trash of a Cloud folder: files move into .trash under an id, a record in index.json
 * remembers name, label and time, and from there they are restored, erased or purged by age. Tests
 * either write the index by hand through entry() and save(), which allows broken records, or go
 * through trash_put. Times are passed in as numbers, so expiry can be tested to the millisecond
 * without waiting. Ids and names from the records are treated as untrusted input: a bad one must
 * never reach a file outside the Trash.
 */
#include "features/cloud/cloud_trash.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <atomic>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "features/cloud/cloud_caches.h"
#include "features/cloud/cloud_labels.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

// The Cloud caches of the node these tests stand in for.
CloudCaches caches;

namespace fs = std::filesystem;
using nlohmann::json;

// The base time in milliseconds; tests state other times as offsets from it.
constexpr uint64_t kDay0 = 1'700'000'000'000;

class CloudTrashTest : public ::testing::Test {
 protected:
  // The Cloud folder is a subdirectory of the temporary one, which leaves room to put a file
  // beside it and check that nothing outside is touched.
  void SetUp() override { fs::create_directories(folder()); }
  fs::path folder() const { return dir_ / "cloud"; }
  fs::path trash() const { return folder() / ".trash"; }

  // A Trash entry with its stored file; the record as the move into the Trash writes it.
  json entry(const std::string& id, const std::string& name, json deleted = kDay0, std::string label_cat = "",
             std::string label_sub = "") {
    fs::create_directories(trash());
    // A file is written only for a valid id. With an id such as "../victim.jpg" the helper itself
    // would overwrite the very file a test wants to protect.
    if (cloud_trash_id_valid(id)) testing::write_file(trash() / id, "content of " + name);
    // The 11 is the length of "content of ", so the size matches the stored file: a.jpg gives 16.
    return json{{"id", id},     {"name", name},           {"size", 11 + name.size()}, {"cat", "photo"},
                {"sub", ""},    {"label_cat", label_cat}, {"label_sub", label_sub},   {"deleted_at", deleted},
                {"by", "Ноут"}};
  }
  void save(const json& records) { ASSERT_OK(trash_index_save(folder(), records)); }
  json index() const { return cloud_trash_index_load(folder()); }
  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    // value() throws on an element that is not an object, so call ids() only once records such as
    // a plain string have been dropped from the index.
    for (const auto& r : index()) out.push_back(r.value("id", "?"));
    return out;
  }
  // Replacing the index with a new file changes its inode, so an equal number before and after
  // shows it was not replaced. Gives 0 when there is no index.
  ino_t index_inode() const {
    struct stat st {};
    return ::stat((trash() / "index.json").c_str(), &st) == 0 ? st.st_ino : 0;
  }

  testing::TempDir dir_;
};

TEST_F(CloudTrashTest, PurgeKeepsAnEntryToTheLastMillisecond) {
  save(json{entry("1-0", "a.jpg", kDay0), entry("2-0", "b.jpg", kDay0 + 1)});
  // The first entry is now kTrashKeepMs - 1 old and stays. One millisecond later it reaches the
  // full time and goes, while the second, deleted 1 ms after it, is where the first was before.
  cloud_trash_purge_old(caches, folder(), kDay0 + kTrashKeepMs - 1);
  EXPECT_EQ(ids(), (std::vector<std::string>{"1-0", "2-0"}));
  cloud_trash_purge_old(caches, folder(), kDay0 + kTrashKeepMs);
  EXPECT_EQ(ids(), (std::vector<std::string>{"2-0"}));
  EXPECT_FALSE(fs::exists(trash() / "1-0"));
  EXPECT_TRUE(fs::exists(trash() / "2-0"));
}

TEST_F(CloudTrashTest, PurgeDropsRecordsWithoutAUsableTimeAndWritesOnlyOnChange) {
  json no_time = entry("3-0", "c.jpg");
  no_time.erase("deleted_at");
  // Only 10 ms have passed at the purge, so age cannot be the reason. A word, a missing time, a
  // fraction and a negative number are each unusable as a time, and record and file go at once.
  save(json{entry("1-0", "a.jpg", kDay0), entry("2-0", "b.jpg", "вчера"), no_time, entry("4-0", "d.jpg", 1.5),
            entry("5-0", "e.jpg", -1)});
  cloud_trash_purge_old(caches, folder(), kDay0 + 10);
  EXPECT_EQ(ids(), (std::vector<std::string>{"1-0"}));
  for (const char* id : {"2-0", "3-0", "4-0", "5-0"}) EXPECT_FALSE(fs::exists(trash() / id)) << id;

  const ino_t before = index_inode();
  cloud_trash_purge_old(caches, folder(), kDay0 + 20);
  EXPECT_EQ(index_inode(), before);  // nothing expired: not rewritten
  // A time near the top of the range never overflows into "expired".
  save(json{entry("6-0", "f.jpg", std::numeric_limits<uint64_t>::max())});
  cloud_trash_purge_old(caches, folder(), kDay0);
  EXPECT_EQ(ids(), (std::vector<std::string>{"6-0"}));
}

TEST_F(CloudTrashTest, EraseAllEmptiesTheTrash) {
  save(json{entry("1-0", "a.jpg"), entry("1-1", "b.jpg"), entry("bad id", "c.jpg")});
  // No list means everything. The record with the id "bad id" has no file but is counted too,
  // hence 3.
  EXPECT_EQ(cloud_trash_erase(caches, folder(), std::nullopt), 3u);
  EXPECT_EQ(testing::read_file(trash() / "index.json"), "[]");
  EXPECT_FALSE(fs::exists(trash() / "1-0"));
  EXPECT_FALSE(fs::exists(trash() / "1-1"));
  // An empty Trash, or none at all, erases nothing and writes nothing.
  EXPECT_EQ(cloud_trash_erase(caches, folder(), std::nullopt), 0u);
  testing::TempDir empty;
  EXPECT_EQ(cloud_trash_erase(caches, empty.path(), std::nullopt), 0u);
  EXPECT_FALSE(fs::exists(empty / ".trash"));
}

TEST_F(CloudTrashTest, EraseOfAListAlsoDropsRecordsWithInvalidIds) {
  save(json{entry("1-0", "a.jpg"), entry("1-1", "b.jpg"), entry("", "c.jpg"), json("not a record"),
            entry(std::string(41, '1'), "d.jpg")});
  // Of five records four go: 1-1 because it is listed, the empty id, the plain string and the id
  // of 41 digits because they are invalid. 9-9 matches nothing and is not counted.
  EXPECT_EQ(cloud_trash_erase(caches, folder(), std::vector<std::string>{"1-1", "9-9"}), 4u);
  EXPECT_EQ(ids(), (std::vector<std::string>{"1-0"}));
  EXPECT_TRUE(fs::exists(trash() / "1-0"));
  EXPECT_FALSE(fs::exists(trash() / "1-1"));

  save(json{entry("1-0", "a.jpg"), entry("x", "b.jpg")});
  // An empty list is not the same as no list: it erases no valid entry, only the record with the
  // invalid id x.
  EXPECT_EQ(cloud_trash_erase(caches, folder(), std::vector<std::string>{}), 1u);
  EXPECT_EQ(ids(), (std::vector<std::string>{"1-0"}));
}

// Ids reach us from other devices: one that is not digits and hyphens never names a file.
TEST_F(CloudTrashTest, InvalidIdsNeverTouchAFile) {
  // Seen from .trash, "../victim.jpg" leads to this file and "../../outside" to the next one, so a
  // restore or erase that followed the id would hit them.
  testing::write_file(folder() / "victim.jpg", "keep me");
  testing::write_file(dir_ / "outside", "keep me too");
  fs::create_directories(trash());
  const std::vector<std::string> bad = {"../victim.jpg", "../../outside", "/etc/passwd", "..", ".", "1-0/../..",
                                        "1\\0", "index.json"};
  json records = json::array();
  for (const auto& id : bad) records.push_back(entry(id, "victim.jpg"));
  save(records);
  EXPECT_EQ(cloud_trash_restore(caches, folder(), bad), 0u);
  EXPECT_EQ(testing::read_file(folder() / "victim.jpg"), "keep me");
  // All the records are dropped and counted, though no file is removed for them.
  EXPECT_EQ(cloud_trash_erase(caches, folder(), bad), bad.size());
  cloud_trash_purge_old(caches, folder(), UINT64_MAX);
  EXPECT_EQ(testing::read_file(folder() / "victim.jpg"), "keep me");
  EXPECT_EQ(testing::read_file(dir_ / "outside"), "keep me too");
  // "index.json" was among the ids; following it would have deleted the index itself.
  EXPECT_TRUE(fs::exists(trash() / "index.json"));
  EXPECT_EQ(index(), json::array());
}

TEST_F(CloudTrashTest, RestorePicksAFreeNameAndPutsTheLabelBack) {
  testing::write_file(folder() / "photo.jpg", "a newer photo");
  save(json{entry("1-0", "photo.jpg", kDay0, "image", "screenshot"), entry("1-1", "photo.jpg"),
            entry("1-2", "README"), entry("1-3", "keep.jpg")});
  // photo.jpg is taken, so the first entry becomes "photo (1).jpg". That name is then taken for
  // the second, which becomes "photo (2).jpg". README was free and has no extension to keep.
  EXPECT_EQ(cloud_trash_restore(caches, folder(), {"1-0", "1-1", "1-2"}), 3u);
  EXPECT_EQ(testing::read_file(folder() / "photo.jpg"), "a newer photo");
  EXPECT_EQ(testing::read_file(folder() / "photo (1).jpg"), "content of photo.jpg");
  EXPECT_TRUE(fs::exists(folder() / "photo (2).jpg"));
  EXPECT_TRUE(fs::exists(folder() / "README"));
  EXPECT_EQ(ids(), (std::vector<std::string>{"1-3"}));
  auto labels = cloud_labels_load(caches, folder());
  // The label is stored under the name the file received, not under the one in the record.
  EXPECT_EQ(labels->at("photo (1).jpg"), (CloudLabel{"image", "screenshot"}));
  EXPECT_FALSE(labels->contains("photo (2).jpg"));  // it had no label
}

TEST_F(CloudTrashTest, RestoreChangesNothingForUnknownIdsHiddenOrPathNamesAndMissingFiles) {
  // The first four ids are valid and their files exist, so the names alone refuse them: hidden,
  // with a slash, with a backslash, empty. The fifth has a good name but loses its stored file on
  // the next line.
  save(json{entry("1-0", ".hidden"), entry("1-1", "a/b.jpg"), entry("1-2", "c\\d"), entry("1-3", ""),
            entry("1-4", "gone.jpg")});
  fs::remove(trash() / "1-4");
  const std::string before = testing::read_file(trash() / "index.json");
  EXPECT_EQ(cloud_trash_restore(caches, folder(), {"1-0", "1-1", "1-2", "1-3", "1-4", "9-9"}), 0u);
  // A restore that achieves nothing must leave the records as they are, so the entries are not
  // lost.
  EXPECT_EQ(testing::read_file(trash() / "index.json"), before);
  EXPECT_FALSE(fs::exists(folder() / ".hidden"));
  EXPECT_FALSE(fs::exists(folder() / "gone.jpg"));
}

TEST_F(CloudTrashTest, FreeNameCountsUpAndGivesUpAfterItsBound) {
  testing::write_file(folder() / "a.txt", "");
  testing::write_file(folder() / "a (1).txt", "");
  testing::write_file(folder() / "README", "");
  testing::write_file(folder() / ".rc", "");
  testing::write_file(folder() / "x.tar.gz", "");
  EXPECT_EQ(cloud_free_name(folder(), "new.txt"), "new.txt");
  // The number goes before the last extension, as in "x.tar (1).gz". A leading dot does not start
  // an extension, so .rc gets its number at the end.
  EXPECT_EQ(cloud_free_name(folder(), "a.txt"), "a (2).txt");
  EXPECT_EQ(cloud_free_name(folder(), "README"), "README (1)");
  EXPECT_EQ(cloud_free_name(folder(), ".rc"), ".rc (1)");
  EXPECT_EQ(cloud_free_name(folder(), "x.tar.gz"), "x.tar (1).gz");

  // Every numbered name taken: no name, and the restore keeps its record.
  testing::write_file(folder() / "full.jpg", "");
  // Takes every number up to and including kFreeNameTries; leaving out the last one would still
  // give a free name.
  for (int n = 1; n <= kFreeNameTries; ++n) testing::write_file(folder() / ("full (" + std::to_string(n) + ").jpg"), "");
  EXPECT_EQ(cloud_free_name(folder(), "full.jpg"), std::nullopt);
  save(json{entry("1-0", "full.jpg")});
  EXPECT_EQ(cloud_trash_restore(caches, folder(), {"1-0"}), 0u);
  EXPECT_EQ(ids(), (std::vector<std::string>{"1-0"}));
  EXPECT_TRUE(fs::exists(trash() / "1-0"));
}

TEST_F(CloudTrashTest, ViewPurgesThenListsNewestFirstWithoutLabels) {
  // There is no .trash directory yet; the view is an empty array, not an error.
  EXPECT_EQ(cloud_trash_view(caches, folder(), kDay0), json::array());
  // The first entry is exactly kTrashKeepMs old, so the view purges it together with its file. The
  // other two are saved oldest first to show that the view sorts them.
  save(json{entry("1-0", "old.jpg", kDay0 - kTrashKeepMs), entry("2-0", "b.jpg", kDay0 - 10, "doc"),
            entry("3-0", "c.jpg", kDay0 - 5)});
  json view = cloud_trash_view(caches, folder(), kDay0);
  ASSERT_EQ(view.size(), 2u);
  EXPECT_EQ(view[0]["id"], "3-0");
  EXPECT_EQ(view[1]["id"], "2-0");
  EXPECT_FALSE(view[1].contains("label_cat"));
  EXPECT_FALSE(view[1].contains("label_sub"));
  EXPECT_EQ(view[1]["by"], "Ноут");
  EXPECT_FALSE(fs::exists(trash() / "1-0"));
}

TEST_F(CloudTrashTest, IdRule) {
  // One to 40 characters, digits and hyphens in any arrangement, so a lone hyphen passes.
  for (const std::string& id : std::vector<std::string>{"0", "-", "1700000000000-12", std::string(40, '9')}) {
    EXPECT_TRUE(cloud_trash_id_valid(id)) << id;
  }
  // The length 2 is needed for the last id: without it the string would end at the zero byte and
  // become "1", which is valid.
  for (const std::string& id :
       std::vector<std::string>{"", "1a", "1.0", "../1", std::string(41, '9'), std::string("1\0", 2)}) {
    EXPECT_FALSE(cloud_trash_id_valid(id)) << id;
  }
}

// ---- moving files into the Trash ----------------------------------------------------

TEST_F(CloudTrashTest, PutMovesTheFileAndItsLabelIntoTheTrash) {
  testing::write_file(folder() / "scan.jpg", "jpeg bytes");
  ASSERT_OK(cloud_labels_save(caches, folder(),
                              CloudLabelMap{{"scan.jpg", {"doc", "photodoc"}}, {"other.pdf", {"doc", ""}}}));
  ASSERT_TRUE(trash_put(caches, folder(), "scan.jpg", "Ноут", kDay0));
  EXPECT_FALSE(fs::exists(folder() / "scan.jpg"));
  EXPECT_EQ(testing::read_file(trash() / fmt::format("{}-0", kDay0)), "jpeg bytes");
  json records = index();
  ASSERT_EQ(records.size(), 1u);
  // Comparing the whole record also catches extra keys. The label fills both cat and sub and the
  // two label fields, and size 10 is the length of "jpeg bytes".
  EXPECT_EQ(records[0], (json{{"by", "Ноут"},
                              {"cat", "doc"},
                              {"deleted_at", kDay0},
                              {"id", fmt::format("{}-0", kDay0)},
                              {"label_cat", "doc"},
                              {"label_sub", "photodoc"},
                              {"name", "scan.jpg"},
                              {"size", 10},
                              {"sub", "photodoc"}}));
  // The label went with the file; the others stay.
  auto labels = cloud_labels_load(caches, folder());
  EXPECT_FALSE(labels->contains("scan.jpg"));
  EXPECT_TRUE(labels->contains("other.pdf"));
}

TEST_F(CloudTrashTest, PutWithoutALabelLeavesTheLabelFileAlone) {
  testing::write_file(folder() / "notes.txt", "n");
  testing::write_file(folder() / ".labels.json", R"({"a.pdf":{"cat":"doc","sub":""}})");
  const auto before = fs::last_write_time(folder() / ".labels.json");
  ASSERT_TRUE(trash_put(caches, folder(), "notes.txt", "Ноут", kDay0));
  EXPECT_EQ(index()[0]["label_cat"], "");
  EXPECT_EQ(index()[0]["label_sub"], "");
  // An unchanged modification time shows that the label file was not written when there was no
  // label to take out.
  EXPECT_EQ(fs::last_write_time(folder() / ".labels.json"), before);
}

TEST_F(CloudTrashTest, PutRefusesWhatIsNotAPlainFileAndCreatesNoTrash) {
  fs::create_directories(folder() / "sub");
  testing::write_file(folder() / "sub" / "inner.jpg", "x");
  // In turn: a path into a subdirectory, the two dot names, a directory, a missing file, an empty
  // name and a backslash.
  for (const char* name : {"sub/inner.jpg", "..", ".", "sub", "missing.jpg", "", "a\\b"}) {
    EXPECT_FALSE(trash_put(caches, folder(), name, "Ноут", kDay0)) << name;
  }
  // The check has to come before .trash is created, or a refused call would leave an empty Trash
  // behind.
  EXPECT_FALSE(fs::exists(trash()));
  EXPECT_TRUE(fs::exists(folder() / "sub" / "inner.jpg"));
}

TEST_F(CloudTrashTest, PutsInOneMillisecondGetCountedIdsAndARestoreAllowsANewOne) {
  for (const char* name : {"a.jpg", "b.jpg"}) testing::write_file(folder() / name, name);
  ASSERT_TRUE(trash_put(caches, folder(), "a.jpg", "Ноут", kDay0));
  ASSERT_TRUE(trash_put(caches, folder(), "b.jpg", "Ноут", kDay0));
  // Both calls pass the same time, so the number after the hyphen has to keep them apart.
  EXPECT_EQ(ids(), (std::vector<std::string>{fmt::format("{}-0", kDay0), fmt::format("{}-1", kDay0)}));

  // Restored and deleted again: one entry for it, under a new id.
  ASSERT_EQ(cloud_trash_restore(caches, folder(), {fmt::format("{}-0", kDay0)}), 1u);
  // The restore took the old record out, so the second delete adds a single new one. It goes to
  // the end, with its id built from the later time.
  ASSERT_TRUE(trash_put(caches, folder(), "a.jpg", "Ноут", kDay0 + 5));
  EXPECT_EQ(ids(), (std::vector<std::string>{fmt::format("{}-1", kDay0), fmt::format("{}-0", kDay0 + 5)}));
}

// The colon is allowed in a name; moving the file and looking up its label must both work with the
// name as it stands, in both directions.
TEST_F(CloudTrashTest, ANameWithAColonGoesIntoTheTrashAndComesBackWithItsLabel) {
  const std::string name = "Встреча 12:30.jpg";
  testing::write_file(folder() / name, "jpeg");
  ASSERT_OK(cloud_labels_save(caches, folder(), CloudLabelMap{{name, {"doc", "photodoc"}}}));
  ASSERT_TRUE(trash_put(caches, folder(), name, "Ноут", kDay0));
  EXPECT_FALSE(fs::exists(folder() / name));
  ASSERT_EQ(cloud_trash_restore(caches, folder(), {fmt::format("{}-0", kDay0)}), 1u);
  EXPECT_EQ(testing::read_file(folder() / name), "jpeg");
  EXPECT_EQ(cloud_labels_load(caches, folder())->at(name).sub, "photodoc");
}

TEST_F(CloudTrashTest, ConcurrentPutsLoseNoEntry) {
  constexpr int kThreads = 8, kEach = 25;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) testing::write_file(folder() / fmt::format("f{}-{}.pdf", t, i), "x");
  }
  std::vector<std::thread> threads;
  std::atomic<int> moved{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Every put passes the same time, so all 200 ids come from the counter, which is the
        // hardest case for keeping them distinct. The count of successes is atomic because eight
        // threads raise it.
        if (trash_put(caches, folder(), fmt::format("f{}-{}.pdf", t, i), "Ноут", kDay0)) ++moved;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(moved.load(), kThreads * kEach);
  auto all = ids();
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
  // A set drops duplicates, so equal sizes mean that no id was given twice. Two entries with one
  // id would share one stored file, and one file's content would be lost.
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), all.size());
  for (const auto& id : all) EXPECT_TRUE(fs::exists(trash() / id)) << id;
}

}  // namespace
}  // namespace korvel
