/*
 * Checks the queue that takes files while the vault is closed and hands them over once it is open.
 * vault_pending_add puts each file into a folder of its own under the pending folder, as "data"
 * beside a "meta.json" that holds its FileMeta. After an unlock, vault_pending_import stores these
 * items as vault entries and removes the ones that went in. The tests follow files along this path
 * and break it at different points, to show that a file is neither lost nor stored twice. The
 * folder for outgoing files is checked at the end.
 */
#include "core/vault_pending.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/diag.h"
#include "tests/core/vault_test_util.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::fixed_secret;

// With the error code given, a queue folder that does not exist yields an empty list instead of an
// exception, so an empty result does not tell a missing folder from an empty one.
std::vector<fs::path> items_of(const fs::path& queue) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(queue, ec)) out.push_back(e.path());
  return out;
}

bool log_has(std::string_view needle) {
  const auto lines = diag_lines();
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(needle) != std::string::npos; });
}

// A vault that exists (created under the device key) and is closed again, as when a PIN
// is needed.
class VaultPendingTest : public ::testing::Test {
 protected:
  // The vault gets a subfolder, so source files written into dir lie outside it. The log is
  // cleared last, which leaves log_has only the lines the test itself caused.
  void SetUp() override {
    vault = vault_new(dir / "data");
    vault_device_key_init(*vault, fixed_secret(4).view());
    ASSERT_OK(vault_create_device_only(*vault));
    vault_lock(*vault);
    diag_clear();
  }

  fs::path source(const std::string& name, std::string_view content) {
    const fs::path p = dir / name;
    testing::write_file(p, content);
    return p;
  }

  // Works only while the vault is open; otherwise the load fails, which is recorded, and the text
  // is empty.
  std::string content_of(const Entry& e) {
    auto b = vault_file_load(*vault, e.id);
    EXPECT_OK(b);
    return b ? std::string(as_text(*b)) : std::string();
  }

  TempDir dir;
  std::shared_ptr<Vault> vault;
};

TEST(FileMetaText, WritesCompactWithoutEmptySubAndAlbum) {
  EXPECT_EQ(file_meta_to_text(FileMeta{.name = "a.jpg"}), R"({"name":"a.jpg","download":false,"url":"","mime":""})");
  const FileMeta full{.name = "n", .download = true, .url = "u", .mime = "m", .sub = "s", .album = "al"};
  EXPECT_EQ(file_meta_to_text(full), R"({"name":"n","download":true,"url":"u","mime":"m","sub":"s","album":"al"})");
  auto back = file_meta_from_text(file_meta_to_text(full));
  ASSERT_OK(back);
  EXPECT_EQ(*back, full);
}

// Only name is required, and a field that is present must have the right type, so null is refused
// for url as well. White space may follow the object, any other text may not.
TEST(FileMetaText, ReadTable) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"name":"x"})", true},
      {"{\"name\":\"x\"}\n", true},
      {"{\"name\":\"x\"} \t\r\n", true},
      {R"({"name":"x","other":[1,{}]})", true},
      {R"({"name":"x"}x)", false},
      {R"({"download":true})", false},
      {R"({"name":null})", false},
      {R"({"name":"x","url":null})", false},
      {R"({"name":"x","download":"yes"})", false},
      {R"({"name":"x","name":"y"})", false},
      {R"(["name"])", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(bool(file_meta_from_text(c.text)), c.ok) << c.text;
  auto minimal = file_meta_from_text(R"({"name":"x"})");
  ASSERT_OK(minimal);
  EXPECT_EQ(*minimal, FileMeta{.name = "x"});
}

// Neither counting nor importing may create the queue folder as a side effect.
TEST_F(VaultPendingTest, NoQueueFolderCountsNothingAndWritesNothing) {
  EXPECT_EQ(vault_pending_count(*vault), 0u);
  ASSERT_OK(vault_unlock_device(*vault));
  EXPECT_TRUE(vault_pending_import(vault).empty());
  EXPECT_FALSE(fs::exists(vault->pending_dir()));
}

