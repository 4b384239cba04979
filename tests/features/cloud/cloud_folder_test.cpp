/*
 * Tests how a file's name and bytes give its category and sub-kind, and which names resolve to a
 * path inside the folder. The name tests need no disk, while the camera tests build tiny JPEGs
 * with tiff() and jpeg(), write them to a temporary folder and ask for the answer through a cache.
 * That cache sits in one file-wide object shared by the tests, so read counts are compared as
 * differences. The clock test uses a caches object of its own, because it replaces the clock.
 */
#include "features/cloud/cloud_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "features/cloud/cloud_caches.h"
#include "features/cloud/cloud_labels.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

// The Cloud caches of the node these tests stand in for.
CloudCaches caches;

namespace fs = std::filesystem;
using testing::TempDir;

// One row of the name table; sub is nullopt when the name gives no sub-kind, which is not the same
// as an empty string.
struct NameCase {
  std::string name;
  std::string category;
  std::optional<std::string> sub;
};

// The category found from the name is passed on to cloud_subkind, so a row checks both steps in a
// chain. A screenshot mark turns a .jpg or .heic from photo into image, an .svg stays a vector
// even with the mark, and screenshot.mp4 stays a video without a sub-kind.
TEST(CloudCategoryTest, ExtensionAndNameRulesGiveCategoryAndSubKind) {
  const std::vector<NameCase> cases = {
      {"IMG_0001.JPG", "photo", std::nullopt},
      {"ФОТО.JPEG", "photo", std::nullopt},
      {"raw.DNG", "photo", std::nullopt},
      {"Screenshot 2024-01-01.jpg", "image", "screenshot"},
      {"Снимок экрана.heic", "image", "screenshot"},
      {"СКРИНШОТ 5.HEIF", "image", "screenshot"},
      {"Screen Shot 2.png", "image", "screenshot"},
      {"screen_shot.gif", "image", "screenshot"},
      {"ScreenRecord_1.webp", "image", "screenshot"},
      {"Screenshot.png", "image", "screenshot"},
      {"logo.SVG", "image", "vector"},
      {"Screenshot logo.svg", "image", "vector"},
      {"pic.avif", "image", std::nullopt},
      {"Budget.XLSX", "doc", "sheet"},
      {"data.csv", "doc", "sheet"},
      {"talk.odp", "doc", "slides"},
      {"deck.PPT", "doc", "slides"},
      {"notes.md", "doc", "text"},
      {"book.fb2", "doc", "text"},
      {"Книга.DJVU", "doc", "text"},
      {".md", "doc", "text"},
      {"clip.webm", "video", std::nullopt},
      {"ЗАПИСЬ.MKV", "video", std::nullopt},
      {"screenshot.mp4", "video", std::nullopt},
      {"song.opus", "audio", std::nullopt},
      {"voice.AMR", "audio", std::nullopt},
      {"archive.tar.gz", "other", std::nullopt},
      {"README", "other", std::nullopt},
      {"name.", "other", std::nullopt},
      {"x.abcde", "other", std::nullopt},
      {"", "other", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string_view category = cloud_category_by_ext(c.name);
    EXPECT_EQ(category, c.category);
    auto sub = cloud_subkind(c.name, category);
    // The result is copied into an optional string so that it compares with c.sub, and an absent
    // sub-kind stays nullopt instead of being dereferenced.
    EXPECT_EQ(sub ? std::optional<std::string>(std::string(*sub)) : std::nullopt, c.sub);
  }
}

TEST(CloudCategoryTest, SubKindFollowsTheGivenCategory) {
  // A label that moved a file into another category leaves it without a sub-kind by name.
  EXPECT_EQ(cloud_subkind("pic.png", "doc"), std::nullopt);
  EXPECT_EQ(cloud_subkind("notes.pdf", "image"), std::nullopt);
  // The screenshot mark counts whatever the extension is, once the given category is image.
  EXPECT_EQ(cloud_subkind("Screenshot.pdf", "image"), "screenshot");
  EXPECT_EQ(cloud_subkind("table.xlsx", "doc"), "sheet");
  EXPECT_EQ(cloud_subkind("IMG_1.jpg", "photo"), std::nullopt);
}

// No dot gives nullopt, while a trailing dot gives an empty extension, so the two can be told
// apart. The result is in lower case, Cyrillic included, and a leading dot counts like any other.
TEST(CloudCategoryTest, ExtensionIsTheTextAfterTheLastDot) {
  EXPECT_EQ(cloud_name_ext("README"), std::nullopt);
  EXPECT_EQ(cloud_name_ext("a."), "");
  EXPECT_EQ(cloud_name_ext(".bashrc"), "bashrc");
  EXPECT_EQ(cloud_name_ext("a.tar.GZ"), "gz");
  EXPECT_EQ(cloud_name_ext("Файл.ДОК"), "док");
  EXPECT_TRUE(cloud_is_picture_name("a.HEIC"));
  EXPECT_FALSE(cloud_is_picture_name("a.mp4"));
}

// ---- camera-photo test ---------------------------------------------------------------

void put16(std::string& s, size_t at, uint16_t v, bool le) {
  // Overwrites bytes that must already exist, since operator[] does not grow the string. 0x829A is
  // stored as 9A 82 in little-endian and as 82 9A in big-endian.
  s[at] = static_cast<char>(le ? v & 0xFF : v >> 8);
  s[at + 1] = static_cast<char>(le ? v >> 8 : v & 0xFF);
}
void put32(std::string& s, size_t at, uint32_t v, bool le) {
  for (int i = 0; i < 4; ++i) {
    // For i = 0 the shift is 0 in little-endian and 24 in big-endian, so the value 8 becomes 08 00
    // 00 00 or 00 00 00 08.
    int shift = le ? 8 * i : 8 * (3 - i);
    s[at + i] = static_cast<char>((v >> shift) & 0xFF);
  }
}

// A directory entry reduced to what varies between the tests; write_dir fills in the same type and
// count for each.
struct Tag {
  uint16_t tag;
  uint32_t value;
};

// TIFF data: header, the first directory at 8 and, when given, an Exif directory right
// after it (its offset goes into a 0x8769 entry of the first directory), then `tail`.
std::string tiff(bool le, const std::vector<Tag>& first, const std::vector<Tag>& exif = {},
                 std::string_view tail = {}) {
  std::vector<Tag> dir0 = first;
  // A directory is a 2-byte count, 12 bytes per entry and a 4-byte offset of the next one. The
  // pointer entry is counted before it is added, because its value depends on this size: one tag
  // in each directory gives 2 + 24 + 4 = 30, so the Exif directory starts at 38.
  const size_t dir0_size = 2 + 12 * (dir0.size() + (exif.empty() ? 0 : 1)) + 4;
  const uint32_t exif_at = static_cast<uint32_t>(8 + dir0_size);
  if (!exif.empty()) dir0.push_back({0x8769, exif_at});
  // The zero fill also serves as the next-directory offset of both directories, which write_dir
  // leaves alone; zero ends the chain.
  std::string s(8 + dir0_size + (exif.empty() ? 0 : 2 + 12 * exif.size() + 4), '\0');
  s[0] = s[1] = le ? 'I' : 'M';
  put16(s, 2, 42, le);
  put32(s, 4, 8, le);
  auto write_dir = [&](size_t at, const std::vector<Tag>& tags) {
    put16(s, at, static_cast<uint16_t>(tags.size()), le);
    for (size_t i = 0; i < tags.size(); ++i) {
      put16(s, at + 2 + 12 * i, tags[i].tag, le);
      // Type 4 is a 32-bit integer and the count is 1, so the value fits in the entry itself and
      // needs no separate data area.
      put16(s, at + 4 + 12 * i, 4, le);
      put32(s, at + 6 + 12 * i, 1, le);
      put32(s, at + 10 + 12 * i, tags[i].value, le);
    }
  };
  write_dir(8, dir0);
  if (!exif.empty()) write_dir(exif_at, exif);
  s += tail;
  return s;
}

// A small JPEG: SOI, padding of `gap` bytes in a comment, the APP1 Exif segment, EOI.
std::string jpeg(std::string_view tiff_data, size_t gap = 0) {
  std::string s = "\xFF\xD8";
  // A segment length is 16 bits wide and counts its own two bytes, hence n + 2 and the cap of
  // 60000. A gap of 70000 becomes segments of 60000 and 10000 bytes, which puts the Exif segment
  // at offset 70010, past 65536.
  while (gap > 0) {
    size_t n = std::min<size_t>(gap, 60000);
    s += "\xFF\xFE";
    s += static_cast<char>((n + 2) >> 8);
    s += static_cast<char>((n + 2) & 0xFF);
    s += std::string(n, 'x');
    gap -= n;
  }
  if (!tiff_data.empty()) {
    // The length covers itself, the 6-byte Exif mark and the TIFF data: a directory with one entry
    // makes 26 bytes of TIFF, so len is 34. The data must stay within 65527 bytes to fit the
    // field.
    size_t len = 2 + 6 + tiff_data.size();
    s += "\xFF\xE1";
    s += static_cast<char>(len >> 8);
    s += static_cast<char>(len & 0xFF);
    // The explicit length keeps the two NUL bytes, at which a plain C string would end.
    s += std::string("Exif\0\0", 6);
    s += tiff_data;
  }
  s += "\xFF\xD9";
  return s;
}

TEST(CloudCameraTest, CameraDataTellsPhotosFromOtherJpegs) {
  TempDir dir;
  struct Case {
    std::string label;
    std::string bytes;
    bool camera;
  };
  std::string bad_order = tiff(true, {{0x829A, 1}});
  bad_order[0] = bad_order[1] = 'X';
  std::string far_dir = tiff(true, {{0x829A, 1}});
  // Points the first directory at offset 1000000 in data of 26 bytes, so the reader has to check
  // the offset before following it.
  put32(far_dir, 4, 1'000'000, true);
  const std::vector<Case> cases = {
      {"no exif", jpeg(""), false},
      {"bad byte order", jpeg(bad_order), false},
      {"too short", jpeg("II*\0"), false},
      {"exposure in first directory", jpeg(tiff(true, {{0x0100, 640}, {0x829A, 1}})), true},
      {"f-number big-endian", jpeg(tiff(false, {{0x829D, 1}})), true},
      {"iso in exif directory", jpeg(tiff(true, {{0x0100, 640}}, {{0x8827, 100}})), true},
      {"focal length in exif directory big-endian", jpeg(tiff(false, {}, {{0x920A, 4}})), true},
      {"exif directory without camera tags", jpeg(tiff(true, {{0x0100, 640}}, {{0x9000, 1}})), false},
      {"own software name", jpeg(tiff(true, {{0x0131, 0}}, {}, "Korvel Veko 1.0")), true},
      {"other software", jpeg(tiff(true, {{0x0131, 0}}, {}, "Editor 2")), false},
      {"own name without software tag", jpeg(tiff(true, {{0x0100, 1}}, {}, "Korvel Veko")), false},
      {"directory outside the data", jpeg(far_dir), false},
      {"exif beyond the first 64 KiB", jpeg(tiff(true, {{0x829A, 1}}), 70'000), false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A separate file name per case keeps an earlier answer in the shared cache from being taken
    // for this one, as some cases have the same size.
    fs::path p = dir / ("c" + std::to_string(n++) + ".jpg");
    testing::write_file(p, c.bytes);
    EXPECT_EQ(cloud_meta_cached(caches, p), c.camera);
  }
  EXPECT_FALSE(cloud_meta_cached(caches, dir / "missing.jpg"));
}

TEST(CloudCameraTest, AnUnchangedFileIsReadOnceAndAChangedOneAgain) {
  TempDir dir;
  fs::path p = dir / "photo.jpg";
  testing::write_file(p, jpeg(tiff(true, {{0x829A, 1}})));
  const uint64_t before = test_camera_reads(caches);
  EXPECT_TRUE(cloud_meta_cached(caches, p));
  EXPECT_TRUE(cloud_meta_cached(caches, p));
  EXPECT_EQ(test_camera_reads(caches), before + 1);

  // The file grows from 40 to 54 bytes, so the change shows even if both writes carry the same
  // file time.
  testing::write_file(p, jpeg(tiff(true, {{0x0100, 1}}), 10));  // another size
  EXPECT_FALSE(cloud_meta_cached(caches, p));
  EXPECT_EQ(test_camera_reads(caches), before + 2);
}

TEST(CloudCameraTest, TheCacheStaysWithinItsBound) {
  TempDir dir;
  test_camera_cache_bound(caches, 8);
  for (int i = 0; i < 30; ++i) {
    fs::path p = dir / ("f" + std::to_string(i) + ".jpg");
    testing::write_file(p, jpeg(""));
    EXPECT_FALSE(cloud_meta_cached(caches, p));
    // Checked after each insertion, so even a passing overshoot among the 30 files fails the test.
    EXPECT_LE(test_camera_cache_size(caches), 8u);
  }
  // The caches object outlives this test, so the bound of 8 is not left behind for later ones.
  test_camera_cache_bound(caches, 0);
}

TEST(CloudCameraTest, FileCategoryTakesLabelThenExtensionThenCameraData) {
  TempDir dir;
  testing::write_file(dir / "cam.jpg", jpeg(tiff(true, {{0x829A, 1}})));
  testing::write_file(dir / "plain.jpeg", jpeg(""));
  testing::write_file(dir / "Screenshot cam.jpg", jpeg(tiff(true, {{0x829A, 1}})));
  testing::write_file(dir / "phone.heic", "x");
  testing::write_file(dir / "film.jpg", jpeg(""));
  testing::write_file(dir / "odd.jpg", jpeg(tiff(true, {{0x829A, 1}})));
  ASSERT_OK(cloud_labels_save(caches, dir.path(), {{"film.jpg", {"video", ""}}, {"odd.jpg", {"bogus", "x"}}}));

  EXPECT_EQ(cloud_file_category(caches, dir.path(), "cam.jpg"), "photo");
  EXPECT_EQ(cloud_file_category(caches, dir.path(), "plain.jpeg"), "image");
  // Camera data does not win here: the screenshot mark has already made the file an image.
  EXPECT_EQ(cloud_file_category(caches, dir.path(), "Screenshot cam.jpg"), "image");
  EXPECT_EQ(cloud_file_category(caches, dir.path(), "phone.heic"), "photo");  // no camera test for HEIF
  EXPECT_EQ(cloud_file_category(caches, dir.path(), "film.jpg"), "video");
  EXPECT_EQ(cloud_file_category(caches, dir.path(), "odd.jpg"), "photo");  // an unknown label is ignored
  // The extension alone would say photo, but a file that cannot be read gives no camera data and
  // ends up as image.
  EXPECT_EQ(cloud_file_category(caches, dir.path(), "missing.jpg"), "image");
  EXPECT_EQ(cloud_file_category(caches, dir.path(), "song.mp3"), "audio");
}

// ---- names, time --------------------------------------------------------------------------

TEST(CloudFilePathTest, OnlyPlainNamesOfExistingFilesResolve) {
  TempDir dir;
  testing::write_file(dir / "photo.jpg", "x");
  testing::write_file(dir / ".labels.json", "{}");
  testing::write_file(dir / "x", "outside?");
  fs::create_directories(dir / "sub");
  testing::write_file(dir / "sub" / "inner.txt", "x");
  for (std::string name : {std::string(""), std::string("."), std::string(".."), std::string("sub"),
                           std::string("sub/inner.txt"), std::string("../x"), std::string("a\\b"),
                           std::string("photo.jpg\0z", 11), std::string("missing.jpg")}) {
    SCOPED_TRACE(name);
    // The name with the NUL would open the existing photo.jpg if passed on as a C string, and
    // sub/inner.txt exists too, so both must be refused for their characters. The name sub is
    // refused because it is a directory.
    EXPECT_EQ(cloud_file_path(dir.path(), name), std::nullopt);
  }
  EXPECT_EQ(cloud_file_path(dir.path(), "photo.jpg"), dir / "photo.jpg");
  EXPECT_EQ(cloud_file_path(dir.path(), ".labels.json"), dir / ".labels.json");
  // A colon is an ordinary character of a file name here.
  testing::write_file(dir / "12:30 c:notes.txt", "x");
  EXPECT_EQ(cloud_file_path(dir.path(), "12:30 c:notes.txt"), dir / "12:30 c:notes.txt");
}

TEST(CloudNowTest, TheNodesWallClockInMillisecondsAndZeroBefore1970) {
  auto clock = std::make_shared<ManualClock>(WallTime(std::chrono::milliseconds(1'700'000'000'123)));
  CloudCaches of_node;
  of_node.clock = clock;
  EXPECT_EQ(cloud_now_ms(of_node), 1'700'000'000'123u);
  clock->set_wall(WallTime(std::chrono::milliseconds(-5)));
  // A time before 1970 is negative and the result is unsigned, so it is clamped to 0 instead of
  // wrapping to a huge number.
  EXPECT_EQ(cloud_now_ms(of_node), 0u);
  // The process's clock is not the one read.
  set_default_clock(std::make_shared<ManualClock>(WallTime(std::chrono::milliseconds(1'800'000'000'000))));
  EXPECT_EQ(cloud_now_ms(of_node), 0u);
  // The default clock belongs to the whole process, so the replacement is removed before other
  // tests run.
  set_default_clock(nullptr);
}

}  // namespace
}  // namespace korvel
