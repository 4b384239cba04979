/*
 * Imports files into a vault as sealed chunks, exports or loads them again, and compares bytes,
 * file sizes, names and error texts. Content enters through vault_file_import or a writer that is
 * opened, written to and finished; it leaves through vault_file_read to a path or vault_file_load
 * to memory. Several tests damage the stored file, lock the vault, block the index save or
 * obstruct the rename between those steps. They then list the folders, to see that content files,
 * temporary files and index entries agree.
 */
#include "core/vault_content.h"

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/utf8.h"
#include "core/crypto_labels.h"
#include "tests/core/vault_test_util.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::fixed_secret;

constexpr std::size_t kChunk = kVaultChunkPlain;
// The 4 bytes are the length field before each sealed chunk, so whole records can be cut or
// swapped by offset.
constexpr std::size_t kRecord = 4 + kVaultChunkSealedMax;  // one full chunk with its length

// The i / 7 term stretches the period from 256 bytes to 1792 (7 * 256), so data displaced by 256
// bytes does not look the same. For example, byte 7 is (917 + 1) & 0xFF = 150.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  return s;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  // With an error code a missing folder gives an empty list and no exception, so an empty result
  // means either no files or no folder.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Sets the device key from the numbered secret and then creates the vault. Different numbers give
// vaults that cannot read each other's content, which the tamper test uses with 5 and 9.
std::shared_ptr<Vault> open_vault(const fs::path& dir, uint8_t secret) {
  auto v = vault_new(dir);
  vault_device_key_init(*v, fixed_secret(secret).view());
  EXPECT_OK(vault_create_device_only(*v));
  return v;
}

class VaultContentTest : public ::testing::Test {
 protected:
  void SetUp() override { vault = open_vault(dir / "data", 5); }

  // Each call overwrites the same source file, so only the vault's copy of earlier content
  // remains. The name argument replaces any name in meta, and a failed import is recorded and
  // returns an empty Entry.
  Entry import_bytes(const std::string& content, std::string name = "f.bin", FileMeta meta = {}) {
    const fs::path src = dir / "src.bin";
    testing::write_file(src, content);
    meta.name = std::move(name);
    auto e = vault_file_import(vault, src, meta);
    EXPECT_OK(e);
    return e ? *e : Entry{};
  }

  fs::path content_path(const std::string& id) const { return vault_file_path(vault->root(), id); }

  // Declared before vault and therefore destroyed after it, so the fixture lets go of the vault
  // before its folder object goes away.
  TempDir dir;
  std::shared_ptr<Vault> vault;
};

TEST(VaultChunkAad, IdChunkNumberAndFinalFlag) {
  const Bytes aad = vault_chunk_aad("0123456789abcdef0123456789abcdef", 0x0102, true);
  ASSERT_EQ(aad.size(), 41u);
  EXPECT_EQ(as_text(ByteView(aad).first(32)), "0123456789abcdef0123456789abcdef");
  // After the 32 characters of the id come the chunk number as 8 bytes, high byte first, and one
  // byte for the final flag: 32 + 8 + 1 = 41.
  EXPECT_EQ(hex_encode(ByteView(aad).subspan(32)), "000000000000010201");
}

