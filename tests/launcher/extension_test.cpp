/*
 * Checks how a browser extension folder is found, versioned, read and packed, using small folders
 * built on disk. Each test works in its own temporary directory, so none depends on what another
 * left behind. The shared helper writes the same seven files every time and pins their times,
 * which lets the tests expect exact version strings and file lists.
 */
#include "host/launcher/extension.h"

#include <sys/stat.h>
#include <utime.h>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

void set_mtime(const fs::path& p, time_t t) {
  utimbuf times{t, t};
  ::utime(p.c_str(), &times);
}

// An extension folder whose files all carry the time `t`.
void make_ext(const fs::path& dir, const std::string& manifest, time_t t) {
  fs::create_directories(dir / "icons");
  fs::create_directories(dir / "lib");
  fs::create_directories(dir / "docs");
  testing::write_file(dir / "manifest.json", manifest);
  testing::write_file(dir / "B.txt", "b");
  testing::write_file(dir / "a.txt", "a");
  testing::write_file(dir / "icons/app.png", "png");
  testing::write_file(dir / "lib/x.js", "x");
  testing::write_file(dir / "popup.html", "<p>");
  testing::write_file(dir / "docs/manifest.json", "{ \"nested\": true }");
  // Runs after all the writes, because writing a file or adding one to a folder renews its time.
  // The walk leaves out `dir` itself, which keeps the current time.
  for (const auto& e : fs::recursive_directory_iterator(dir)) set_mtime(e.path(), t);
}

TEST(Extension, VersionFromManifestAndNewestMinute) {
  TempDir tmp;
  make_ext(tmp / "ext", R"({"version":"1.0.9","name":"n"})", 1765368030);  // 2025-12-10 12:00:30 UTC
  // The last part is whole minutes since the epoch: 1765368030 / 60 = 29422800.5, cut to 29422800.
  EXPECT_EQ(*read_ext_version(tmp / "ext"), "1.0.9.29422800");
  make_ext(tmp / "bare", R"({"name":"n"})", 0);
  // A manifest without a version counts as 0.1.0, while one that doesn't parse, or a missing
  // folder, gives an error.
  EXPECT_EQ(*read_ext_version(tmp / "bare"), "0.1.0.0");
  make_ext(tmp / "bad", "{nope", 0);
  EXPECT_FALSE(read_ext_version(tmp / "bad"));
  EXPECT_FALSE(read_ext_version(tmp / "missing"));
}

TEST(Extension, FilesInByteOrderDepthFirstWithOnlyTheTopManifestReplaced) {
  TempDir tmp;
  make_ext(tmp / "ext", R"({"name":"n","b":[1,{"z":1,"a":2}]})", 100);
  auto files = load_extension_files(tmp / "ext", "0.1.0.1");
  ASSERT_OK(files);
  std::vector<std::string> names;
  for (const auto& [rel, bytes] : *files) names.push_back(rel);
  // Uppercase sorts first: 'B' is 0x42 and 'a' is 0x61. The indexes 2 and 5 below rely on this
  // order.
  EXPECT_EQ(names, (std::vector<std::string>{"B.txt", "a.txt", "docs/manifest.json", "icons/app.png", "lib/x.js",
                                             "manifest.json", "popup.html"}));
  EXPECT_EQ((*files)[2].second, "{ \"nested\": true }");
  // The manifest is written anew with sorted keys at every depth, a two-space indent and the
  // version passed in, though the source had none.
  EXPECT_EQ((*files)[5].second,
            "{\n  \"b\": [\n    1,\n    {\n      \"a\": 2,\n      \"z\": 1\n    }\n  ],\n  \"name\": \"n\",\n"
            "  \"version\": \"0.1.0.1\"\n}");
}

TEST(Extension, PackIsByteIdenticalAndOldPackagesGoButOthersStay) {
  TempDir tmp;
  make_ext(tmp / "ext", R"({"version":"2.0"})", 600);
  const fs::path data = tmp / "data";
  ASSERT_OK(pack_extension(tmp / "ext", data / "one.xpi", "2.0.10"));
  ASSERT_OK(pack_extension(tmp / "ext", data / "two.xpi", "2.0.10"));
  EXPECT_EQ(testing::read_file(data / "one.xpi"), testing::read_file(data / "two.xpi"));
  auto entries = read_zip_directory(testing::read_file(data / "one.xpi"));
  ASSERT_OK(entries);
  // Seven files, so the folders get no entries of their own.
  EXPECT_EQ(entries->size(), 7u);
  // Byte 4 follows the four-byte ZIP signature and begins the version needed to extract; 20 means
  // 2.0.
  EXPECT_EQ(testing::read_file(data / "one.xpi")[4], 20);

  // The first three must go. The last two show that neither the .xpi ending nor the korvel-ext-
  // prefix is enough alone.
  for (const char* n : {"korvel-ext-1.0.9.100.xpi", "messenger-old.xpi", "mirta-0.3.xpi", "notes.xpi", "korvel-ext-x.txt"}) {
    testing::write_file(data / n, "");
  }
  ASSERT_OK(remove_old_packages(data));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(data)) left.push_back(e.path().filename());
  // Directory iteration has no set order.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"korvel-ext-x.txt", "notes.xpi", "one.xpi", "two.xpi"}));
}

TEST(Extension, FolderChoice) {
  TempDir tmp;
  ClientConfig cfg;
  EXPECT_EQ(ext_dir_candidates(cfg, tmp.path()), fs::path(KORVEL_SOURCE_DIR) / "browser-ext");
  fs::create_directories(tmp / "browser-ext");
  testing::write_file(tmp / "browser-ext/manifest.json", "{}");
  EXPECT_EQ(ext_dir_candidates(cfg, tmp.path()), tmp / "browser-ext");
  // The configured folder wins even while browser-ext with its manifest still exists.
  cfg.ext_dir = "/somewhere";
  EXPECT_EQ(ext_dir_candidates(cfg, tmp.path()), fs::path("/somewhere"));
}

}  // namespace
}  // namespace korvel
