/*
 * Exercises the per-area object storage of a vault from the JSON form of its records up to full
 * put, get, list, delete and erase calls. The record test needs no vault; the others share a
 * fixture that opens a fresh vault in a temporary directory with a clock moved by hand. They write
 * through the vault, then check both what the calls return and what lies on disk. Locking and
 * unlocking the vault midway separates what was really stored from what was only held in memory.
 * Several tests damage, remove or block files directly to see that stored data survives or that
 * the call fails.
 */
#include "features/sites/site_areas.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/fs.h"
#include "base/json.h"
#include "tests/core/vault_test_util.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::fixed_secret;
using testing::TempDir;

// A vault created under the device key and open, with a clock the test moves.
class SiteAreasTest : public ::testing::Test {
 protected:
  // The device key is set before the vault is created, since creation here is given no other
  // secret. The clock starts at 1'000'000 ms, the number later expected in `at` and `ver`.
  void SetUp() override {
    clock = std::make_shared<ManualClock>(WallTime(std::chrono::milliseconds(1'000'000)));
    vault = vault_new(dir.path(), nullptr, clock);
    vault_device_key_init(*vault, fixed_secret(3).view());
    ASSERT_OK(vault_create_device_only(*vault));
  }

  // Closes the vault and opens it again from disk, as a restart does.
  void reopen() {
    vault_lock(*vault);
    ASSERT_OK(vault_unlock_device(*vault));
  }

  // Dereferences the result unchecked, so the vault must be open. `area_dir` goes through here
  // too: take any path you need before locking.
  SecretKey key() { return *vault_master_key(*vault); }
  fs::path area_dir(std::string_view area) { return vault_area_dir(vault->root(), key().view(), area); }

  Result<ObjMeta> put(std::string_view name, std::string_view content, uint64_t quota = kSiteAreaQuota,
                      uint64_t max = kSiteAreaMaxObjects) {
    return vault_site_put(*vault, "home.dht", name, "text/plain", content, quota, max);
  }
  // Folds three outcomes into one string so a test can compare them directly: a failed call, a
  // successful call that found no object, and the content itself.
  std::string get(std::string_view name) {
    auto r = vault_site_get(*vault, "home.dht", name);
    if (!r) return "<error: " + r.error().message() + ">";
    if (!*r) return "<none>";
    return (*r)->content;
  }

  // Members are destroyed in reverse order, so the fixture lets go of the vault before the
  // directory that holds its files.
  TempDir dir;
  std::shared_ptr<ManualClock> clock;
  std::shared_ptr<Vault> vault;
};

// The records as index.bin and the vault Index keep them: keys in order, every field
// written, and texts naming the field by its path.
TEST(SiteAreaRecordsTest, WrittenInOrderReadBackAndRefusedByPath) {
  const ObjMeta meta{.size = 5, .at = 9, .ver = 10, .ctype = "text/plain", .sent = {{"n1", 10}, {"n2", 3}}};
  EXPECT_EQ(json::dump_compact(obj_meta_to_json(meta)),
            R"({"size":5,"at":9,"ver":10,"ctype":"text/plain","sent":{"n1":10,"n2":3}})");
  EXPECT_EQ(json::dump_compact(obj_meta_to_json(ObjMeta{})), R"({"size":0,"at":0,"ver":0,"ctype":"","sent":{}})");
  auto back = obj_meta_from_json(obj_meta_to_json(meta), "objs.a");
  ASSERT_OK(back);
  EXPECT_EQ(*back, meta);
  // The smallest record accepted: `ctype` may be missing, `sent` may be null and the unknown key
  // `x` is ignored. A null `ctype` is still refused, as the cases below show.
  auto least = obj_meta_from_json(*json::parse_ordered(R"({"size":1,"at":2,"ver":3,"sent":null,"x":[]})"));
  ASSERT_OK(least);
  EXPECT_EQ(*least, (ObjMeta{.size = 1, .at = 2, .ver = 3}));

  const AreaSum sum{.count = 2, .bytes = 7};
  EXPECT_EQ(json::dump_compact(area_sum_to_json(sum)), R"({"count":2,"bytes":7})");
  auto sum_back = area_sum_from_json(area_sum_to_json(sum));
  ASSERT_OK(sum_back);
  EXPECT_EQ(*sum_back, sum);

  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // The texts must be valid JSON, because the parse result is dereferenced unchecked; only the
  // shape is wrong. The prefix `objs.a` passed to the reader has to appear in each message, down
  // to the nested `objs.a.sent.n1`.
  const Case meta_cases[] = {
      {"[]", "поле «objs.a»: ожидался объект"},
      {R"({"at":2,"ver":3})", "нет поля «objs.a.size»"},
      {R"({"size":1,"at":2})", "нет поля «objs.a.ver»"},
      {R"({"size":1,"at":-2,"ver":3})", "поле «objs.a.at»: ожидалось целое число без знака"},
      {R"({"size":1,"at":2,"ver":3,"ctype":null})", "поле «objs.a.ctype»: ожидался текст"},
      {R"({"size":1,"at":2,"ver":3,"sent":[]})", "поле «objs.a.sent»: ожидался объект"},
      {R"({"size":1,"at":2,"ver":3,"sent":{"n1":"3"}})", "поле «objs.a.sent.n1»: ожидалось целое число без знака"},
  };
  for (const Case& c : meta_cases) {
    auto r = obj_meta_from_json(*json::parse_ordered(c.text), "objs.a");
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }
  // No prefix is passed here, so a field is named alone and a wrong top-level value gets a message
  // without a field name. A fraction such as 1.5 is refused, not rounded.
  const Case sum_cases[] = {
      {"5", "ожидался объект JSON"},
      {R"({"bytes":1})", "нет поля «count»"},
      {R"({"count":1,"bytes":1.5})", "поле «bytes»: ожидалось целое число без знака"},
  };
  for (const Case& c : sum_cases) {
    auto r = area_sum_from_json(*json::parse_ordered(c.text));
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }
}