TEST_F(VaultPendingTest, MovedAndCopiedFilesWaitAndMoveInWhenTheVaultOpens) {
  const fs::path moved = source("moved.jpg", "moved bytes");
  const fs::path copied = source("copied.pdf", "copied bytes");
  // The last argument chooses between moving (true) and copying (false): the moved source is gone
  // afterwards, the copied one stays with its bytes.
  ASSERT_OK(vault_pending_add(*vault, moved, FileMeta{.name = "moved.jpg", .sub = "s"}, true));
  ASSERT_OK(vault_pending_add(*vault, copied, FileMeta{.name = "copied.pdf", .download = true}, false));
  EXPECT_FALSE(fs::exists(moved));
  EXPECT_EQ(testing::read_file(copied), "copied bytes");
  EXPECT_EQ(vault_pending_count(*vault), 2u);

  EXPECT_EQ(testing::file_mode(vault->pending_dir()), 0700u);
  for (const auto& item : items_of(vault->pending_dir())) {
    EXPECT_EQ(item.filename().string().size(), 32u);
    EXPECT_TRUE(vault_file_id_valid(item.filename().string())) << item;
    EXPECT_EQ(testing::file_mode(item), 0700u);
    EXPECT_TRUE(fs::is_regular_file(item / "data"));
    auto meta = file_meta_from_text(testing::read_file(item / "meta.json"));
    EXPECT_OK(meta);
  }

  ASSERT_OK(vault_unlock_device(*vault));
  const std::vector<Entry> stored = vault_pending_import(vault);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(vault_pending_count(*vault), 0u);
  EXPECT_TRUE(items_of(vault->pending_dir()).empty());
  // Entries are told apart by name, so the test does not depend on the order in which the items
  // are imported.
  for (const Entry& e : stored) {
    if (e.name == "moved.jpg") {
      EXPECT_EQ(content_of(e), "moved bytes");
      EXPECT_EQ(e.sub, "s");
    } else {
      EXPECT_EQ(e.name, "copied.pdf");
      EXPECT_EQ(content_of(e), "copied bytes");
      EXPECT_TRUE(e.download);
    }
  }
}

TEST_F(VaultPendingTest, MoveAcrossVolumesCopiesThenDeletesTheSource) {
  struct stat shm {}, tmp {};
  // A rename works only within one file system, so the test needs a source on another device than
  // the vault; equal st_dev values would exercise just the plain rename.
  if (::stat("/dev/shm", &shm) != 0 || ::stat(dir.path().c_str(), &tmp) != 0 || shm.st_dev == tmp.st_dev) {
    GTEST_SKIP() << "no second mount at /dev/shm";
  }
  // The process id keeps test programs that run at the same time from sharing this file.
  const fs::path src = fs::path("/dev/shm") / ("korvel-pending-" + std::to_string(::getpid()) + ".bin");
  testing::write_file(src, "far away");
  ASSERT_OK(vault_pending_add(*vault, src, FileMeta{.name = "far.bin"}, true));
  EXPECT_FALSE(fs::exists(src));
  ASSERT_EQ(vault_pending_count(*vault), 1u);
  ASSERT_OK(vault_unlock_device(*vault));
  const auto stored = vault_pending_import(vault);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(content_of(stored[0]), "far away");
}

// Each add makes an item of its own, even for the same source and name. The clash is settled at
// import, where the second file becomes "same (1).txt".
TEST_F(VaultPendingTest, TwoAddsOfOneSourceAreTwoItems) {
  const fs::path src = source("same.txt", "s");
  ASSERT_OK(vault_pending_add(*vault, src, FileMeta{.name = "same.txt"}, false));
  ASSERT_OK(vault_pending_add(*vault, src, FileMeta{.name = "same.txt"}, false));
  EXPECT_EQ(items_of(vault->pending_dir()).size(), 2u);
  ASSERT_OK(vault_unlock_device(*vault));
  const auto stored = vault_pending_import(vault);
  ASSERT_EQ(stored.size(), 2u);
  std::vector<std::string> names{stored[0].name, stored[1].name};
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"same (1).txt", "same.txt"}));
}

TEST_F(VaultPendingTest, UnreadableItemIsCountedLoggedAndKept) {
  ASSERT_OK(vault_pending_add(*vault, source("ok.txt", "ok"), FileMeta{.name = "ok.txt"}, false));
  const fs::path broken = vault->pending_dir() / "0123456789abcdef0123456789abcdef";
  fs::create_directories(broken);
  testing::write_file(broken / "data", "keep me");
  // Valid JSON, but without the required name, so the item counts as waiting and yet cannot be
  // imported.
  testing::write_file(broken / "meta.json", R"({"download":true})");
  const fs::path adding = vault->pending_dir() / "fedcba9876543210fedcba9876543210";
  fs::create_directories(adding);
  testing::write_file(adding / "data", "half");  // still being added: no meta.json
  // "ok.txt" and the broken item make 2; the folder without meta.json is not an item yet. After
  // the import only the broken one is left, which gives 1.
  EXPECT_EQ(vault_pending_count(*vault), 2u);

  ASSERT_OK(vault_unlock_device(*vault));
  const auto stored = vault_pending_import(vault);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].name, "ok.txt");
  EXPECT_EQ(testing::read_file(broken / "data"), "keep me");
  EXPECT_TRUE(fs::exists(adding / "data"));
  EXPECT_EQ(vault_pending_count(*vault), 1u);
  EXPECT_TRUE(log_has("tarni: файл из очереди не прочитан: "));
}

