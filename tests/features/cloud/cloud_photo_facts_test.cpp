/*
 * Checks how camera facts are read from EXIF data and rendered as display text. Blocks are built
 * with Exiv2 and passed either bare or embedded in a picture, and the resulting JSON is compared
 * as a whole. One full block and its expected summary serve the container, file and vault tests,
 * while a table of small blocks covers the rendering rules one at a time. The remaining tests
 * cover unreadable input and the cache that spares repeated reads.
 */
#include "features/cloud/cloud_photo_facts.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/codec.h"
#include "core/picture.h"
#include "core/vault_content.h"
#include "features/cloud/cloud_caches.h"
#include "tests/core/vault_test_util.h"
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
using testing::exif_block;
using testing::picture_with_exif;
using testing::put_rational;
using testing::put_short;

// Passes the block bare, without a picture around it, so that a failing row of the table points at
// the rendering and not at a container format.
Json info_of(const std::function<void(Exiv2::ExifData&)>& fill) {
  Exiv2::ExifData d;
  fill(d);
  return cloud_image_info(exif_block(d));
}

// Must stay in step with kFullSummary: a tag changed here changes the text expected there, and
// several tests compare against it.
Exiv2::ExifData full_block() {
  Exiv2::ExifData d;
  d["Exif.Image.Make"] = "Canon";
  d["Exif.Image.Model"] = "Canon EOS 5D";
  d["Exif.Photo.LensModel"] = "EF24-105mm f/4L";
  d["Exif.Photo.DateTimeOriginal"] = "2021:06:05 14:03:59";
  put_rational(d, "Exif.Photo.ExposureTime", "1/250");
  put_rational(d, "Exif.Photo.FNumber", "28/10");
  // 425/100 is exactly 4.25, a tie at one decimal. The expected 4.3 needs rounding away from zero;
  // rounding half to even would give 4.2.
  put_rational(d, "Exif.Photo.FocalLength", "425/100");
  put_short(d, "Exif.Photo.ISOSpeedRatings", 100);
  put_short(d, "Exif.Photo.PixelXDimension", 64);
  put_short(d, "Exif.Photo.PixelYDimension", 64);
  d["Exif.GPSInfo.GPSLatitudeRef"] = "N";
  // Degrees, minutes and seconds: 55 + 45/60 + 21.6/3600 = 55.756.
  put_rational(d, "Exif.GPSInfo.GPSLatitude", "55/1 45/1 216/10");
  d["Exif.GPSInfo.GPSLongitudeRef"] = "W";
  put_rational(d, "Exif.GPSInfo.GPSLongitude", "37/1 37/1 24/10");
  return d;
}

// The camera is the model alone, because the model already begins with the make. The longitude is
// 37 + 37/60 + 2.4/3600 = 37.6173333..., negative for west and rounded to six decimals. JSON
// numbers are compared exactly, so a result without that rounding would not be equal.
const Json kFullSummary = {{"camera", "Canon EOS 5D"}, {"lens", "EF24-105mm f/4L"}, {"taken", "2021-06-05 14:03"},
                           {"exposure", "1/250 с"},    {"fnumber", "f/2.8"},        {"focal", "4.3 мм"},
                           {"iso", "ISO 100"},         {"pixels", "64×64"},         {"lat", 55.756},
                           {"lon", -37.617333}};

TEST(PhotoFactsTest, OneBlockInEveryContainerGivesTheSameSummary) {
  // libvips has to be initialised before its functions are used; the macro returns 0 on success.
  ASSERT_EQ(VIPS_INIT("test_cloud"), 0);
  const std::string block = exif_block(full_block());
  EXPECT_EQ(cloud_image_info(block), kFullSummary) << "tiff";
  for (const std::string suffix : {".jpg", ".png", ".webp", ".heic"}) {
    const std::string bytes = picture_with_exif(suffix, block);
    EXPECT_EQ(cloud_image_info(bytes), kFullSummary) << suffix;
  }
  TempDir dir;
  // The same facts must come out when the picture is read from disk by folder and name instead of
  // from bytes in memory.
  write_file(dir.path() / "a.heic", picture_with_exif(".heic", block));
  EXPECT_EQ(cloud_probe_file(dir.path(), "a.heic"), kFullSummary);
}

