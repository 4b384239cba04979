/*
 * Checks which files an import picks, both when it walks folders and when it is handed paths.
 * HomeFixture builds a home folder where most entries break one rule each, so an unexpected name
 * in a result points at the rule that changed. The tests then compare names and counts from the
 * folder walk, the list of home folders and the list of given files. Exclusion roots built from
 * the fixture's Cloud and data folders go into each of these calls.
 */
#include "features/cloud/import_select.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/features/cloud/old_file.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

using testing::old_file;

// Paths relative to `base`, as a set, so a comparison does not depend on the order in which a
// folder is read.
std::set<std::string> names_of(const std::vector<ImportFile>& files, const fs::path& base) {
  std::set<std::string> out;
  for (const ImportFile& f : files) out.insert(fs::relative(f.path, base).string());
  return out;
}

// Sets a variable for one scope; a null value unsets it instead. Afterwards the variable is left
// unset, whatever it held before.
struct ScopedEnv {
  std::string name;
  ScopedEnv(std::string n, const char* value) : name(std::move(n)) {
    if (value) {
      ::setenv(name.c_str(), value, 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  ~ScopedEnv() { ::unsetenv(name.c_str()); }
};

// A home folder with every kind of entry the selection must leave out beside the ones it
// takes.
struct HomeFixture {
  TempDir dir;
  fs::path home = dir / "home";
  fs::path cloud = home / "Cloud";
  fs::path data = home / ".korvel";
  HomeFixture() {
    old_file(home / "top.jpg");
    old_file(home / "package.json", "{}");  // the home folder's own files skip the project test
    old_file(home / "Pictures" / "IMG_0001.JPG");
    old_file(home / "Pictures" / "scan.PDF");
    old_file(home / "Pictures" / "notes.txt");
    old_file(home / "Pictures" / "setup.exe");
    old_file(home / "Pictures" / "README");
    old_file(home / "Pictures" / ".hidden.jpg");
    old_file(home / "Pictures" / "empty.jpg", "");
    // Written without dating it back, so its age is what keeps it out.
    write_file(home / "Pictures" / "fresh.jpg", "just now");
    ::mkfifo((home / "Pictures" / "pipe.mp3").c_str(), 0600);
    // Points at the folder it lies in; a walk that followed it would meet the same files again.
    fs::create_directory_symlink(home / "Pictures", home / "Pictures" / "loop");
    fs::create_symlink(home / "top.jpg", home / "Pictures" / "link.jpg");
    old_file(home / "Pictures" / "Trip.PhotosLibrary" / "a.jpg");
    old_file(home / "Pictures" / ".cache" / "b.jpg");
    // Differs from the next folder only in case: this one is read, the lower-case one is skipped.
    // The pair needs a file system that tells case apart.
    old_file(home / "Pictures" / "Node_Modules" / "kept.png");
    old_file(home / "Pictures" / "node_modules" / "gone.png");
    // Marks `code` as a project, which keeps shot.png out although its kind is accepted.
    old_file(home / "code" / "package.json", "{}");
    old_file(home / "code" / "shot.png");
    old_file(home / "repo" / "sub" / "x.png");
    fs::create_directories(home / "repo" / ".git");
    old_file(cloud / "already.jpg");
    old_file(data / "korvel.db.jpg");
    fs::path deep = home / "Documents";
    // One PDF per level, d1 to d25, so the number of files found equals the number of levels read.
    for (int i = 1; i <= 25; ++i) {
      deep /= "d" + std::to_string(i);
      old_file(deep / ("at" + std::to_string(i) + ".pdf"));
    }
  }
  std::vector<fs::path> roots() const { return scan_exclusion_roots(cloud, data); }
};

TEST(ImportSelectTest, CollectsExactlyTheExpectedFiles) {
  HomeFixture f;
  std::vector<ImportFile> files;
  media_file_kinds(f.home / "Pictures", true, f.roots(), 0, files);
  EXPECT_EQ(names_of(files, f.home / "Pictures"),
            (std::set<std::string>{"IMG_0001.JPG", "scan.PDF", "Node_Modules/kept.png"}));
  files.clear();
  media_file_kinds(f.home / "Documents", true, f.roots(), 0, files);
  EXPECT_EQ(files.size(), 24u) << "24 levels below are read, the 25th is not";
  files.clear();
  // The walk appends to `files`, so one check at the end covers the three folders.
  media_file_kinds(f.home / "repo", true, f.roots(), 0, files);
  media_file_kinds(f.home / "code", true, f.roots(), 0, files);
  media_file_kinds(f.cloud, true, f.roots(), 0, files);
  EXPECT_TRUE(files.empty());
}

TEST(ImportSelectTest, ListsHomeFoldersInOrder) {
  HomeFixture f;
  ScopedEnv home("HOME", f.home.c_str());
  const std::vector<ScanDir> dirs = scan_list_folders(f.roots());
  std::vector<std::string> names;
  // Each row becomes name, "+" if preselected, then the file count, as in "Pictures+:3".
  for (const ScanDir& d : dirs) names.push_back(d.name + (d.on ? "+" : "") + ":" + std::to_string(d.count));
  EXPECT_EQ(names, (std::vector<std::string>{"Файлы прямо в домашней папке:1", "Documents+:24", "Pictures+:3"}));
  // Three files of 4 bytes each.
  EXPECT_EQ(dirs[2].bytes, 12u);
  {
    ScopedEnv empty("HOME", "");
    // Names the same full home folder, yet no rows come back: this variable does not replace HOME.
    ScopedEnv other("USERPROFILE", f.home.c_str());
    EXPECT_TRUE(scan_list_folders(f.roots()).empty());
  }
}

TEST(ImportSelectTest, GivenFilesRefuseTheDataDirectory) {
  HomeFixture f;
  // Has content and an old date, so neither size nor age can explain why it is refused.
  old_file(f.data / "link.key", "secret");
  fs::create_symlink(f.data / "link.key", f.home / "innocent.jpg");
  const std::vector<ImportFile> files = scan_given_files(
      {f.home / "top.jpg", f.data / "link.key", f.home / "innocent.jpg", f.home / "Pictures" / "empty.jpg",
       f.home / "Pictures", f.home / "Pictures" / "pipe.mp3", f.home / "Pictures" / "notes.txt", f.cloud / "already.jpg"},
      f.roots());
  // notes.txt is taken here though the folder walk leaves it out: the kind is not tested for files
  // given by name. The link into the data directory, the folder, the pipe, the empty file and the
  // file already in the Cloud are refused.
  EXPECT_EQ(names_of(files, f.home), (std::set<std::string>{"top.jpg", "Pictures/notes.txt"}));
}

}  // namespace
}  // namespace korvel
