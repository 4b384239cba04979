/*
 * Drives the stored sets of a Cloud folder (albums, playlists and favourites) through add, rename,
 * remove, delete and list, and checks both the returned values and the JSON left in .sets.json.
 * The fixture gives each test its own temporary folder with five small files. Refused or empty
 * operations are checked by comparing the raw text before and after, or by the file's absence. The
 * global caches object outlives the single tests, so a test that changes its clock has to put the
 * default back.
 */
#include "features/cloud/cloud_caches.h"
#include "features/cloud/cloud_sets.h"

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_util.h"

namespace korvel {
namespace {

// The Cloud caches of the node these tests stand in for.
CloudCaches caches;

namespace fs = std::filesystem;
using nlohmann::json;

class CloudSetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The content is a bare "x" in each file, so whatever a set accepts or refuses here is decided
    // by the name and its extension, not by the bytes.
    for (const char* f : {"a.jpg", "b.png", "c.mp4", "d.pdf", "e.heic"}) testing::write_file(dir_ / f, "x");
  }
  fs::path folder() const { return dir_.path(); }
  // Parsing throws when the text is not JSON, so call this after a write has succeeded; tests that
  // expect no write use written() instead.
  json sets() const { return json::parse(testing::read_file(dir_ / ".sets.json")); }
  std::string raw() const { return testing::read_file(dir_ / ".sets.json"); }
  bool written() const { return fs::exists(dir_ / ".sets.json"); }

  testing::TempDir dir_;
};

TEST_F(CloudSetsTest, AddKeepsWhatSuitsTheKindOnceEach) {
  // A new set is stamped by the node's clock, not the process's.
  auto clock = std::make_shared<ManualClock>();
  caches.clock = clock;
  // Of six names two survive: c.mp4 does not suit an album, the second a.jpg is a duplicate,
  // gone.jpg does not exist and ../a.jpg is a path. The set name is stored without its outer
  // spaces.
  SetAdded r = cloud_set_add_files(caches, folder(), "album", "  Лето  ",
                                   {"a.jpg", "c.mp4", "a.jpg", "b.png", "gone.jpg", "../a.jpg"});
  EXPECT_TRUE(r.written);
  EXPECT_EQ(r.added, 2u);
  json s = sets();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0]["kind"], "album");
  EXPECT_EQ(s[0]["name"], "Лето");
  EXPECT_EQ(s[0]["files"], json({"a.jpg", "b.png"}));
  EXPECT_EQ(s[0]["at"], clock->unix_ms());
  caches.clock = default_clock();

  // A second add keeps the order and skips what is there.
  EXPECT_EQ(cloud_set_add_files(caches, folder(), "album", "Лето", {"e.heic", "a.jpg"}).added, 1u);
  EXPECT_EQ(sets()[0]["files"], json({"a.jpg", "b.png", "e.heic"}));

  // Playlists take videos only; a new set is made even when nothing qualifies.
  EXPECT_EQ(cloud_set_add_files(caches, folder(), "playlist", "Кино", {"a.jpg", "c.mp4"}).added, 1u);
  // written and added answer different questions: the set is created, so written is true, though
  // d.pdf does not suit an album and added is 0. New sets go to the end, which puts this one at
  // index 2.
  r = cloud_set_add_files(caches, folder(), "album", "Пусто", {"d.pdf"});
  EXPECT_TRUE(r.written);
  EXPECT_EQ(r.added, 0u);
  ASSERT_EQ(sets().size(), 3u);
  EXPECT_EQ(sets()[2]["files"], json::array());
}

