// The "list", "preview" and "stats" requests as another own device asks them.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/link/device_names.h"
#include "core/link/node.h"
#include "core/link/own_request.h"
#include "core/picture.h"
#include "features/cloud_browse/cloud_browse.h"
#include "tests/features/cloud_browse/pictures.h"
#include "tests/support/link_harness.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TestDevice;

// Tests write files straight into the storage device's Cloud folder, then read them back only
// through requests sent over the link by the asking device.
class BrowseRequestsTest : public testing::LinkHarness {
 protected:
  void SetUp() override {
    LinkHarness::SetUp();
    asker_ = &device("Ноутбук");
    storage_ = &device("Хранилище");
    testing::pair_in_memory(*asker_, *storage_, true);
    fs::create_directories(storage_->node->cloud_dir);
  }
  // Turns a failed request into {"error": message}, so a refusal can be compared as plain JSON
  // just like an answer.
  json ask(json request) {
    auto answer = drive(own_device_request(asker_->node, own_id(*storage_->node), std::move(request)));
    return answer ? *answer : json{{"error", answer.error().message()}};
  }
  TestDevice* asker_ = nullptr;
  TestDevice* storage_ = nullptr;
};

TEST_F(BrowseRequestsTest, ListAnswersCachedThumbnailsOnlyAndMakesTheRestForLater) {
  const fs::path cloud = storage_->node->cloud_dir;
  // The bytes are JPEG under a .png name, so the thumbnails awaited below depend on the content
  // being decoded whatever the extension says.
  testing::write_file(cloud / "a.png", testing::plain_jpeg(64, 48, 10));
  testing::write_file(cloud / "b.png", testing::plain_jpeg(64, 48, 200));
  testing::write_file(cloud / "c.pdf", "doc");

  json first = ask({{"t", "list"}, {"cat", "image"}});
  ASSERT_TRUE(first["items"].is_array()) << first.dump();
  // Only the two pictures: c.pdf belongs to "doc", which the table below checks.
  ASSERT_EQ(first["items"].size(), 2u);
  for (const auto& r : first["items"]) {
    EXPECT_FALSE(r.contains("wait")) << r.dump();
    EXPECT_FALSE(r.contains("device")) << "the asking device tags the rows itself";
  }
  // The thumbnails made in the background come with a later listing.
  ASSERT_TRUE(testing::eventually([&] {
    json again = ask({{"t", "list"}, {"cat", "image"}});
    for (const auto& r : again["items"]) {
      if (r.value("thumb", "").empty()) return false;
    }
    // The size is checked as well, since an empty list would pass the loop above without a single
    // thumbnail.
    return again["items"].size() == 2;
  }, std::chrono::seconds(60)));

  struct Case {
    const char* what;
    json request;
    size_t rows;
  };
  // A missing, unknown or wrongly typed category still gets an "items" array, just an empty one,
  // and not an error. The "doc" row finds c.pdf, which shows that the zeros come from the category
  // and not from an empty folder.
  const Case cases[] = {
      {"a category that is not a text lists the empty category", json{{"t", "list"}, {"cat", 5}}, 0},
      {"no category", json{{"t", "list"}}, 0},
      {"an unknown category", json{{"t", "list"}, {"cat", "films"}}, 0},
      {"documents", json{{"t", "list"}, {"cat", "doc"}}, 1},
  };
  for (const Case& c : cases) {
    json answer = ask(c.request);
    ASSERT_TRUE(answer["items"].is_array()) << c.what;
    EXPECT_EQ(answer["items"].size(), c.rows) << c.what;
  }
}

// One 2048-byte .mp3 has to appear as one file and 2048 bytes under "audio". The id and name must
// be those of the storage device, not of the asker.
TEST_F(BrowseRequestsTest, StatsDescribesTheFolderOfTheAskedDevice) {
  testing::write_file(storage_->node->cloud_dir / "song.mp3", std::string(2048, 's'));
  json stats = ask({{"t", "stats"}});
  EXPECT_EQ(stats["id"], own_id(*storage_->node));
  EXPECT_EQ(stats["name"], "Хранилище");
  EXPECT_EQ(stats["platform"], "Linux");
  EXPECT_EQ(stats["used"]["audio"]["count"], 1);
  EXPECT_EQ(stats["used"]["audio"]["bytes"], 2048);
  EXPECT_TRUE(stats["outbox"].is_object());
  EXPECT_TRUE(stats["trash"].is_object());
  EXPECT_TRUE(stats["disk_total"].is_number_unsigned());
}

TEST_F(BrowseRequestsTest, PreviewOfAPictureAndRefusalsOfOtherNames) {
  testing::write_file(storage_->node->cloud_dir / "a.png", testing::plain_jpeg(64, 48, 90));
  json shown = ask({{"t", "preview"}, {"name", "a.png"}});
  ASSERT_TRUE(shown.contains("data")) << shown.dump();
  EXPECT_FALSE(shown["data"].get<std::string>().empty());
  EXPECT_TRUE(shown.contains("exif"));
  // A name that does not exist, a path leading out of the folder, a number and a service file all
  // get the same text. Comparing the whole object also proves that no "data" comes along with the
  // refusal.
  for (const json& name : {json("missing.png"), json("../a.png"), json(7), json(".labels.json")}) {
    EXPECT_EQ(ask({{"t", "preview"}, {"name", name}}), (json{{"error", "файла нет в Облаке"}})) << name.dump();
  }
}

}  // namespace
}  // namespace korvel
