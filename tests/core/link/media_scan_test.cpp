/*
 * Runs the media scan over small folder trees built on disk and compares the names it finds. The
 * fixture creates files with a chosen age and turns scan results into sets of paths relative to
 * the scanned folder, so most tests do not depend on listing order. Together the tests fix which
 * folders stop a scan, which files count, how deep it goes and how skip entries match.
 */
#include "core/link/media_scan.h"

#include <sys/time.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_util.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

// A folder tree for the scan: files dated back well before the scan unless said otherwise.
class MediaScanTest : public ::testing::Test {
 protected:
  // The modification time is set to now minus age_s, so a negative age dates the file in the
  // future: -60 means one minute ahead. The default of an hour keeps ordinary files clear of the
  // check that passes over freshly changed ones.
  fs::path file(const fs::path& rel, const std::string& content = "data", int age_s = 3600) {
    const fs::path p = dir_.path() / rel;
    fs::create_directories(p.parent_path());
    testing::write_file(p, content);
    timeval now{};
    ::gettimeofday(&now, nullptr);
    const timeval times[2] = {{now.tv_sec - age_s, 0}, {now.tv_sec - age_s, 0}};
    EXPECT_EQ(::utimes(p.c_str(), times), 0);
    return p;
  }
  std::set<std::string> scan(const fs::path& rel, bool recursive, std::vector<fs::path> skip = {}) {
    std::vector<ScanFile> out;
    media_file_kinds(dir_.path() / rel, recursive, skip, 0, out);
    std::set<std::string> names;
    for (const ScanFile& f : out) {
      names.insert(fs::relative(f.path, dir_.path() / rel).string());
      EXPECT_EQ(f.size, fs::file_size(f.path));
    }
    return names;
  }

  testing::TempDir dir_;
};

// A folder holding package.json yields nothing to a recursive scan, even as its root, yet a flat
// scan still lists its own shot.png. In the second tree only __pycache__ is left out, and its
// sibling b.png is found.
TEST_F(MediaScanTest, ProjectFoldersOnlyStopARecursiveScan) {
  file("proj/package.json", "{}");
  file("proj/shot.png");
  file("proj/sub/deep.png");
  EXPECT_TRUE(scan("proj", true).empty());
  EXPECT_EQ(scan("proj", false), (std::set<std::string>{"shot.png"}));
  file("tree/__pycache__/a.png");
  file("tree/b.png");
  EXPECT_EQ(scan("tree", true), (std::set<std::string>{"b.png"}));
}

TEST_F(MediaScanTest, PackageFoldersAreNeverEnteredAlsoAsTheRoot) {
  file("Trip.PhotosLibrary/a.jpg");
  file("Tool.APP/b.jpg");
  EXPECT_TRUE(scan("Trip.PhotosLibrary", false).empty());
  EXPECT_TRUE(scan("Trip.PhotosLibrary", true).empty());
  EXPECT_TRUE(scan("Tool.APP", false).empty());
  // The extension is compared whole and without regard to case: .APP is a package, .APPx is an
  // ordinary folder.
  file("Tool.APPx/c.jpg");
  EXPECT_EQ(scan("Tool.APPx", false), (std::set<std::string>{"c.jpg"}));
}

TEST_F(MediaScanTest, FilesByExtensionSizeAndAge) {
  file("m/IMG.JPG");
  file("m/clip.Mp4");
  file("m/book.fb2");
  file("m/part.jpg.crdownload");
  file("m/empty.jpg", "");
  file("m/noext");
  file("m/.hidden.jpg");
  // These two ages bracket the settling time: a file changed 3 seconds ago is left out, one
  // changed 11 seconds ago is taken.
  file("m/recent.jpg", "x", 3);
  file("m/settled.jpg", "x", 11);
  file("m/future.jpg", "x", -60);  // a clock set wrong elsewhere: not "being written now"
  fs::create_symlink(dir_.path() / "m/IMG.JPG", dir_.path() / "m/link.jpg");
  file("m/.cache/in_hidden.jpg");
  // This link points back at its own parent, so following directory links would list the same
  // files again under loop/.
  fs::create_directory_symlink(dir_.path() / "m", dir_.path() / "m/loop");
  EXPECT_EQ(scan("m", true), (std::set<std::string>{"IMG.JPG", "clip.Mp4", "book.fb2", "settled.jpg", "future.jpg"}));
}

TEST_F(MediaScanTest, SkipListAndDepth) {
  fs::path deep = "d";
  // Builds a chain d/l1/l2/… with one file per level, so atN.pdf lies N folders below d. Of the 25
  // files 24 are found, which puts the depth limit between at24 and at25.
  for (int i = 1; i <= 25; ++i) {
    deep /= "l" + std::to_string(i);
    file(deep / ("at" + std::to_string(i) + ".pdf"));
  }
  const std::set<std::string> found = scan("d", true);
  EXPECT_EQ(found.size(), 24u);
  EXPECT_TRUE(std::any_of(found.begin(), found.end(), [](const std::string& n) { return n.ends_with("at24.pdf"); }));
  // Skipping l2 drops everything beneath it as well, leaving only the file in l1.
  EXPECT_EQ(scan("d", true, {dir_.path() / "d" / "l1" / "l2"}), (std::set<std::string>{"l1/at1.pdf"}));
  // A trailing slash does not stop a skip entry from matching, and the entry applies to the
  // scanned root too.
  EXPECT_TRUE(scan("d", true, {dir_.path() / "d/"}).empty());
  // A skip entry is a path prefix by components, not by characters.
  EXPECT_EQ(scan("d", true, {dir_.path() / "d" / "l"}).size(), 24u);

  file("r1/a.png");
  file("r2/sub/b.png");
  file("r2/c.png");
  // Each root carries its own recursive flag: r2 is scanned flat, so sub/b.png is missing, and
  // results follow the order of the roots.
  const std::vector<ScanFile> both =
      scan_roots_task({{dir_.path() / "r1", true}, {dir_.path() / "r2", false}}, {});
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].path, dir_.path() / "r1/a.png");
  EXPECT_EQ(both[1].path, dir_.path() / "r2/c.png");
  // The single-folder task does descend, so it finds both c.png and sub/b.png.
  EXPECT_EQ(scan_folder_task(dir_.path() / "r2", {}).size(), 2u);
}

}  // namespace
}  // namespace korvel