TEST_F(SiteAreasTest, PutGetListDeleteAndTheSums) {
  auto a = put("b/one", "12345");
  ASSERT_OK(a);
  EXPECT_EQ(a->size, 5u);
  EXPECT_EQ(a->at, 1'000'000u);
  EXPECT_EQ(a->ver, 1'000'000u);
  ASSERT_OK(put("a", "x"));
  ASSERT_OK(put("b", "yy"));
  EXPECT_EQ(get("b/one"), "12345");
  EXPECT_EQ(get("missing"), "<none>");
  // Three objects of 5, 1 and 2 bytes give 8. An area never written to reports zeros, not an
  // error.
  EXPECT_EQ(*vault_area_sum(*vault, "home.dht"), (AreaSum{3, 8}));
  EXPECT_EQ(*vault_area_sum(*vault, "other.dht"), (AreaSum{0, 0}));

  auto all = vault_site_list(*vault, "home.dht", "", 100);
  ASSERT_OK(all);
  std::vector<std::string> names;
  for (auto& [n, m] : *all) names.push_back(n);
  // Written as `b/one`, `a`, `b`, listed in name order.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "b/one"}));
  // The prefix is plain text, not a path component: `b` matches both `b` and `b/one`. The last
  // argument caps the count, and 0 means nothing, not unlimited.
  EXPECT_EQ(vault_site_list(*vault, "home.dht", "b", 100)->size(), 2u);
  EXPECT_EQ(vault_site_list(*vault, "home.dht", "b", 1)->size(), 1u);
  EXPECT_TRUE(vault_site_list(*vault, "home.dht", "", 0)->empty());

  // What was written opens again from disk.
  reopen();
  EXPECT_EQ(get("b/one"), "12345");
  EXPECT_EQ(*vault_area_sum(*vault, "home.dht"), (AreaSum{3, 8}));

  // The value tells whether an object was there; deleting a missing one succeeds with false.
  EXPECT_EQ(*vault_site_delete(*vault, "home.dht", "a"), true);
  EXPECT_EQ(*vault_site_delete(*vault, "home.dht", "a"), false);
  EXPECT_TRUE(vault_gone_areas_list(*vault).empty());  // no node held it
  ASSERT_OK(vault_site_delete(*vault, "home.dht", "b"));
  ASSERT_OK(vault_site_delete(*vault, "home.dht", "b/one"));
  // Deleting the last object also removes the area's directory and its entry in the list of areas.
  EXPECT_FALSE(fs::exists(area_dir("home.dht")));
  EXPECT_TRUE(vault_areas_list(*vault).empty());
}