TEST_F(VaultContentTest, SizeTableGivesExactFileSizesAndReadsBackByteForByte) {
  // A file is 5 bytes of magic, then for each chunk a 4-byte length and the sealed bytes, which
  // are 40 longer than the plain ones. Empty content is still one chunk: 5 + 4 + 40 = 49. Exactly
  // one full chunk is followed by an empty final one: 5 + 262,188 + 44 = 262,237.
  struct Case {
    std::size_t plain, file;
  } cases[] = {
      {0, 49},
      {1, 50},
      {kChunk - 1, 5 + 4 + kVaultChunkSealedMax - 1},
      {kChunk, 262237},
      {kChunk + 1, 5 + kRecord + 4 + 41},
      {2 * kChunk + 7, 5 + 2 * kRecord + 4 + 47},
      // Large enough to be sealed on helper threads, and more chunks than they hold in
      // flight: whole chunks still end with an empty final one.
      {40 * kChunk, 5 + 40 * kRecord + 4 + 40},
      {40 * kChunk + 3, 5 + 40 * kRecord + 4 + 43},
  };
  for (const auto& c : cases) {
    const std::string content = pattern(c.plain);
    const Entry e = import_bytes(content);
    EXPECT_EQ(e.size, c.plain);
    EXPECT_EQ(fs::file_size(content_path(e.id)), c.file) << c.plain;
    const fs::path out = dir / "out" / "photo.jpg";
    ASSERT_OK(vault_file_read(*vault, e.id, out));
    EXPECT_TRUE(testing::read_file(out) == content) << c.plain;
    // The target is alone in its folder, so the temporary file of the export is gone.
    EXPECT_EQ(names_in(dir / "out"), std::vector<std::string>{"photo.jpg"});
    auto loaded = vault_file_load(*vault, e.id);
    ASSERT_OK(loaded);
    EXPECT_TRUE(as_text(*loaded) == content) << c.plain;
  }
  // Only finished content files, no temporary ones.
  for (const auto& name : names_in(vault->root() / "files")) EXPECT_EQ(name.find('.'), std::string::npos) << name;
}

TEST_F(VaultContentTest, TamperedContentFilesAreRefusedAndLeaveNoTemporaryFile) {
  const std::string three = pattern(2 * kChunk + 100);
  // Two full chunks and a short final one, so that the file can be cut between chunks and two
  // records of equal size can be swapped.
  const Entry base = import_bytes(three);
  const std::string good = testing::read_file(content_path(base.id));
  const std::string other_id = "ffffffffffffffffffffffffffffffff";

  // The same content under another master key.
  TempDir other_dir;
  auto other_vault = open_vault(other_dir.path(), 9);
  std::string foreign;
  {
    testing::write_file(other_dir / "s", three);
    auto e = vault_file_import(other_vault, other_dir / "s", FileMeta{.name = "s"});
    ASSERT_OK(e);
    foreign = testing::read_file(vault_file_path(other_vault->root(), e->id));
  }
  std::string swapped = good;
  // Offset 5 skips the magic. Both records stay intact, so it is the chunk number bound into each
  // seal that gives the swap away.
  std::swap_ranges(swapped.begin() + 5, swapped.begin() + 5 + kRecord, swapped.begin() + 5 + kRecord);
  std::string too_long = good;
  // The length is stored high byte first: 00 04 00 29 is 262,185, one more than the largest sealed
  // chunk of 262,184. It has to be refused as a length, before that many bytes are read as a
  // chunk.
  too_long[5] = 0, too_long[6] = 0x04, too_long[7] = 0x00, too_long[8] = 0x29;  // 262,185

  struct Case {
    const char* what;
    std::string bytes;
    std::string id;
    std::string text;  // the error's message; empty: a read error
  } cases[] = {
      {"cut inside a length field", good.substr(0, 7), base.id, "файл обрезан"},
      {"cut after a chunk that is not final", good.substr(0, 5 + kRecord), base.id, "файл обрезан"},
      {"cut inside a chunk", good.substr(0, 5 + 4 + 100), base.id, ""},
      {"shorter than the magic", good.substr(0, 3), base.id, ""},
      {"wrong magic", "VLTF2" + good.substr(5), base.id, "не файл локального Облака"},
      {"length above the largest chunk", too_long, base.id, "файл повреждён"},
      {"chunks swapped", swapped, base.id, "файл повреждён или чужой ключ"},
      {"renamed to another id", good, other_id, "файл повреждён или чужой ключ"},
      {"another master key", foreign, base.id, "файл повреждён или чужой ключ"},
      {"one byte more", good + "x", base.id, "лишние данные после конца файла"},
  };
  for (const auto& c : cases) {
    // Most cases overwrite the same content file in turn, while the renamed one puts intact bytes
    // under an id they were not sealed for.
    testing::write_file(content_path(c.id), c.bytes);
    // Taking the index from the address works because c is a reference into the array. Each case
    // gets its own folder, so leftovers cannot be blamed on another case.
    const fs::path out_dir = dir / ("out-" + std::to_string(&c - cases));
    auto r = vault_file_read(*vault, c.id, out_dir / "photo.jpg");
    ASSERT_FALSE(r) << c.what;
    if (c.text.empty()) {
      EXPECT_TRUE(r.error().is(ErrorKind::kIo)) << c.what << ": " << r.error().long_text();
    } else {
      EXPECT_EQ(r.error().message(), c.text) << c.what;
    }
    // Earlier chunks may have been opened correctly before the damage is met, yet none of that
    // output may remain.
    EXPECT_TRUE(names_in(out_dir).empty()) << c.what;
    auto loaded = vault_file_load(*vault, c.id);
    ASSERT_FALSE(loaded) << c.what;
    // Loading to memory must refuse the same files with the same messages as exporting.
    EXPECT_EQ(loaded.error().message(), r.error().message()) << c.what;
  }
}