// A failed import must leave its item in the queue, since a moved file has no other copy. The same
// call after an unlock then succeeds.
TEST_F(VaultPendingTest, FailedImportIsLoggedAndTriedAgainLater) {
  ASSERT_OK(vault_pending_add(*vault, source("a.txt", "a"), FileMeta{.name = "a.txt"}, false));
  // Closed: every import fails and the item stays.
  EXPECT_TRUE(vault_pending_import(vault).empty());
  EXPECT_TRUE(log_has(std::string("tarni: файл из очереди не перенесён: ") + std::string(kVaultClosedText)));
  EXPECT_EQ(vault_pending_count(*vault), 1u);
  ASSERT_OK(vault_unlock_device(*vault));
  EXPECT_EQ(vault_pending_import(vault).size(), 1u);
  EXPECT_EQ(vault_pending_count(*vault), 0u);
}

TEST_F(VaultPendingTest, ImportsOverlappingStoreEachFileOnce) {
  constexpr int kFiles = 12;
  for (int i = 0; i < kFiles; ++i) {
    ASSERT_OK(vault_pending_add(*vault, source("f" + std::to_string(i), std::string(70000, 'a' + i)),
                                FileMeta{.name = "f" + std::to_string(i)}, true));
  }
  ASSERT_OK(vault_unlock_device(*vault));
  // Sized before the threads start and not changed afterwards, so each thread can write to its own
  // element through a reference without a lock.
  std::vector<std::vector<Entry>> results(4);
  std::vector<std::thread> threads;
  for (auto& r : results) threads.emplace_back([&] { r = vault_pending_import(vault); });
  for (auto& t : threads) t.join();
  std::size_t total = 0;
  for (const auto& r : results) total += r.size();
  // Four imports share 12 items: a sum above 12 would mean that a file was reported by two of
  // them, and the listing below shows that none was stored twice or lost.
  EXPECT_EQ(total, static_cast<std::size_t>(kFiles));
  EXPECT_EQ(vault_files_sorted(*vault).size(), static_cast<std::size_t>(kFiles));
  EXPECT_EQ(vault_pending_count(*vault), 0u);
}

TEST_F(VaultPendingTest, MetaThatCannotBeWrittenPutsTheMovedFileBack) {
  const fs::path src = source("keep.bin", "precious");
  // Files may grow to 8 bytes only: meta.json cannot be written, a rename still works.
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Only the soft limit is lowered. The hard one stays as it was, so the process may raise the
  // soft limit back without privileges.
  rlimit small = old;
  // "precious" is exactly 8 bytes, so even the copying add can write its data and fails only at
  // the longer meta.json.
  small.rlim_cur = 8;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // Both results are kept and checked only after the limit is restored, so that nothing else the
  // test writes runs into it. The second add needs the source that the first one has put back.
  const Status moved = vault_pending_add(*vault, src, FileMeta{.name = "keep.bin"}, true);
  const Status copied = vault_pending_add(*vault, src, FileMeta{.name = "keep.bin"}, false);
  ::setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_FALSE(moved);
  EXPECT_FALSE(copied);
  EXPECT_EQ(testing::read_file(src), "precious");
  EXPECT_TRUE(items_of(vault->pending_dir()).empty());
  EXPECT_EQ(vault_pending_count(*vault), 0u);
}

// A failed add must not leave a half-made folder behind, whether it was to move or to copy.
TEST_F(VaultPendingTest, MissingSourceLeavesNoItem) {
  EXPECT_FALSE(vault_pending_add(*vault, dir / "nothing", FileMeta{.name = "x"}, true));
  EXPECT_FALSE(vault_pending_add(*vault, dir / "nothing", FileMeta{.name = "x"}, false));
  EXPECT_TRUE(items_of(vault->pending_dir()).empty());
}

// The name becomes one folder below "tarni-send", so anything that could climb out or nest is
// refused: "../x" would end up as cache/x, which the last check looks for.
TEST_F(VaultPendingTest, SendFolderIsOwnerOnlyAndTakesPlainNamesOnly) {
  auto d = vault_send_dir(*vault, "get-0123");
  ASSERT_OK(d);
  EXPECT_EQ(*d, dir / "data" / "cache" / "tarni-send" / "get-0123");
  EXPECT_EQ(testing::file_mode(dir / "data" / "cache" / "tarni-send"), 0700u);
  EXPECT_EQ(testing::file_mode(*d), 0700u);
  for (const char* bad : {"", ".", "..", "../x", "a/b"}) EXPECT_FALSE(vault_send_dir(*vault, bad)) << bad;
  EXPECT_FALSE(fs::exists(dir / "data" / "cache" / "x"));
}

}  // namespace
}  // namespace korvel