// One row of the table: `fill` edits an empty block, `want` is the complete expected object and
// `what` names the row in a failure. As the whole object is compared, a field that should have
// been dropped fails the row as well.
struct RenderCase {
  std::string what;
  std::function<void(Exiv2::ExifData&)> fill;
  Json want;
};

// A null argument leaves its tag out, which is how the rows build incomplete places. The
// coordinate texts hold degrees, minutes and seconds as three fractions.
void gps(Exiv2::ExifData& d, const char* lat, const char* lat_ref, const char* lon, const char* lon_ref) {
  if (lat) put_rational(d, "Exif.GPSInfo.GPSLatitude", lat);
  if (lat_ref) d["Exif.GPSInfo.GPSLatitudeRef"] = lat_ref;
  if (lon) put_rational(d, "Exif.GPSInfo.GPSLongitude", lon);
  if (lon_ref) d["Exif.GPSInfo.GPSLongitudeRef"] = lon_ref;
}

// The make is left out when the model begins with it, whatever the case: "SONY" and "sony a7" give
// "sony a7". "NIKON CORPORATION" is no prefix of "NIKON D750", so both are joined. Spaces at the
// ends are trimmed, and a make of spaces counts as absent. Bytes outside ASCII come out as \x
// escapes and a quote gets a backslash, so the Cyrillic make becomes two escapes per letter.
TEST(PhotoFactsTest, RenderTable) {
  using D = Exiv2::ExifData;
  // Exposures below one second are shown as 1/n with n rounded: 6/10 gives 1/0.6 = 1.67, hence
  // "1/2 с". From one second up the value itself is shown, 25/10 as "2.5 с". Zero has no
  // reciprocal and is shown as "0 с", while a zero denominator drops the field.
  const std::vector<RenderCase> cases = {
      {"model begins with make", [](D& d) { d["Exif.Image.Make"] = "Canon"; d["Exif.Image.Model"] = "Canon EOS 5D"; },
       {{"camera", "Canon EOS 5D"}}},
      {"make and model", [](D& d) { d["Exif.Image.Make"] = "NIKON CORPORATION"; d["Exif.Image.Model"] = "NIKON D750"; },
       {{"camera", "NIKON CORPORATION NIKON D750"}}},
      {"case-blind prefix", [](D& d) { d["Exif.Image.Make"] = "SONY"; d["Exif.Image.Model"] = "sony a7"; },
       {{"camera", "sony a7"}}},
      {"make only", [](D& d) { d["Exif.Image.Make"] = "Canon"; }, {{"camera", "Canon"}}},
      {"model only", [](D& d) { d["Exif.Image.Model"] = "  X100 "; }, {{"camera", "X100"}}},
      {"make of spaces", [](D& d) { d["Exif.Image.Make"] = "   "; d["Exif.Image.Model"] = "D750"; },
       {{"camera", "D750"}}},
      {"odd bytes escaped", [](D& d) { d["Exif.Image.Make"] = "Ка\"m"; },
       {{"camera", "\\xd0\\x9a\\xd0\\xb0\\\"m"}}},
      {"lens", [](D& d) { d["Exif.Photo.LensModel"] = "50mm"; }, {{"lens", "50mm"}}},
      {"taken", [](D& d) { d["Exif.Photo.DateTimeOriginal"] = "2021:06:05 14:03:59"; },
       {{"taken", "2021-06-05 14:03"}}},
      {"taken from DateTime",
       [](D& d) { d["Exif.Image.DateTime"] = "2020:01:02 03:04:05"; }, {{"taken", "2020-01-02 03:04"}}},
      {"original wins",
       [](D& d) {
         // DateTimeOriginal is the earlier of the two dates here, so picking the later date, or
         // the tag that was set first, would fail the row.
         d["Exif.Image.DateTime"] = "2020:01:02 03:04:05";
         d["Exif.Photo.DateTimeOriginal"] = "2019:12:31 23:59:00";
       },
       {{"taken", "2019-12-31 23:59"}}},
      {"short date stays whole", [](D& d) { d["Exif.Photo.DateTimeOriginal"] = "2021:06:05"; },
       {{"taken", "2021-06-05"}}},
      {"exposure 1/250", [](D& d) { put_rational(d, "Exif.Photo.ExposureTime", "1/250"); },
       {{"exposure", "1/250 с"}}},
      {"exposure 0.6", [](D& d) { put_rational(d, "Exif.Photo.ExposureTime", "6/10"); }, {{"exposure", "1/2 с"}}},
      {"exposure 2.5", [](D& d) { put_rational(d, "Exif.Photo.ExposureTime", "25/10"); }, {{"exposure", "2.5 с"}}},
      {"exposure 1", [](D& d) { put_rational(d, "Exif.Photo.ExposureTime", "1/1"); }, {{"exposure", "1 с"}}},
      {"exposure 0", [](D& d) { put_rational(d, "Exif.Photo.ExposureTime", "0/1"); }, {{"exposure", "0 с"}}},
      {"zero denominator", [](D& d) { put_rational(d, "Exif.Photo.ExposureTime", "1/0"); }, Json::object()},
      {"fnumber", [](D& d) { put_rational(d, "Exif.Photo.FNumber", "28/10"); }, {{"fnumber", "f/2.8"}}},
      {"fnumber whole", [](D& d) { put_rational(d, "Exif.Photo.FNumber", "4/1"); }, {{"fnumber", "f/4"}}},
      {"focal rounds away", [](D& d) { put_rational(d, "Exif.Photo.FocalLength", "425/100"); },
       {{"focal", "4.3 мм"}}},
      {"iso", [](D& d) { put_short(d, "Exif.Photo.ISOSpeedRatings", 100); }, {{"iso", "ISO 100"}}},
      {"iso of another type", [](D& d) { put_rational(d, "Exif.Photo.ISOSpeedRatings", "100/1"); }, Json::object()},
      {"pixels",
       [](D& d) {
         // Both sides are needed for the text; the next row sets only the width and expects no
         // field at all.
         put_short(d, "Exif.Photo.PixelXDimension", 4032);
         put_short(d, "Exif.Photo.PixelYDimension", 3024);
       },
       {{"pixels", "4032×3024"}}},
      {"one side only", [](D& d) { put_short(d, "Exif.Photo.PixelXDimension", 4032); }, Json::object()},
      {"place", [](D& d) { gps(d, "55/1 45/1 216/10", "N", "37/1 37/1 24/10", "W"); },
       {{"lat", 55.756}, {"lon", -37.617333}}},
      {"lower-case south", [](D& d) { gps(d, "10/1 0/1 0/1", "s", "20/1 0/1 0/1", nullptr); },
       {{"lat", -10.0}, {"lon", 20.0}}},
      {"latitude 90", [](D& d) { gps(d, "90/1 0/1 0/1", "N", "1/1 0/1 0/1", "E"); }, {{"lat", 90.0}, {"lon", 1.0}}},
      {"latitude 90.5", [](D& d) { gps(d, "90/1 30/1 0/1", "N", "1/1 0/1 0/1", "E"); }, Json::object()},
      {"both zero", [](D& d) { gps(d, "0/1 0/1 0/1", "N", "0/1 0/1 0/1", "E"); }, Json::object()},
      {"latitude alone", [](D& d) { gps(d, "10/1 0/1 0/1", "N", nullptr, nullptr); }, Json::object()},
      {"two values only", [](D& d) { gps(d, "10/1 0/1", "N", "20/1 0/1 0/1", "E"); }, Json::object()},
  };
  // In the place rows a lower-case "s" still makes the latitude negative, and a missing longitude
  // reference reads as east. Latitude 90 is accepted, but 90 + 30/60 = 90.5 drops both
  // coordinates, as does a pair of zeros, a missing longitude or a coordinate with two fractions
  // instead of three.
  for (const RenderCase& c : cases) EXPECT_EQ(info_of(c.fill), c.want) << c.what;
}