TEST_F(VaultContentTest, MissingContentFileWritesNothing) {
  const Entry e = import_bytes("abc");
  fs::remove(content_path(e.id));
  auto r = vault_file_read(*vault, e.id, dir / "out" / "a.txt");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "содержимого файла нет");
  ASSERT_TRUE(r.error().cause());
  // The system error sits on the cause only; the outer error carries the plain message and no
  // errno.
  EXPECT_EQ(r.error().sys_errno(), 0);
  EXPECT_EQ(r.error().cause()->sys_errno(), ENOENT);
  // The target folder is not even created, so the content file has to be opened before anything is
  // prepared on the output side.
  EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST_F(VaultContentTest, ExportReplacesTheTargetThroughAUniqueTemporaryFile) {
  const Entry e = import_bytes("new content");
  const fs::path out_dir = dir / "out";
  fs::create_directories(out_dir);
  testing::write_file(out_dir / "photo.jpg", "old");
  // A file with the name a fixed temporary name would take is not touched.
  testing::write_file(out_dir / "photo.part", "someone else's");
  ASSERT_OK(vault_file_read(*vault, e.id, out_dir / "photo.jpg"));
  EXPECT_EQ(testing::read_file(out_dir / "photo.jpg"), "new content");
  EXPECT_EQ(testing::read_file(out_dir / "photo.part"), "someone else's");
  EXPECT_EQ(names_in(out_dir), (std::vector<std::string>{"photo.jpg", "photo.part"}));

  // Many exports of one file to one target at once: each through its own temporary file.
  const std::string big = pattern(3 * kChunk);
  const Entry b = import_bytes(big);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  // The exports race to replace one target. Each must succeed, and since all write the same bytes
  // it does not matter which one comes last.
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      if (vault_file_read(*vault, b.id, out_dir / "same.bin")) ++ok;
    });
  }
  // Joined before the checks, because the threads use b, out_dir and ok by reference.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 6);
  EXPECT_TRUE(testing::read_file(out_dir / "same.bin") == big);
  EXPECT_EQ(names_in(out_dir), (std::vector<std::string>{"photo.jpg", "photo.part", "same.bin"}));
}

TEST_F(VaultContentTest, NamesAreMadeUniqueAmongFilesWithContent) {
  std::vector<Entry> reports;
  for (int i = 0; i < 3; ++i) reports.push_back(import_bytes("r", "report.pdf"));
  EXPECT_EQ(reports[0].name, "report.pdf");
  EXPECT_EQ(reports[1].name, "report (1).pdf");
  EXPECT_EQ(reports[2].name, "report (2).pdf");
  // The entry stays in the index but loses its content, and with that its name is free again for
  // the next import.
  ASSERT_OK(vault_file_drop_local(*vault, reports[0].id));
  EXPECT_EQ(import_bytes("r", "report.pdf").name, "report.pdf");

  EXPECT_EQ(import_bytes("a", "archive.tar.gz").name, "archive.tar.gz");
  // The number goes before the last extension only, so ".tar" counts as part of the stem.
  EXPECT_EQ(import_bytes("a", "archive.tar.gz").name, "archive.tar (1).gz");
  EXPECT_EQ(import_bytes("a", "README").name, "README");
  EXPECT_EQ(import_bytes("a", "README").name, "README (1)");
  EXPECT_EQ(import_bytes("a", ".bashrc").name, "bashrc");  // leading dots go
  // Slashes become underscores, so a name cannot lead into another folder. The dots stay because
  // they are not at the start.
  EXPECT_EQ(import_bytes("a", "a/../b").name, "a_.._b");

  const std::string long_name(150, 'n');
  import_bytes("a", long_name);
  // The suffix is added to the full name, giving 154 characters; cutting back to 150 would make
  // the two names equal again.
  EXPECT_EQ(import_bytes("a", long_name).name, long_name + " (1)");
}