TEST_F(SiteAreasTest, NamesOnDiskAreHashes) {
  ASSERT_OK(put("secret-name", "x"));
  const std::string dir_name = area_dir("home.dht").filename().string();
  EXPECT_EQ(dir_name.size(), 32u);
  EXPECT_EQ(dir_name.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(vault_site_object_name(key().view(), "home.dht", "secret-name").size(), 88u);
  // Walks the whole vault, not just the area's directory, so a readable name in any file or
  // directory name fails the test.
  for (const auto& e : fs::recursive_directory_iterator(vault->root())) {
    EXPECT_EQ(e.path().string().find("secret"), std::string::npos) << e.path();
    EXPECT_EQ(e.path().string().find("home"), std::string::npos) << e.path();
  }
}

TEST_F(SiteAreasTest, QuotaCountsTheDifferenceAndTheObjectLimitOnlyNewObjects) {
  ASSERT_OK(put("a", "12345", 10));
  ASSERT_OK(put("b", "12345", 10));  // exactly at the quota
  // 5 + 5 bytes already fill the quota of 10, so one more byte makes 11 and is refused.
  auto over = put("c", "1", 10);
  ASSERT_FALSE(over);
  EXPECT_TRUE(is_area_full(over.error()));
  EXPECT_FALSE(is_no_local_copy(over.error()));
  // A replacement is charged by the difference: 10 - 5 + 3 = 8, which fits although the area was
  // full.
  ASSERT_OK(put("a", "123", 10));  // smaller replacement
  EXPECT_EQ(*vault_area_sum(*vault, "home.dht"), (AreaSum{2, 8}));

  // Empty content adds no bytes, so only the limit of 2 objects can refuse it. Replacing `a` under
  // the same limit passes because the count stays at 2.
  auto full = put("new", "", kSiteAreaQuota, 2);
  ASSERT_FALSE(full);
  EXPECT_TRUE(is_area_full(full.error()));
  EXPECT_OK(put("a", "r", kSiteAreaQuota, 2));
}

TEST_F(SiteAreasTest, VersionsGrowEvenWhenTheClockGoesBack) {
  auto first = put("a", "1");
  // With the clock back at 5, `at` follows it but `ver` becomes the previous version plus one,
  // 1'000'001. Versions therefore still order the writes when times do not.
  clock->set_wall(WallTime(std::chrono::milliseconds(5)));
  auto second = put("a", "2");
  ASSERT_OK(second);
  EXPECT_EQ(second->ver, first->ver + 1);
  EXPECT_EQ(second->at, 5u);
  EXPECT_EQ(get("a"), "2");
}

TEST_F(SiteAreasTest, CopiesOfStorageNodesAndTheGoneList) {
  ASSERT_OK(put("a", "first"));
  const SecretKey mk = key();
  // Both versions of `a` live in this one file, so its raw bytes are saved before the second put
  // replaces them.
  const fs::path object = area_dir("home.dht") / (vault_name_hash(mk.view(), "obj", {"home.dht", "a"}) + ".bin");
  const std::string old_copy = testing::read_file(object);
  ASSERT_OK(put("a", "second"));
  const std::string copy = testing::read_file(object);

  // Nodes confirm the current version: the drain records it in the cached index.
  ASSERT_OK(vault->with_open([&](OpenVault& open) -> Status {
    AreaIndex* index = TRY(vault_area_index_load(vault->root(), open, "home.dht"));
    // `n1` holds the current version, while `n2` is left at version 1, far behind it.
    index->objs["a"].sent = {{"n1", index->objs["a"].ver}, {"n2", 1}};
    TRY(vault_area_index_save(vault->root(), open, "home.dht"));
    return vault_save_index(*vault, open);
  }));
  // An object is returned when at least one of the nodes asked about lacks its current version. No
  // nodes, or only `n1`, gives nothing; adding the stale `n2` brings `a` back.
  EXPECT_TRUE(vault_site_objects_all(*vault, {}).empty());
  EXPECT_TRUE(vault_site_objects_all(*vault, {"n1"}).empty());
  auto lacking = vault_site_objects_all(*vault, {"n1", "n2"});
  ASSERT_EQ(lacking.size(), 1u);
  EXPECT_EQ(lacking[0].node_file, vault_site_object_name(mk.view(), "home.dht", "a"));

  // The content is gone here: an old copy is refused, the current one taken back.
  fs::remove(object);
  auto lost = vault_site_get(*vault, "home.dht", "a");
  ASSERT_FALSE(lost);
  EXPECT_TRUE(is_no_local_copy(lost.error()));
  EXPECT_EQ(vault_site_accept_copy(*vault, "home.dht", "a", old_copy).error().message(), kCopyMismatchText);
  EXPECT_EQ(vault_site_accept_copy(*vault, "home.dht", "zz", copy).error().message(), kNoSuchObjectText);
  EXPECT_EQ(*vault_site_accept_copy(*vault, "home.dht", "a", copy), "second");
  EXPECT_EQ(get("a"), "second");

  // Deleting lists exactly the nodes that hold it; writing it again drops the entry.
  ASSERT_OK(vault_site_delete(*vault, "home.dht", "a"));
  auto gone = vault_gone_areas_list(*vault);
  ASSERT_EQ(gone.size(), 1u);
  // `n2` is listed too, although it held only an older version: a stale copy also has to be
  // remembered after a delete.
  EXPECT_EQ(gone[0].second, (std::vector<std::string>{"n1", "n2"}));
  ASSERT_OK(put("a", "again"));
  EXPECT_TRUE(vault_gone_areas_list(*vault).empty());
}

TEST_F(SiteAreasTest, EraseTakesEverythingAndWorksOnAnEmptyArea) {
  // The result is the number of objects removed, so an area that never existed gives 0 and no
  // error.
  EXPECT_EQ(*vault_site_erase(*vault, "never.dht"), 0u);
  ASSERT_OK(put("a", "1"));
  ASSERT_OK(put("b", "2"));
  EXPECT_EQ(*vault_site_erase(*vault, "home.dht"), 2u);
  EXPECT_FALSE(fs::exists(area_dir("home.dht")));
  EXPECT_EQ(get("a"), "<none>");
  reopen();
  EXPECT_TRUE(vault_areas_list(*vault).empty());
}

TEST_F(SiteAreasTest, ClosedVaultRefusesWritersAndListsNothing) {
  ASSERT_OK(put("a", "1"));
  vault_lock(*vault);
  EXPECT_EQ(put("a", "2").error().message(), kVaultClosedText);
  EXPECT_EQ(vault_site_get(*vault, "home.dht", "a").error().message(), kVaultClosedText);
  EXPECT_EQ(vault_site_erase(*vault, "home.dht").error().message(), kVaultClosedText);
  // These two return plain lists with no room for an error, so an empty list from a closed vault
  // says nothing about what it stores.
  EXPECT_TRUE(vault_areas_list(*vault).empty());
  EXPECT_TRUE(vault_site_objects_all(*vault, {"n"}).empty());
}

// A put whose later writes fail keeps the previous version readable, now and after a
// restart; an index that cannot be read fails every operation and is never replaced.
TEST_F(SiteAreasTest, FailedPutKeepsTheReadablePair) {
  ASSERT_OK(put("a", "old"));
  const fs::path index_file = area_dir("home.dht") / "index.bin";

  // The vault's commit of the new version fails.
  ASSERT_TRUE(testing::block_commits(*vault));
  auto failed = put("a", "new");
  ASSERT_FALSE(failed);
  EXPECT_EQ(get("a"), "old");
  testing::unblock_commits(*vault);
  reopen();
  EXPECT_EQ(get("a"), "old");

  fs::rename(index_file, dir.path() / "area.keep");
  // A non-empty directory in place of `index.bin` means a file can be neither read from that path
  // nor renamed onto it.
  fs::create_directories(index_file / "blocker");
  ASSERT_FALSE(put("a", "newer"));
  ASSERT_FALSE(put("b", "other"));
  fs::remove_all(index_file);
  fs::rename(dir.path() / "area.keep", index_file);
  EXPECT_EQ(get("a"), "old");
  EXPECT_EQ(get("b"), "<none>");
  reopen();
  EXPECT_EQ(get("a"), "old");
  // One object of 3 bytes, `old`: none of the failed puts left a trace in the sums.
  EXPECT_EQ(*vault_area_sum(*vault, "home.dht"), (AreaSum{1, 3}));
}

TEST_F(SiteAreasTest, UnreadableAreaIndexIsNeverSavedOver) {
  ASSERT_OK(put("a", "kept"));
  const fs::path index_file = area_dir("home.dht") / "index.bin";
  const std::string good = testing::read_file(index_file);
  testing::write_file(index_file, "damaged bytes that do not open at all........");
  // Reopening makes the next operation read the damaged file instead of an index still in memory.
  reopen();
  const std::string damaged = testing::read_file(index_file);
  // All four calls run while the list is being built, before the first check. Each must give the
  // same general text and keep the underlying error as its cause.
  for (auto r : {put("b", "x").error(), vault_site_list(*vault, "home.dht", "", 10).error(),
                 vault_site_delete(*vault, "home.dht", "a").error(), vault_site_erase(*vault, "home.dht").error()}) {
    EXPECT_EQ(r.message(), kAreaIndexText);
    EXPECT_NE(r.cause(), nullptr);
  }
  EXPECT_EQ(testing::read_file(index_file), damaged);

  // A read that fails for another reason than absence is not an empty area either.
  fs::remove(index_file);
  // An empty directory at this path exists but cannot be read as a file, unlike a path where
  // nothing exists.
  fs::create_directories(index_file);
  reopen();
  EXPECT_EQ(put("b", "x").error().message(), kAreaIndexText);
  // Removing a directory this way works only while it is empty, so this step also shows that the
  // refused put left nothing inside.
  fs::remove(index_file);
  testing::write_file(index_file, good);
  reopen();
  EXPECT_EQ(get("a"), "kept");
}

}  // namespace
}  // namespace korvel