// Unreadable input yields an empty object, the same answer as for a picture without any facts, so
// callers have no separate error to handle.
TEST(PhotoFactsTest, BrokenInputGivesNothing) {
  const std::string block = exif_block(full_block());
  const std::string jpeg = picture_with_exif(".jpg", block);
  EXPECT_EQ(cloud_image_info(""), Json::object());
  EXPECT_EQ(cloud_image_info("just some text"), Json::object());
  EXPECT_EQ(cloud_image_info(jpeg.substr(0, 40)), Json::object()) << "truncated jpeg";
  EXPECT_EQ(cloud_image_info(block.substr(0, block.size() / 2)), Json::object()) << "truncated block";
  // In a TIFF header bytes 4 to 7 hold the offset of the first directory. The byte order mark and
  // the magic number before them stay intact, so the block still looks like TIFF and fails only
  // when the directory is looked up.
  std::string broken = block;
  broken[4] = '\xff';  // the first directory's offset points far past the end
  broken[5] = '\xff';
  EXPECT_EQ(cloud_image_info(broken), Json::object());
  // Two by two pixels with three bytes each make the 12 bytes.
  const Picture plain{2, 2, std::vector<uint8_t>(12, 200)};
  EXPECT_EQ(cloud_image_info(encode_jpeg(plain, 80).value()), Json::object()) << "no block";
  TempDir dir;
  EXPECT_EQ(cloud_probe_file(dir.path(), "missing.jpg"), Json::object());
  EXPECT_EQ(cloud_probe_file(dir.path(), "../x.jpg"), Json::object());
}