TEST_F(VaultContentTest, EntryTakesTheMetaAndCutsTheUrl) {
  std::string url = "https://x/";
  while (utf8_count(url) < 2500) url += "ю";
  const Entry e = import_bytes("abc", "d.txt",
                               FileMeta{.download = true, .url = url, .mime = "text/plain", .sub = "s", .album = "al"});
  EXPECT_TRUE(e.download && e.content);
  // The limit counts characters, not bytes: 10 ASCII characters and 1990 two-byte letters remain,
  // 3990 bytes in all.
  EXPECT_EQ(utf8_count(e.url), 2000u);
  EXPECT_EQ(e.url, utf8_cut(url, 2000));
  EXPECT_EQ(e.mime, "text/plain");
  EXPECT_EQ(e.sub, "s");
  EXPECT_EQ(e.album, "al");
  EXPECT_EQ(e.copies, 0u);
  EXPECT_FALSE(e.only);
  auto stored = vault_file_get(*vault, e.id);
  ASSERT_TRUE(stored);
  // The entry returned by the import must match the one in the index in every compared field, not
  // just in the name.
  EXPECT_EQ(*stored, e);
}

TEST_F(VaultContentTest, CyrillicNameOfFullLengthExportsUnderItsName) {
  std::string name;
  // 145 letters of two bytes each and ".txt" make 294 bytes, more than the 255 that common Linux
  // file systems allow for a name. A limit in characters alone would let it through.
  for (int i = 0; i < 145; ++i) name += "я";
  const Entry e = import_bytes("текст", name + ".txt");
  EXPECT_LE(e.name.size(), kSafeNameMaxBytes);
  const fs::path out = dir / "open" / e.id / e.name;
  ASSERT_OK(vault_file_read(*vault, e.id, out));
  EXPECT_EQ(testing::read_file(out), "текст");
}

TEST_F(VaultContentTest, LockedWhileWritingLeavesNoContentFile) {
  auto w = vault_file_writer_open(vault, FileMeta{.name = "big.bin"});
  ASSERT_OK(w);
  const std::string data = pattern(kChunk + 10);
  ASSERT_OK(w->write(as_bytes(data)));
  // Of the kChunk + 10 bytes, one full chunk is sealed and written, and the other 10 wait in the
  // writer.
  EXPECT_EQ(w->chunk(), 1u);  // the first full chunk is out already
  vault_lock(*vault);
  ASSERT_OK(w->write(as_bytes(data)));  // chunks go on with the key copy
  auto r = vault_file_writer_finish(std::move(*w));
  // The writer can still seal chunks, but recording the entry needs an open vault, so the lock is
  // noticed at the finish. The content already written is then deleted.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kVaultClosedText);
  EXPECT_TRUE(names_in(vault->root() / "files").empty());
}

TEST_F(VaultContentTest, DroppedWriterDeletesItsTemporaryFile) {
  {
    auto w = vault_file_writer_open(vault, FileMeta{.name = "x"});
    ASSERT_OK(w);
    // While it is being written, the content is named by its id plus ".part"; leaving the block
    // destroys the writer and removes the file.
    EXPECT_EQ(names_in(vault->root() / "files"), std::vector<std::string>{w->id() + ".part"});
  }
  EXPECT_TRUE(names_in(vault->root() / "files").empty());

  // A source that cannot be opened must not leave a temporary file behind either.
  auto missing = vault_file_import(vault, dir / "no-such-file", FileMeta{.name = "x"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "не открыть " + path_to_text(dir / "no-such-file"));
  EXPECT_TRUE(names_in(vault->root() / "files").empty());

  vault_lock(*vault);
  auto closed = vault_file_writer_open(vault, FileMeta{.name = "x"});
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), kVaultClosedText);
}