TEST_F(CloudSetsTest, NameRuleRefusesWithoutWriting) {
  const std::string eighty(80, 'x');
  // In order: only spaces, empty, 81 characters, a line feed, a carriage return, and a kind that
  // does not exist paired with a good name.
  for (auto [kind, name] : std::vector<std::pair<std::string, std::string>>{
           {"playlist", "   "}, {"album", ""}, {"album", eighty + "y"}, {"album", "две\nстроки"},
           {"album", "cr\rx"}, {"photo", "Лето"}}) {
    SCOPED_TRACE(kind + ":" + name);
    EXPECT_FALSE(cloud_set_name_check(kind, name));
    // a.jpg would suit an album, so for the album cases the refusal can come only from the name.
    EXPECT_FALSE(cloud_set_add_files(caches, folder(), kind, name, {"a.jpg"}).written);
    EXPECT_FALSE(written());
  }
  EXPECT_EQ(cloud_set_name_check("album", eighty), eighty);
  std::string zh;  // 80 characters of two bytes each
  for (int i = 0; i < 80; ++i) zh += "ж";
  // These 160 bytes pass and one more letter fails, so the limit of 80 counts characters, not
  // bytes.
  EXPECT_EQ(cloud_set_name_check("album", zh), zh);
  EXPECT_FALSE(cloud_set_name_check("album", zh + "ж"));
  // For favourites the given name is ignored and the result is an empty string. That is a success
  // and differs from the empty optional of a refusal.
  EXPECT_EQ(cloud_set_name_check("fav", "что угодно"), "");
}

TEST_F(CloudSetsTest, FavouritesAreOneSetWithTheEmptyNameAndNeverRenamed) {
  // Favourites take a picture, a PDF and a video alike. The name "Любое" is dropped, so the next
  // add with an empty name lands in the same set.
  EXPECT_EQ(cloud_set_add_files(caches, folder(), "fav", "Любое", {"a.jpg", "d.pdf"}).added, 2u);
  EXPECT_EQ(cloud_set_add_files(caches, folder(), "fav", "", {"c.mp4"}).added, 1u);
  json s = sets();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0]["name"], "");
  EXPECT_FALSE(cloud_set_rename(caches, folder(), "fav", "", "Новое"));
  // The kind is not checked on delete, so the favourites can go.
  auto files = cloud_set_delete(caches, folder(), "fav", "  ");
  // The blank name is trimmed to the empty one and finds the set. The result lists the files it
  // held, in the order they were added, and the file is left as an empty array rather than
  // removed.
  ASSERT_TRUE(files);
  EXPECT_EQ(*files, (std::vector<std::string>{"a.jpg", "d.pdf", "c.mp4"}));
  EXPECT_EQ(sets(), json::array());
}

TEST_F(CloudSetsTest, RenameNeedsAFreeNameAndAnExistingSet) {
  ASSERT_TRUE(cloud_set_add_files(caches, folder(), "album", "A", {"a.jpg"}).written);
  ASSERT_TRUE(cloud_set_add_files(caches, folder(), "album", "B", {"b.png"}).written);
  const std::string before = raw();
  // Four refusals: a name already taken, the set's own name, a set that does not exist, and a name
  // that is blank after trimming. None may change a byte of the file.
  EXPECT_FALSE(cloud_set_rename(caches, folder(), "album", "A", "B"));
  EXPECT_FALSE(cloud_set_rename(caches, folder(), "album", "A", "A"));
  EXPECT_FALSE(cloud_set_rename(caches, folder(), "album", "Нет", "C"));
  EXPECT_FALSE(cloud_set_rename(caches, folder(), "album", "A", "  "));
  EXPECT_EQ(raw(), before);
  // Both the old and the new name are trimmed. The set keeps its place and its files.
  EXPECT_TRUE(cloud_set_rename(caches, folder(), "album", " A ", " C "));
  EXPECT_EQ(sets()[0]["name"], "C");
  EXPECT_EQ(sets()[0]["files"], json({"a.jpg"}));
}