TEST(PhotoFactsTest, CacheReadsAFileOncePerVersion) {
  TempDir dir;
  write_file(dir.path() / "p.jpg", picture_with_exif(".jpg", exif_block(full_block())));
  // The counter belongs to the shared caches and is not reset, so the test compares differences
  // from this starting value.
  const uint64_t before = test_photo_meta_reads(caches);
  const PhotoMeta a = photo_meta_cached(caches, dir.path(), "p.jpg", 10, 20);
  const PhotoMeta b = photo_meta_cached(caches, dir.path(), "p.jpg", 10, 20);
  EXPECT_EQ(test_photo_meta_reads(caches) - before, 1u);
  EXPECT_EQ(a.camera, "Canon EOS 5D");
  EXPECT_EQ(b.taken, "2021-06-05 14:03");
  ASSERT_TRUE(b.lat && b.lon);
  EXPECT_DOUBLE_EQ(*b.lon, -37.617333);
  // The file on disk is unchanged; a different number in the call is enough to make it another
  // version and cause a second read.
  photo_meta_cached(caches, dir.path(), "p.jpg", 11, 20);
  EXPECT_EQ(test_photo_meta_reads(caches) - before, 2u);
  const PhotoMeta none = photo_meta_cached(caches, dir.path(), "missing.jpg", 1, 1);
  EXPECT_TRUE(none.camera.empty() && !none.lat);
  // The failed read is remembered too: two calls for the missing file add one read, 2 + 1 = 3.
  // Otherwise a file that cannot be read would be tried again on each call.
  photo_meta_cached(caches, dir.path(), "missing.jpg", 1, 1);
  EXPECT_EQ(test_photo_meta_reads(caches) - before, 3u);
}

TEST(PhotoFactsTest, VaultPreviewOfAStoredPicture) {
  TempDir dir;
  auto vault = vault_new(dir / "data");
  // The device key has to be set before the vault is created, since this vault is opened by that
  // key alone and has no PIN.
  vault_device_key_init(*vault, testing::fixed_secret(3).view());
  ASSERT_TRUE(vault_create_device_only(*vault).has_value());
  const std::string jpeg = picture_with_exif(".jpg", exif_block(full_block()));
  write_file(dir / "p.jpg", jpeg);
  write_file(dir / "t.txt", "just text");
  FileMeta meta;
  meta.name = "p.jpg";
  ASSERT_TRUE(vault_file_import(vault, dir / "p.jpg", meta).has_value());
  // The name in the metadata is the one that the preview looks up later. The text file is imported
  // without complaint; it fails only when the preview tries to decode it as a picture.
  meta.name = "t.txt";
  ASSERT_TRUE(vault_file_import(vault, dir / "t.txt", meta).has_value());

  auto view = vault_photo_preview_job(vault, "p.jpg");
  ASSERT_TRUE(view.has_value()) << view.error().long_text();
  EXPECT_EQ(view->facts, kFullSummary) << "the facts of the stored picture, not of the preview";
  EXPECT_TRUE(decode_picture(base64_decode_text(view->picture).value(), 4096).has_value());
  EXPECT_EQ(vault_photo_preview_job(vault, "missing.jpg").error().message(), "файла нет в Облаке");
  EXPECT_TRUE(vault_photo_preview_job(vault, "t.txt").error().message().starts_with("картинку не прочитать"));
  // A locked vault gives the same answer as a missing file, so this message alone does not prove
  // that the file is gone.
  vault_lock(*vault);
  EXPECT_EQ(vault_photo_preview_job(vault, "p.jpg").error().message(), "файла нет в Облаке");
}

}  // namespace
}  // namespace korvel