// A rename into place that fails leaves the temporary file, closed, and records nothing.
TEST_F(VaultContentTest, FailedRenameKeepsTheTemporaryFile) {
  auto w = vault_file_writer_open(vault, FileMeta{.name = "x.txt"});
  ASSERT_OK(w);
  // Copied now, because the writer is moved into the finish call and the id is needed afterwards.
  const std::string id = w->id();
  // A folder with a file in it where the content file is to go: the rename fails.
  fs::create_directories(vault->root() / "files" / id);
  testing::write_file(vault->root() / "files" / id / "in the way", "x");
  ASSERT_OK(w->write(as_bytes(std::string_view("content"))));
  auto r = vault_file_writer_finish(std::move(*w));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("не переименовать ")) << r.error().long_text();
  // The folder in the way and the finished temporary file are both still there, so the content
  // survives the failed rename.
  EXPECT_EQ(names_in(vault->root() / "files"), (std::vector<std::string>{id, id + ".part"}));
  EXPECT_TRUE(vault_files_sorted(*vault).empty());
}

TEST_F(VaultContentTest, FailedIndexSaveTakesTheNewEntryOutAgain) {
  const Entry kept = import_bytes("kept", "kept.txt");
  // From here commits fail, so the import writes its content but cannot save the index.
  ASSERT_TRUE(testing::block_commits(*vault));
  const fs::path src = dir / "lost.txt";
  testing::write_file(src, "lost");
  auto r = vault_file_import(vault, src, FileMeta{.name = "lost.txt"});
  ASSERT_FALSE(r);
  // The content file of the failed import is removed along with its entry; the earlier one is
  // untouched.
  EXPECT_EQ(names_in(vault->root() / "files"), std::vector<std::string>{kept.id});
  ASSERT_EQ(vault_files_sorted(*vault).size(), 1u);

  // The next save writes no entry whose content is gone.
  testing::unblock_commits(*vault);
  const Entry later = import_bytes("later", "later.txt");
  // Locking and unlocking again checks the list as the reopened vault sees it, so an entry that
  // was dropped only for the moment would reappear here.
  vault_lock(*vault);
  ASSERT_OK(vault_unlock_device(*vault));
  std::vector<std::string> names;
  for (const auto& e : vault_files_sorted(*vault)) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"kept.txt", "later.txt"}));
  EXPECT_EQ(later.name, "later.txt");
}

TEST_F(VaultContentTest, ParallelImportsOfOneNameGetDistinctNames) {
  std::vector<std::thread> threads;
  std::mutex mu;
  std::vector<std::string> names;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // Each thread has its own source file; only the wanted name is shared. Choosing a free name
      // and recording it must therefore happen as one step, or two imports could take the same
      // one.
      const fs::path src = dir / ("p" + std::to_string(i));
      testing::write_file(src, "x");
      auto e = vault_file_import(vault, src, FileMeta{.name = "same.jpg"});
      // Inside the lambda a failed ASSERT ends only this thread's work, so the count of names
      // below also catches a missing import.
      ASSERT_OK(e);
      std::lock_guard lock(mu);
      names.push_back(e->name);
    });
  }
  for (auto& t : threads) t.join();
  std::sort(names.begin(), names.end());
  // unique finds equal neighbours, which is enough once the list is sorted; returning the end
  // means there were none.
  EXPECT_EQ(std::unique(names.begin(), names.end()), names.end());
  EXPECT_EQ(names.size(), 8u);
  EXPECT_EQ(vault_files_sorted(*vault).size(), 8u);
}

}  // namespace
}  // namespace korvel
