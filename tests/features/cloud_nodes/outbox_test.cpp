/*
 * Exercises the queue of files waiting for Cloud storage from its text form up to its disk state.
 * Plain tests feed text to the map parser and writer, then check how free names are picked, how
 * names are cleaned and how files are copied under a free name. Fixture tests run against a node's
 * real folders: they put files in the outbox folder and entries in the node's map, the two sources
 * the counts join. The last test follows the map through save, reread and load, including a file
 * that cannot be read as a map.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/blake3.h"
#include "base/fs.h"
#include "core/link/node.h"
#include "features/cloud_nodes/cloud_nodes.h"
#include "features/cloud_nodes/cloud_nodes_internal.h"
#include "tests/support/link_harness.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TestDevice;
using testing::pair_in_memory;

// Missing members take defaults: no "only" becomes nullopt, no "copies" becomes 0, no "done"
// becomes an empty list. Unknown members such as "other" are skipped rather than refused.
TEST(OutboxRecordTest, ReadsMissingMembersAndWritesFieldsInOrder) {
  auto map = outbox_from_text(R"({"a.jpg": {"copies": 2}, "b": {"only": "x", "done": ["y"], "other": 1}})");
  ASSERT_OK(map);
  EXPECT_EQ(map->at("a.jpg"), (Queued{std::nullopt, 2, {}}));
  EXPECT_EQ(map->at("b"), (Queued{"x", 0, {"y"}}));
  EXPECT_EQ(outbox_to_text({}), "{}");
  const std::string text = outbox_to_text({{"p", Queued{std::nullopt, 1, {}}}});
  EXPECT_LT(text.find("\"only\": null"), text.find("\"copies\": 1"));
  EXPECT_LT(text.find("\"copies\""), text.find("\"done\": []"));
  // One bad entry rejects the whole text. The repeated key needs a check of its own, since a plain
  // nlohmann parse would keep just one of the two.
  for (const char* bad : {R"({"a": 3})", R"({"a": {"copies": -1}})", R"({"a": {"done": [1]}})", "[", R"({"a":{},"a":{}})"}) {
    EXPECT_FALSE(outbox_from_text(bad).has_value()) << bad;
  }
}

TEST(CloudNamesTest, FreeNamesAndDuplicates) {
  testing::TempDir dir;
  const fs::path d = dir.path();
  EXPECT_EQ(unique_path_in_dir(d, "photo.jpg").filename(), "photo.jpg");
  testing::write_file(d / "photo.jpg", "one");
  testing::write_file(d / "photo (1).jpg", "two");
  EXPECT_EQ(unique_path_in_dir(d, "photo.jpg").filename(), "photo (2).jpg");
  testing::write_file(d / "archive.tar.gz", "");
  // The number goes before the last extension only, and a leading dot starts a name rather than an
  // extension, so ".profile" gets its number at the end.
  EXPECT_EQ(unique_path_in_dir(d, "archive.tar.gz").filename(), "archive.tar (1).gz");
  testing::write_file(d / ".profile", "");
  EXPECT_EQ(unique_path_in_dir(d, ".profile").filename(), ".profile (1)");

  // Names are bounded in bytes, the extension kept.
  std::string longname;
  // Each letter takes two bytes in UTF-8, 400 in all, so a limit counted in characters would let
  // too much through, and a cut at an odd byte would split a letter.
  for (int i = 0; i < 200; ++i) longname += "я";
  const std::string cut = cloud_clean_name(longname + ".jpg");
  EXPECT_LE(cut.size(), kNameMaxBytes);
  EXPECT_TRUE(cut.ends_with("я.jpg"));
  EXPECT_EQ(cloud_clean_name("../x"), ".._x");
  EXPECT_EQ(cloud_clean_name("a\\b"), "a_b");
  EXPECT_EQ(cloud_clean_name(""), "file");
}

// The copy made before a file is queued or placed is a copy of its own: whole, also of a
// file whose size the kernel does not know (/proc), and untouched by later changes to
// the source.
TEST(CloudNamesTest, CopyToAFreeNameIsWholeAndIndependent) {
  testing::TempDir dir;
  const fs::path src = dir / "src.bin";
  std::string bytes;
  // The three bytes past 5 MiB show whether a short last block is lost.
  for (size_t i = 0; i < (5u << 20) + 3; ++i) bytes += static_cast<char>((i * 2654435761u) >> 24);
  testing::write_file(src, bytes);
  fs::create_directories(dir / "out");
  testing::write_file(dir / "out" / "photo.bin", "taken");
  auto copied = copy_to_free_name(src, dir / "out", "photo.bin");
  ASSERT_OK(copied);
  EXPECT_EQ(copied->filename(), "photo (1).bin");
  testing::write_file(src, "changed");
  EXPECT_TRUE(testing::read_file(*copied) == bytes);

  // Files in /proc report size 0, so a copy that trusted the size would come out empty. The text
  // can differ between reads, hence the search for one field instead of a full comparison.
  auto status = copy_to_free_name("/proc/self/status", dir / "out", "status");
  ASSERT_OK(status);
  EXPECT_NE(testing::read_file(*status).find("Name:"), std::string::npos);
  size_t left = 0;
  for (const auto& e : fs::directory_iterator(dir / "out")) left += e.path().filename().string().ends_with(".part");
  EXPECT_EQ(left, 0u);
}

// A copy past the points where its disk writes are started is whole, both the copy inside
// the kernel (a source on the same file system) and the copy through a buffer (a source in
// memory, /dev/shm, where the kernel will not copy across).
TEST(CloudNamesTest, CopyPastTheDiskWriteStartsIsWhole) {
  testing::TempDir dir;
  std::string bytes(2 * DiskWriteStarter::kEvery + 4099, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 40503u) >> 11);
  std::vector<fs::path> sources{dir / "src.bin"};
  // This source lies outside the temporary folder, so it borrows that folder's name to keep
  // parallel runs apart.
  if (fs::is_directory("/dev/shm")) sources.push_back("/dev/shm/" + dir.path().filename().string() + "-src.bin");
  for (const fs::path& src : sources) {
    SCOPED_TRACE(src.string());
    testing::write_file(src, bytes);
    auto copied = copy_to_free_name(src, dir / "out", "big.bin");
    // Removed before the assertion, which would leave the test on failure and the file in
    // /dev/shm.
    fs::remove(src);
    ASSERT_OK(copied);
    EXPECT_TRUE(testing::read_file(*copied) == bytes);
    fs::remove(*copied);
  }
}

class OutboxTest : public testing::LinkHarness {};

// Three files count, 5 + 3 + 1 = 9 bytes; the subfolder, dot name, ".part" file and symlink do
// not. c.bin counts without a map entry. Only a.jpg, wanting 3 copies with 2 done, appears under
// "copies"; b.txt wants just one.
TEST_F(OutboxTest, ListsOnlyQueuedFilesAndCountsThem) {
  TestDevice& a = device("A");
  EXPECT_EQ(cloud_outbox_counts(*a.node), (json{{"count", 0}, {"bytes", 0}, {"copies", json::array()}}));
  const fs::path box = cloud_outbox_folder(*a.node);
  fs::create_directories(box / "sub");
  testing::write_file(box / "a.jpg", "12345");
  testing::write_file(box / "b.txt", "123");
  testing::write_file(box / "c.bin", "1");
  testing::write_file(box / ".hidden", "xx");
  testing::write_file(box / "d.jpg.part", "xx");
  fs::create_symlink(box / "a.jpg", box / "link.jpg");
  {
    auto& st = cloud_nodes_state(*a.node);
    // The block ends the lock before the counts are taken, so that call runs with the mutex free.
    std::lock_guard lock(st.outbox_mu);
    st.outbox["a.jpg"] = Queued{std::nullopt, 3, {"x", "y"}};
    st.outbox["b.txt"] = Queued{std::nullopt, 1, {}};
  }
  json counts = cloud_outbox_counts(*a.node);
  EXPECT_EQ(counts["count"], 3);
  EXPECT_EQ(counts["bytes"], 9);
  EXPECT_EQ(counts["copies"], (json::array({{{"name", "a.jpg"}, {"done", 2}, {"copies", 3}}})));
}

TEST_F(OutboxTest, SavesWholeAndSetsABrokenMapAside) {
  TestDevice& a = device("A");
  {
    auto& st = cloud_nodes_state(*a.node);
    std::lock_guard lock(st.outbox_mu);
    st.outbox["a.jpg"] = Queued{"x", 1, {}};
  }
  cloud_outbox_save(*a.node);
  const fs::path file = a.data() / "cloud_outbox.json";
  auto back = outbox_from_text(testing::read_file(file));
  ASSERT_OK(back);
  EXPECT_EQ(back->at("a.jpg"), (Queued{"x", 1, {}}));
  // Neither a temporary file nor a set-aside map may remain after the save, which also proves that
  // the ".broken-" file found later comes from the load.
  for (const auto& e : fs::directory_iterator(a.data())) {
    const std::string n = e.path().filename().string();
    EXPECT_FALSE(n.starts_with("cloud_outbox.json") && n != "cloud_outbox.json") << n;
  }
  // Valid JSON of the wrong shape is treated as broken too: the load starts empty and keeps the
  // old content under another name.
  testing::write_file(file, "{\"a\": 3}");
  EXPECT_TRUE(cloud_outbox_load(a.data()).empty());
  bool aside = false;
  for (const auto& e : fs::directory_iterator(a.data())) {
    aside |= e.path().filename().string().starts_with("cloud_outbox.json.broken-");
  }
  EXPECT_TRUE(aside);
}

}  // namespace
}  // namespace korvel
