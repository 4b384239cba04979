/*
 * Builds small Cloud folders in temporary directories and compares the JSON of the category
 * listing and of the summary with values worked out by hand. Modification times are set
 * explicitly, so both the newest-first order of the rows and their times in milliseconds are known
 * in advance. Both tests use one cache object, which also holds the time of the last trash purge;
 * the summary test therefore sets that time itself before each call that depends on it.
 */
#include "features/cloud/cloud_caches.h"
#include "features/cloud/cloud_overview.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "features/cloud/cloud_folder.h"
#include "features/cloud/cloud_thumbs.h"
#include "tests/features/cloud/photo_fixture.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

// The Cloud caches of the node these tests stand in for.
CloudCaches caches;

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::TempDir;
using testing::write_file;

// A camera photo: exposure, place and camera in its EXIF block.
std::string camera_jpeg() {
  Exiv2::ExifData d;
  d["Exif.Image.Make"] = "Canon";
  d["Exif.Photo.DateTimeOriginal"] = "2021:06:05 14:03:59";
  testing::put_rational(d, "Exif.Photo.ExposureTime", "1/250");
  d["Exif.GPSInfo.GPSLatitudeRef"] = "N";
  testing::put_rational(d, "Exif.GPSInfo.GPSLatitude", "10/1 0/1 0/1");
  d["Exif.GPSInfo.GPSLongitudeRef"] = "E";
  testing::put_rational(d, "Exif.GPSInfo.GPSLongitude", "20/1 0/1 0/1");
  return testing::picture_with_exif(".jpg", testing::exif_block(d));
}

// Writes `content` to folder/name with a modification time of `seconds` since 1970.
void put(const fs::path& folder, const std::string& name, const std::string& content, int64_t seconds) {
  write_file(folder / name, content);
  // The two entries are access and modification time, in whole seconds; the listing reports
  // milliseconds, so 1'004 here reads back as 1'004'000. A failed assertion leaves only this
  // helper, and the calling test goes on.
  const struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimes((folder / name).c_str(), times), 0);
}

