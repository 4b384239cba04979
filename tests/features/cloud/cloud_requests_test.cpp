/*
 * Sends JSON requests from one paired device to another and checks the answers together with what
 * they leave behind in the storage device's Cloud folder, trash index and journal. The fixture
 * pairs the two devices and creates the folder, after which the tests prepare files or trash
 * entries there directly and ask over the link. Answers that depend on the exact time go through
 * the variant that keeps the manual clock still.
 */
#include "features/cloud/cloud_requests.h"

#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/link/device_names.h"
#include "core/link/own_request.h"
#include "features/cloud/cloud_sets.h"
#include "features/cloud/cloud_trash.h"
#include "tests/support/link_harness.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TestDevice;

// A device asks its storage device about the storage device's Cloud folder.
class CloudRequestsTest : public testing::LinkHarness {
 protected:
  // The base class has to be set up before devices can be added, and the pairing has to exist
  // before the first request.
  void SetUp() override {
    LinkHarness::SetUp();
    asker_ = &device("Ноутбук");
    storage_ = &device("Хранилище");
    testing::pair_in_memory(*asker_, *storage_, true);
    fs::create_directories(cloud());
  }
  fs::path cloud() const { return storage_->node->cloud_dir; }
  // The answer, or {"error": text} for an answer that the client turned into an error.
  json ask(json request) {
    auto answer = drive(own_device_request(asker_->node, own_id(*storage_->node), std::move(request)));
    return answer ? *answer : json{{"error", answer.error().message()}};
  }
  // As ask, with the manual clock standing still meanwhile, for answers that depend on it
  // to the millisecond.
  json ask_at_rest(json request) {
    auto done = std::make_shared<std::promise<Result<json>>>();
    auto f = done->get_future();
    // The coroutine gets everything as parameters, which are kept in its own frame. Captures would
    // live in the temporary lambda and be gone by the time the coroutine resumes. The promise is
    // shared so that it outlives this function if the wait runs out.
    spawn(rt_->executor(),
          [](Link from, std::string to, json req, std::shared_ptr<std::promise<Result<json>>> p)
              -> asio::awaitable<void> { p->set_value(co_await own_device_request(from, to, std::move(req))); }(
              asker_->node, own_id(*storage_->node), std::move(request), done),
          "test ask");
    EXPECT_EQ(f.wait_for(testing::scaled(std::chrono::seconds(60))), std::future_status::ready);
    auto answer = f.get();
    return answer ? *answer : json{{"error", answer.error().message()}};
  }
  uint64_t now() const { return static_cast<uint64_t>(clock_->unix_ms()); }
  // Stores the original name as the content of the trashed file, so a test can recognise the file
  // after a restore. Only the file is written; the returned entry takes effect once the caller
  // saves it in the index.
  json trash_entry(const std::string& id, const std::string& name, uint64_t deleted_at) {
    fs::create_directories(cloud() / ".trash");
    testing::write_file(cloud() / ".trash" / id, name);
    return json{{"id", id}, {"name", name}, {"deleted_at", deleted_at}, {"label_cat", ""}, {"label_sub", ""}};
  }

  testing::JournalLog journal_;
  TestDevice* asker_ = nullptr;
  TestDevice* storage_ = nullptr;
};

TEST_F(CloudRequestsTest, TrashListPurgesByTheNodeClockToTheMillisecond) {
  // 432000000 ms are 5 days: 5 * 24 * 3600 * 1000.
  EXPECT_EQ(ask({{"t", "trash_list"}}), (json{{"items", json::array()}, {"keep_ms", 432000000}}));

  const uint64_t d = now() - kTrashKeepMs + 2;  // runs out 2 ms from now
  ASSERT_OK(trash_index_save(cloud(), json{trash_entry("1-0", "a.jpg", d), trash_entry("2-0", "b.jpg", now())}));
  json first = ask_at_rest({{"t", "trash_list"}});
  ASSERT_EQ(first["items"].size(), 2u);
  // "2-0" was saved second but deleted later, so the list runs from the newest deletion to the
  // oldest.
  EXPECT_EQ(first["items"][0]["id"], "2-0");
  // The stored entry has an empty label_cat; empty labels are left out of the answer.
  EXPECT_FALSE(first["items"][0].contains("label_cat"));

  clock_->advance(std::chrono::milliseconds(1));
  EXPECT_EQ(ask_at_rest({{"t", "trash_list"}})["items"].size(), 2u);
  clock_->advance(std::chrono::milliseconds(1));
  // After the second millisecond the age of "1-0" equals kTrashKeepMs exactly, and that is already
  // enough to purge it. One millisecond earlier it was still listed.
  json later = ask_at_rest({{"t", "trash_list"}});
  ASSERT_EQ(later["items"].size(), 1u);
  EXPECT_EQ(later["items"][0]["id"], "2-0");
  // The purge removes the file as well as its index entry.
  EXPECT_FALSE(fs::exists(cloud() / ".trash" / "1-0"));
}

