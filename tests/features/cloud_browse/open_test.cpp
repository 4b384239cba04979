// Opening Cloud files: this device's own files as they are, other copies in private folders
// of the open cache, with their types.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/link/device_names.h"
#include "core/link/node.h"
#include "core/vault.h"
#include "core/vault_content.h"
#include "core/vault_files.h"
#include "features/cloud/cloud_internal.h"
#include "features/cloud_browse/cloud_browse.h"
#include "tests/support/link_harness.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TestDevice;

// Puts the error texts on lines of their own, for the message of a failed assertion.
std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) out += t + "\n";
  return out;
}

// Uses lstat, so a symbolic link is judged by itself and not by its target. The mask keeps the
// setuid, setgid and sticky bits along with the permissions, so a stray one fails the comparison.
// A path that cannot be read gives 0, which matches neither 0600 nor 0700.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The tests drive an open task to its end on one laptop and then read its event log: open_path on
// success, error otherwise. The encrypted Cloud is opened in SetUp because the imports need it
// open.
class CloudOpenFileTest : public testing::LinkHarness {
 protected:
  void SetUp() override {
    LinkHarness::SetUp();
    laptop_ = &device("Ноутбук");
    ASSERT_TRUE(cloud_ensure_open(*laptop_->node));
  }
  // Every source file gets a new number and no extension, so the entry's name and type can come
  // only from the FileMeta. An empty mime stands for no stored type.
  Entry import(const std::string& name, const std::string& content, const std::string& mime) {
    const fs::path src = tmp_.path() / ("src-" + std::to_string(++n_));
    testing::write_file(src, content);
    auto e = vault_file_import(laptop_->node->vault, src, FileMeta{.name = name, .mime = mime});
    EXPECT_TRUE(e.has_value());
    return e ? *e : Entry{};
  }
  // The entry's content counts as moved to `done`, kept there under `remote`.
  void mark_moved(const std::string& id, json done, json remote) {
    auto& vault = *laptop_->node->vault;
    // Only the index is changed; the content imported earlier is not touched here. An open that
    // overlooked the "content" flag could thus still find local data, which the tests would notice
    // by the text they read.
    ASSERT_OK(vault.with_open([&](OpenVault& st) -> Status {
      for (auto& f : st.index.files) {
        if (f.is_object() && f.value("id", "") == id) {
          f["content"] = false;
          f["done"] = done;
          f["remote"] = remote;
        }
      }
      return vault_save_index(vault, st);
    }));
  }
  // Gives null when nothing was opened, which the is_object() assertions catch. Otherwise it is
  // the latest event, since several opens may share one log.
  json last_open() {
    auto opened = laptop_->events->of("open_path");
    return opened.empty() ? json() : opened.back();
  }
  std::vector<std::string> errors() {
    std::vector<std::string> out;
    for (const auto& e : laptop_->events->of("error")) out.push_back(e.value("text", ""));
    return out;
  }
  void expect_private(const fs::path& file) {
    const fs::path root = open_cache_dir(*laptop_->node);
    EXPECT_EQ(mode_of(file), 0600u) << file;
    // Checks each folder from the file's own up to and including the cache root. The length
    // condition ends the walk for a file outside the root: there p never equals root, and the
    // parent of "/" is "/" again, so the loop would not stop.
    for (fs::path p = file.parent_path(); p.string().size() >= root.string().size(); p = p.parent_path()) {
      EXPECT_EQ(mode_of(p), 0700u) << p;
      if (p == root) break;
    }
  }

  testing::TempDir tmp_;
  int n_ = 0;
  TestDevice* laptop_ = nullptr;
};