TEST(CloudOverviewTest, CategoryListRows) {
  TempDir dir;
  const fs::path folder = dir / "Cloud";
  const fs::path cache = dir / "cache" / "cloud-thumbs";
  fs::create_directories(folder);
  const std::string photo = camera_jpeg();
  // p0 to p4 get the times 1'000 to 1'004, so p4 comes first in a newest-first list. The .part
  // file below is newer than all of them and would take row 0 if unfinished files were listed.
  for (int i = 0; i < 5; ++i) put(folder, "p" + std::to_string(i) + ".jpg", photo, 1'000 + i);
  put(folder, "half.jpg.part", photo, 2'000);
  put(folder, "v.mp4", "video", 3'000);
  put(folder, "w.mp4", "video!", 3'001);
  // A record counts only while its size matches the file. "video" has 5 bytes, so the record of
  // v.mp4 applies; "video!" has 6 against a recorded 1, so its dur must not show up.
  write_file(folder / ".watch.json",
             R"({"v.mp4":{"size":5,"dur":9000,"w":1080,"h":1920,"pos":10,"at":77,"done":true},"w.mp4":{"size":1,"dur":5}})");
  // The newest photo's thumbnail is cached, empty: it carries no "wait".
  fs::create_directories(cache);
  // The cache path is built from name, size and modification time in milliseconds. All three must
  // equal what the listing finds for p4.jpg, or the entry is missed and the row gets "wait".
  write_file(cloud_thumb_cache_path(cache, "p4.jpg", photo.size(), 1'004'000), "");

  // The limit of 3 covers rows 0 to 2: row 0 is answered from the cache, rows 1 and 2 still wait.
  // Rows 3 and 4 are listed without a thumbnail request.
  auto [rows, waiting] = cloud_list_category(caches, folder, cache, "photo", 3);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_TRUE(waiting);
  EXPECT_EQ(rows[0]["name"], "p4.jpg");
  EXPECT_EQ(rows[0]["thumb"], "");
  EXPECT_FALSE(rows[0].contains("wait"));
  EXPECT_EQ(rows[1]["wait"], true);
  EXPECT_EQ(rows[2]["wait"], true);
  EXPECT_FALSE(rows[3].contains("wait")) << "past the thumbnail limit";
  EXPECT_EQ(rows[0]["taken"], "2021-06-05 14:03");
  EXPECT_EQ(rows[0]["cam"], "Canon");
  EXPECT_EQ(rows[0]["lat"], 10.0);
  EXPECT_EQ(rows[0]["lon"], 20.0);
  EXPECT_EQ(rows[0]["at"], 1'004'000u);

  auto [videos, vwait] = cloud_list_category(caches, folder, cache, "video", 300);
  EXPECT_FALSE(vwait);
  ASSERT_EQ(videos.size(), 2u);
  // The whole object is compared, so a stray dur or position from the mismatched record would fail
  // here too.
  EXPECT_EQ(videos[0], (Json{{"name", "w.mp4"}, {"size", 6}, {"at", 3'001'000}, {"thumb", ""}, {"sub", ""}}))
      << "recorded at another size";
  EXPECT_EQ(videos[1]["dur"], 9000);
  EXPECT_EQ(videos[1]["w"], 1080);
  EXPECT_EQ(videos[1]["pos"], 10);
  EXPECT_EQ(videos[1]["seen"], 77);
  EXPECT_EQ(videos[1]["done"], true);
  EXPECT_EQ(videos[1]["sub"], "clip");

  // Sides written by hand past 32 bits read back as their low 32 bits.
  write_file(folder / ".watch.json", R"({"v.mp4":{"size":5,"w":4294968376,"h":8589936512}})");
  // 4294968376 is 2^32 + 1080 and 8589936512 is 2 * 2^32 + 1920, which leaves 1080 and 1920. The
  // recorded size is still 5, otherwise the record would be ignored and neither key would exist.
  auto [wide, wide_wait] = cloud_list_category(caches, folder, cache, "video", 300);
  ASSERT_EQ(wide.size(), 2u);
  EXPECT_EQ(wide[1]["w"], 1080);
  EXPECT_EQ(wide[1]["h"], 1920);
}

TEST(CloudOverviewTest, SummaryCountsAndPurgesHourly) {
  TempDir dir;
  const fs::path cache = dir / "cache" / "cloud-thumbs";
  // Neither "new" nor "new/Cloud" exists yet: the summary creates the folder and still lists every
  // category, with zeros.
  const Json empty = cloud_summary(caches, dir / "new" / "Cloud", cache, false);
  EXPECT_TRUE(fs::is_directory(dir / "new" / "Cloud"));
  for (std::string_view cat : kCloudCategories) {
    EXPECT_EQ(empty["used"][std::string(cat)], (Json{{"count", 0}, {"bytes", 0}, {"subs", Json::object()}}));
  }
  EXPECT_EQ(empty["photos"], Json::array());
  EXPECT_EQ(empty["trash"], (Json{{"count", 0}, {"bytes", 0}}));
  EXPECT_GT(empty["disk_total"].get<uint64_t>(), 0u);

  const fs::path folder = dir / "Cloud";
  fs::create_directories(folder / ".trash");
  const std::string photo = camera_jpeg();
  // Seventy photos exceed the 60 that the summary returns, while the count and the bytes still
  // cover all 70. The newest is p69.jpg.
  for (int i = 0; i < 70; ++i) put(folder, "p" + std::to_string(i) + ".jpg", photo, 1'000 + i);
  put(folder, "Screenshot 1.png", "x", 500);
  // Without camera data a .jpg counts as "image", not "photo". Together with the screenshot that
  // makes 2, but only the screenshot has a sub-category.
  put(folder, "plain.jpg", "not a camera photo", 500);
  put(folder, "budget.xlsx", "abc", 500);
  put(folder, "x.part", "abc", 500);
  write_file(folder / ".labels.json", "{}");
  // The negative size adds nothing to the total, so the bytes are 10 while both entries are
  // counted.
  write_file(folder / ".trash" / "index.json", R"([{"id":"1","size":10,"deleted_at":1},{"id":"2","size":-1}])");
  test_trash_purge_stamp(caches, cloud_now_ms(caches) - 10 * 60 * 1000);
  Json s = cloud_summary(caches, folder, cache, true);
  EXPECT_EQ(s["used"]["photo"]["count"], 70);
  EXPECT_EQ(s["used"]["photo"]["bytes"], 70 * photo.size());
  EXPECT_EQ(s["used"]["image"]["count"], 2);
  EXPECT_EQ(s["used"]["image"]["subs"], (Json{{"screenshot", {{"count", 1}, {"bytes", 1}}}}));
  EXPECT_EQ(s["used"]["doc"]["subs"], (Json{{"sheet", {{"count", 1}, {"bytes", 3}}}}));
  ASSERT_EQ(s["photos"].size(), 60u);
  EXPECT_EQ(s["photos"][0]["name"], "p69.jpg");
  EXPECT_FALSE(s["photos"][0]["thumb"].get<std::string>().empty());
  EXPECT_EQ(s["trash"], (Json{{"count", 2}, {"bytes", 10}})) << "no purge within the hour";
  // The full interval has now passed, so the next summary purges before it counts.
  test_trash_purge_stamp(caches, cloud_now_ms(caches) - kTrashPurgeEveryMs);
  s = cloud_summary(caches, folder, cache, false);
  // With the last argument false the thumbnail stays empty, even for the photo that had one in the
  // call above.
  EXPECT_EQ(s["photos"][0]["thumb"], "");
  EXPECT_EQ(s["trash"]["count"], 0) << "the old entry purged";
}

}  // namespace
}  // namespace korvel