TEST_F(CloudRequestsTest, TrashPurgeAndRestoreReadTheirIdsAndJournal) {
  testing::write_file(cloud() / "photo.jpg", "newer");
  ASSERT_OK(trash_index_save(cloud(), json{trash_entry("1-0", "photo.jpg", now()), trash_entry("1-1", "b.jpg", now()),
                                           trash_entry("1-2", "c.jpg", now())}));
  // A text is not a list of ids: nothing is restored.
  EXPECT_EQ(ask({{"t", "trash_restore"}, {"ids", "1-0"}}), (json{{"restored", 0}}));
  EXPECT_EQ(ask({{"t", "trash_restore"}, {"ids", {"1-0"}}}), (json{{"restored", 1}}));
  // photo.jpg is taken by the newer file, so the restored one gets a numbered name instead of
  // replacing it. Its content is the name written by trash_entry.
  EXPECT_EQ(testing::read_file(cloud() / "photo (1).jpg"), "photo.jpg");
  json restored = journal_.find("Возвращено из Корзины: 1");
  EXPECT_EQ(restored["kind"], "cloud");
  EXPECT_EQ(restored["detail"], "по команде с «Первое»");

  // An empty list erases nothing, unlike a missing one, which stands for the whole trash.
  EXPECT_EQ(ask({{"t", "trash_purge"}, {"ids", json::array()}}), (json{{"purged", 0}}));
  EXPECT_EQ(ask({{"t", "trash_purge"}, {"ids", {"1-1"}}}), (json{{"purged", 1}}));
  EXPECT_EQ(journal_.count("Стёрто из Корзины: 1"), 1);
  // Ids that are not a list of texts erase nothing; only a missing or null list means all.
  const json refused{{"error", "неверный список записей Корзины — ничего не стёрто"}};
  // The first value is a list with one valid id and a number: a single wrong element refuses the
  // whole list, so "1-2" is not erased either.
  for (const json& bad : {json{"1-2", 5}, json("1-2"), json(7), json::object()}) {
    EXPECT_EQ(ask({{"t", "trash_purge"}, {"ids", bad}}), refused) << bad.dump();
  }
  // "1-0" was restored and "1-1" purged, so the one entry left is "1-2", untouched by the four
  // refused requests.
  EXPECT_EQ(cloud_trash_index_load(cloud()).size(), 1u);
  EXPECT_EQ(ask({{"t", "trash_purge"}, {"ids", nullptr}}), (json{{"purged", 1}}));
  EXPECT_EQ(cloud_trash_index_load(cloud()), json::array());
  EXPECT_EQ(ask({{"t", "trash_purge"}}), (json{{"purged", 0}}));
}

TEST_F(CloudRequestsTest, SetEditsAndTheSetsListing) {
  testing::write_file(cloud() / "a.jpg", "x");
  testing::write_file(cloud() / "b.png", "x");
  testing::write_file(cloud() / "c.mp4", "x");
  // An album does not take the video, so 2 of the 3 names are added.
  EXPECT_EQ(ask({{"t", "set_add"}, {"kind", "album"}, {"name", "Лето"}, {"names", {"a.jpg", "c.mp4", "b.png"}}}),
            (json{{"ok", true}, {"changed", 2}}));
  EXPECT_EQ(ask({{"t", "set_add"}, {"kind", "album"}, {"name", " "}, {"names", {"a.jpg"}}}),
            (json{{"error", kSetNameRefusedText}}));
  EXPECT_EQ(ask({{"t", "set_add"}, {"kind", "playlist"}, {"name", "Кино"}, {"names", "c.mp4"}}),
            (json{{"ok", true}, {"changed", 0}}));  // names that are not a list read as none
  // A playlist called "Кино" already exists from the request above; an album may have the same
  // name.
  EXPECT_EQ(ask({{"t", "set_rename"}, {"kind", "album"}, {"name", "Лето"}, {"to", "Кино"}}), (json{{"ok", true}}));
  EXPECT_EQ(ask({{"t", "set_rename"}, {"kind", "album"}, {"name", "Нет"}, {"to", "Б"}}),
            (json{{"error", kSetRenameFailedText}}));
  // "zzz" is not in the album, so only b.png counts as changed, and a.jpg remains as its one
  // member.
  EXPECT_EQ(ask({{"t", "set_rm"}, {"kind", "album"}, {"name", "Кино"}, {"names", {"b.png", "zzz"}}}),
            (json{{"ok", true}, {"changed", 1}}));

  // The album still records a.jpg, but the listing shows only files that exist, so its list is
  // empty while the album itself stays.
  fs::remove(cloud() / "a.jpg");
  json sets = ask({{"t", "sets"}})["sets"];
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[0]["name"], "Кино");
  EXPECT_EQ(sets[0]["files"], json::array());

  // `deleted` counts files, not sets. The last member is already gone from the folder, and b.png
  // has left the album, so the count is 0.
  EXPECT_EQ(ask({{"t", "set_del"}, {"kind", "album"}, {"name", "Кино"}, {"files", true}}),
            (json{{"ok", true}, {"deleted", 0}}));
  EXPECT_EQ(ask({{"t", "set_del"}, {"kind", "album"}, {"name", "Кино"}}), (json{{"ok", true}, {"deleted", 0}}));
  EXPECT_EQ(cloud_sets_load(cloud()).size(), 1u);

  // Calls the handler directly, without the link, with an action that it does not know.
  EXPECT_EQ(album_set_edit(*storage_->node, "set_swap", "album", "A", "", {}, false, "x"),
            (json{{"error", kUnknownActionText}}));
}

// An answer with a count of changed names would tell the asking device that the album exists
// although nothing was written.
TEST_F(CloudRequestsTest, SetAddThatCannotBeSavedIsNotReportedAsDone) {
  fs::remove_all(cloud());  // no folder to write the sets into
  EXPECT_EQ(ask({{"t", "set_add"}, {"kind", "album"}, {"name", "A"}, {"names", {"a.jpg"}}}),
            (json{{"error", kSetNotSavedText}}));
}

}  // namespace
}  // namespace korvel