TEST_F(CloudOpenFileTest, AVaultFileOpensThroughItsIdFolderWithItsStoredType) {
  const std::string content(300'000, 'v');
  Entry e = import("report.bin", content, "application/pdf");
  drive(cloud_find_and_open(laptop_->node, e.id));
  json ev = last_open();
  ASSERT_TRUE(ev.is_object()) << joined(errors());
  // The entry's id is a folder of its own in the cache, so entries with equal names do not meet
  // there.
  const fs::path want = open_cache_dir(*laptop_->node) / e.id / "report.bin";
  EXPECT_EQ(ev["path"], want.string());
  // The stored type wins over the name, which ends in .bin here.
  EXPECT_EQ(ev["mime"], "application/pdf");
  EXPECT_EQ(testing::read_file(want), content);
  expect_private(want);

  // Without a stored type the name gives it.
  Entry notes = import("notes.TXT", "hello", "");
  drive(cloud_find_and_open(laptop_->node, notes.id));
  // The extension is matched in upper case too.
  EXPECT_EQ(last_open()["mime"], "text/plain");
  Entry odd = import("blob.zzz", "x", "");
  drive(cloud_find_and_open(laptop_->node, odd.id));
  EXPECT_EQ(last_open()["mime"], "application/octet-stream");
  // The one table of the system: what it does not know is octet-stream.
  for (const auto& [name, type] : {std::pair{"talk.opus", "audio/ogg"}, std::pair{"clip.3gp", "video/3gpp"},
                                   std::pair{"photo.heic", "application/octet-stream"},
                                   std::pair{"page.html", "application/octet-stream"}}) {
    Entry typed = import(name, "x", "");
    drive(cloud_find_and_open(laptop_->node, typed.id));
    EXPECT_EQ(last_open()["mime"], type) << name;
  }
}

TEST_F(CloudOpenFileTest, MissingOrMovedEntriesSayWhy) {
  Entry e = import("a.pdf", "a", "");
  Entry moved = import("b.pdf", "b", "");
  // No content here and no device listed as holding it, so there is nowhere left to look.
  mark_moved(moved.id, json::array(), json::object());
  drive(cloud_find_and_open(laptop_->node, std::string(32, '0')));
  drive(cloud_find_and_open(laptop_->node, "../../etc"));
  drive(cloud_find_and_open(laptop_->node, moved.id));
  cloud_close(*laptop_->node);
  drive(cloud_find_and_open(laptop_->node, e.id));
  // One text per open, in the order of the calls. An unknown id, a path in place of an id and an
  // entry of a closed Cloud share the same text; only the moved entry has its own.
  EXPECT_EQ(errors(), (std::vector<std::string>{"Файла нет в Облаке", "Файла нет в Облаке",
                                                "Файл не найден ни здесь, ни на узлах Облака", "Файла нет в Облаке"}));
  EXPECT_TRUE(laptop_->events->of("open_path").empty());
}

TEST_F(CloudOpenFileTest, MovedContentIsFetchedUnderItsNameOnTheStorageDevice) {
  TestDevice& nas = device("NAS");
  testing::pair_in_memory(*laptop_, nas, true);
  fs::create_directories(nas.node->cloud_dir);
  testing::write_file(nas.node->cloud_dir / "kept as (1).pdf", "on the nas");
  // A decoy with the entry's own name. A fetch that asked for "plan.pdf" instead of the name under
  // "remote" would read "wrong file".
  testing::write_file(nas.node->cloud_dir / "plan.pdf", "wrong file");
  const std::string nas_id = own_id(*nas.node);
  Entry e = import("plan.pdf", "here", "");
  // "done" says which device holds the content, and "remote" maps that device's id to the file
  // name used there.
  mark_moved(e.id, json::array({nas_id}), json{{nas_id, "kept as (1).pdf"}});

  drive(cloud_find_and_open(laptop_->node, e.id));
  json ev = last_open();
  ASSERT_TRUE(ev.is_object()) << joined(errors());
  const fs::path got = ev["path"].get<std::string>();
  EXPECT_TRUE(inside_open_cache(*laptop_->node, got)) << got;
  EXPECT_EQ(testing::read_file(got), "on the nas");
  EXPECT_EQ(ev["mime"], "application/pdf");
  expect_private(got);

  // The storage device lost the file: the fetch's reason, no open_path.
  laptop_->events->clear();
  // The copy fetched a moment ago is not removed by the test, yet the open has to fail: an earlier
  // copy does not stand in for the file on the storage device.
  fs::remove(nas.node->cloud_dir / "kept as (1).pdf");
  drive(cloud_find_and_open(laptop_->node, e.id));
  EXPECT_TRUE(laptop_->events->of("open_path").empty());
  ASSERT_EQ(errors().size(), 1u);
  EXPECT_TRUE(errors()[0].starts_with("Файл не открыт: ")) << errors()[0];
}

// On this device the fetch gives the Cloud folder's file itself, or else a file of the
// encrypted Cloud decrypted into the open folder under its id.
TEST_F(CloudOpenFileTest, AFileOfThisDevicesCloudFolderOpensAsItself) {
  fs::create_directories(laptop_->node->cloud_dir);
  testing::write_file(laptop_->node->cloud_dir / "song.mp3", "music");
  drive(cloud_open_file(laptop_->node, own_id(*laptop_->node), "song.mp3"));
  json ev = last_open();
  ASSERT_TRUE(ev.is_object()) << joined(errors());
  EXPECT_EQ(ev["path"], (laptop_->node->cloud_dir / "song.mp3").string());
  EXPECT_EQ(ev["mime"], "audio/mpeg");
  // A file opened in place needs no copy, so the open folder has not even been created. This has
  // to be checked before the next open, which does create it.
  EXPECT_FALSE(fs::exists(open_cache_dir(*laptop_->node)));

  laptop_->events->clear();
  Entry kept = import("letter.txt", "dear", "");
  // The Cloud folder holds no file of this name, so the lookup goes on to the encrypted Cloud and
  // gives a decrypted copy.
  drive(cloud_open_file(laptop_->node, own_id(*laptop_->node), "letter.txt"));
  ev = last_open();
  ASSERT_TRUE(ev.is_object()) << joined(errors());
  EXPECT_EQ(ev["path"], (open_cache_dir(*laptop_->node) / kept.id / "letter.txt").string());
  EXPECT_EQ(testing::read_file(ev["path"].get<std::string>()), "dear");
  EXPECT_EQ(ev["mime"], "text/plain");

  laptop_->events->clear();
  // A path leading out of the Cloud folder is answered like a missing file.
  drive(cloud_open_file(laptop_->node, own_id(*laptop_->node), "../link.key"));
  EXPECT_TRUE(laptop_->events->of("open_path").empty());
  EXPECT_EQ(errors(), (std::vector<std::string>{"Файл не открыт: файла нет"}));
}

TEST(CloudOpenCacheTest, InsideMeansStrictlyBelowTheOpenFolder) {
  testing::TempDir dir;
  struct Case {
    std::string path;
    bool inside;
  };
  const fs::path root = dir.path() / "cache" / "open";
  // The dots are resolved before comparing: "open/../a.pdf" is "cache/a.pdf", and
  // "open/x/../../open2/a" is "cache/open2/a", both outside. Whole path components count, so
  // "openx" is outside although its text begins with "open". The test creates none of these files,
  // so the answer cannot depend on their existence.
  const Case cases[] = {
      {(root / "x" / "a.pdf").string(), true},
      {(root / "a.pdf").string(), true},
      {root.string(), false},
      {(root / ".." / "a.pdf").string(), false},
      {(root / "x" / ".." / ".." / "open2" / "a").string(), false},
      {(dir.path() / "cache" / "openx" / "a").string(), false},
      {"/etc/passwd", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(inside_open_cache_of(dir.path(), c.path), c.inside) << c.path;
  }
}

}  // namespace
}  // namespace korvel