TEST_F(CloudSetsTest, RemoveCountsOnlyWhatItRemoved) {
  ASSERT_TRUE(cloud_set_add_files(caches, folder(), "album", "A", {"a.jpg", "b.png", "e.heic"}).written);
  const std::string before = raw();
  EXPECT_EQ(cloud_set_remove_files(caches, folder(), "album", "A", {"x.jpg", "c.mp4"}), 0u);
  EXPECT_EQ(cloud_set_remove_files(caches, folder(), "album", "Нет", {"a.jpg"}), 0u);
  EXPECT_EQ(raw(), before);
  // a.jpg is given twice but can be removed once, so the count is 2, not 3.
  EXPECT_EQ(cloud_set_remove_files(caches, folder(), "album", " A ", {"e.heic", "a.jpg", "a.jpg"}), 2u);
  EXPECT_EQ(sets()[0]["files"], json({"b.png"}));

  // "files" holding a number counts as no files: nothing to remove.
  testing::write_file(folder() / ".sets.json", R"([{"at":1,"files":["a.jpg",5],"kind":"album","name":"A"}])");
  // One element of the wrong type voids the whole list, so a.jpg is not found although it stands
  // there.
  EXPECT_EQ(cloud_set_remove_files(caches, folder(), "album", "A", {"a.jpg"}), 0u);
}

TEST_F(CloudSetsTest, RewritesKeepOtherKeysAndElements) {
  // The 7 is not a set at all and "cover" is a key the add does not use; both must survive the
  // rewrite, as must the old "at". The exact text can be compared because nlohmann::json writes
  // object keys in sorted order.
  testing::write_file(folder() / ".sets.json",
                      R"([7,{"at":1,"cover":"a.jpg","files":["a.jpg"],"kind":"album","name":"A"}])");
  EXPECT_EQ(cloud_set_add_files(caches, folder(), "album", "A", {"b.png"}).added, 1u);
  EXPECT_EQ(raw(), R"([7,{"at":1,"cover":"a.jpg","files":["a.jpg","b.png"],"kind":"album","name":"A"}])");
}

TEST_F(CloudSetsTest, ListingLeavesOutFilesThatAreGoneWithoutRewriting) {
  ASSERT_TRUE(cloud_set_add_files(caches, folder(), "album", "A", {"a.jpg", "b.png"}).written);
  // Cuts the closing bracket and appends a number and a favourites set without "files". The
  // listing skips the number and shows the set with an empty array.
  testing::write_file(folder() / ".sets.json", raw().substr(0, raw().size() - 1) + R"(,3,{"kind":"fav","name":""}])");
  fs::remove(folder() / "a.jpg");
  json listed = cloud_sets_drop_file(folder());
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["files"], json({"b.png"}));
  EXPECT_EQ(listed[1]["files"], json::array());
  // The stored list still names a.jpg: the filter applies to the returned copy alone.
  EXPECT_EQ(sets()[0]["files"], json({"a.jpg", "b.png"}));
  // The file comes back: so does its place in the set.
  testing::write_file(folder() / "a.jpg", "x");
  EXPECT_EQ(cloud_sets_drop_file(folder())[0]["files"], json({"a.jpg", "b.png"}));
}

TEST_F(CloudSetsTest, DeleteOfAMissingSetGivesNothing) {
  EXPECT_FALSE(cloud_set_delete(caches, folder(), "album", "Нет"));
  EXPECT_FALSE(written());
}

TEST_F(CloudSetsTest, ConcurrentAddsToOneSetLoseNothing) {
  std::vector<std::string> names;
  for (int i = 0; i < 64; ++i) {
    names.push_back("p" + std::to_string(i) + ".jpg");
    testing::write_file(dir_ / names.back(), "x");
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // The threads share no name: thread 3 adds p3, p11 and so on up to p59. An add that read the
      // sets before another thread's write and saved after it would lose that file, and the total
      // would fall below 64.
      for (int i = t; i < 64; i += 8)
        EXPECT_EQ(cloud_set_add_files(caches, folder(), "album", "A", {names[i]}).added, 1u);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(sets()[0]["files"].size(), 64u);
}

}  // namespace
}  // namespace korvel
