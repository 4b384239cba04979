/*
 * Opens encrypted key-value stores in temporary folders and checks what is on disk, what a reopen
 * gives back and what happens when the key file is wrong, lost or unreadable. Most store tests
 * write through one KvStore, let it close at the end of a block, change the files by hand and open
 * the folder again. A second group calls load_or_create_key32 directly and checks the origin it
 * reports and where it records a key moved aside. That record goes to the process-wide journal or
 * to a given environment, so tests that start the journal must point it elsewhere before they end.
 */
#include "core/store.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/environment.h"
#include "core/journal.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Names in `dir` that start with `prefix`.
std::vector<fs::path> starting_with(const fs::path& dir, const std::string& prefix) {
  // A directory is listed in no particular order, so the names are sorted to make keys[0] and the
  // like predictable.
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    // rfind with position 0 can match only at the start of the name, which makes it a prefix
    // check.
    if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Every text row of a one-column query on `db`.
std::vector<std::string> column(sqlite3* db, const char* sql) {
  std::vector<std::string> out;
  // Stays null when the statement does not prepare. The failure is recorded, the loop is skipped
  // and sqlite3_finalize accepts null, so the caller gets an empty list.
  sqlite3_stmt* s = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &s, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  while (s && sqlite3_step(s) == SQLITE_ROW) {
    const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    // SQL NULL and an empty string both come out as "", and a value with a zero byte inside is cut
    // there.
    out.emplace_back(t ? t : "");
  }
  sqlite3_finalize(s);
  return out;
}

TEST(StoreTest, FirstOpenCreatesPrivateFolderKeyAndEncryptedDatabase) {
  TempDir tmp;
  // Neither of the two levels exists yet, so the open has to create the parent folder as well.
  const fs::path dir = tmp / "data" / "KorvelBrowser";
  auto store = store_open(dir);
  ASSERT_OK(store);
  EXPECT_EQ(testing::file_mode(dir), 0700u);
  EXPECT_EQ(fs::file_size(dir / "db.key"), 32u);
  EXPECT_EQ(testing::file_mode(dir / "db.key"), 0600u);

  // A name that was never stored is a successful read of an empty optional, not an error.
  auto missing = store_get(*store, "device_name");
  ASSERT_OK(missing);
  EXPECT_FALSE(missing->has_value());

  const std::string head = testing::read_file(dir / "korvel.db").substr(0, 16);
  ASSERT_EQ(head.size(), 16u);
  // An unencrypted SQLite file starts with these 16 bytes. The length is given because the last of
  // them is a zero byte, which a plain C string would lose.
  EXPECT_NE(head, std::string("SQLite format 3\0", 16));

  // Without the key the file is not a database at all.
  sqlite3* plain = nullptr;
  // Opening succeeds even without the key, since SQLite does not read the file's contents until
  // the first statement. The failure therefore shows up in the query below.
  ASSERT_EQ(sqlite3_open_v2((dir / "korvel.db").c_str(), &plain, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(plain, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr), SQLITE_NOTADB);
  sqlite3_close(plain);
}

TEST(StoreTest, PutReplacesGetReadsAndReopenKeepsValues) {
  TempDir tmp;
  {
    // The block closes this store before the key file is read and the folder is opened again, so
    // the values checked later come from disk.
    auto store = store_open(tmp.path());
    ASSERT_OK(store);
    ASSERT_OK(store_put(*store, "device_name", "Ноутбук"));
    ASSERT_OK(store_put(*store, "device_name", "Ноутбук Маши"));
    ASSERT_OK(store_put(*store, "other", std::string("a\0b", 3)));  // stored as given
    ASSERT_OK(store_put(*store, "empty", ""));
    EXPECT_EQ(column(store->test_handle(), "SELECT v FROM kv WHERE k='device_name'"),
              std::vector<std::string>{"Ноутбук Маши"});
  }
  const std::string key_before = testing::read_file(tmp / "db.key");
  auto store = store_open(tmp.path());
  ASSERT_OK(store);
  EXPECT_EQ(testing::read_file(tmp / "db.key"), key_before);
  struct Case {
    const char* key;
    std::optional<std::string> want;
  };
  // An empty value and an absent name must stay apart: the first reads back as "", the second as
  // nullopt. The value with a zero byte must keep all three of its bytes.
  for (const Case& c : {Case{"device_name", "Ноутбук Маши"}, Case{"other", std::string("a\0b", 3)},
                        Case{"empty", ""}, Case{"absent", std::nullopt}}) {
    SCOPED_TRACE(c.key);
    auto got = store_get(*store, c.key);
    ASSERT_OK(got);
    EXPECT_EQ(*got, c.want);
  }
  // Four puts leave three rows, because the second device_name replaced the first.
  EXPECT_EQ(column(store->test_handle(), "SELECT count(*) FROM kv"), std::vector<std::string>{"3"});
}

TEST(StoreTest, MovedStoreStaysUsable) {
  TempDir tmp;
  auto opened = store_open(tmp.path());
  ASSERT_OK(opened);
  KvStore a = std::move(*opened);
  ASSERT_OK(store_put(a, "k", "1"));
  KvStore b;
  // Covers move assignment into a store that was never opened; the line that fills a covers move
  // construction.
  b = std::move(a);
  EXPECT_FALSE(a.is_open());
  auto got = store_get(b, "k");
  ASSERT_OK(got);
  EXPECT_EQ(*got, "1");
  // Using the store that was moved from gives an ordinary error, so a caller that keeps it by
  // mistake gets a message and no crash.
  auto closed = store_get(a, "k");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "хранилище не открыто");
}

TEST(StoreTest, WrongKeyFailsAtTableStatementWithLibraryMessage) {
  TempDir tmp;
  {
    auto store = store_open(tmp.path());
    ASSERT_OK(store);
    ASSERT_OK(store_put(*store, "device_name", "x"));
  }
  // A different key of the right length: nothing is moved, the open fails.
  testing::write_file(tmp / "db.key", std::string(32, '\x5a'));
  // A key of 32 bytes cannot be told from the right one by its length. The mismatch appears only
  // when the first table statement reads the encrypted file, hence the message about table kv.
  auto r = store_open(tmp.path());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::kDatabase));
  EXPECT_EQ(r.error().message(), "не создать таблицу kv в " + (tmp / "korvel.db").string());
  ASSERT_NE(r.error().cause(), nullptr);
  // The outer message names the step and the file; SQLite's own words are kept as the cause.
  EXPECT_EQ(r.error().cause()->message(), "file is not a database");
  // The false key is 32 bytes of 0x5a, so its hex form would contain 5a5a if it leaked into the
  // text.
  EXPECT_EQ(r.error().long_text().find("5a5a"), std::string::npos);  // never the key
  EXPECT_TRUE(starting_with(tmp.path(), "korvel.db.bad-").empty());
}

TEST(StoreTest, KeyOfWrongLengthIsMovedAsideWithTheDatabase) {
  // An empty file, one byte too few, one byte too many and far too many: only exactly 32 bytes
  // count as a key.
  for (std::size_t len : {0u, 31u, 33u, 5000u}) {
    SCOPED_TRACE(len);
    TempDir tmp;
    {
      auto store = store_open(tmp.path());
      ASSERT_OK(store);
      ASSERT_OK(store_put(*store, "device_name", "старое"));
    }
    // Read after the block has closed the store, so these are the final bytes to compare with the
    // file moved aside.
    const std::string old_db = testing::read_file(tmp / "korvel.db");
    const std::string bad_key(len, '\x07');
    testing::write_file(tmp / "db.key", bad_key);

    auto store = store_open(tmp.path());
    ASSERT_OK(store);
    auto got = store_get(*store, "device_name");
    ASSERT_OK(got);
    EXPECT_FALSE(got->has_value());  // a fresh, empty store

    auto keys = starting_with(tmp.path(), "db.key.bad-");
    ASSERT_EQ(keys.size(), 1u);
    // Both old files are kept byte for byte under new names, so nothing is lost by starting
    // afresh.
    EXPECT_EQ(testing::read_file(keys[0]), bad_key);
    auto dbs = starting_with(tmp.path(), "korvel.db.bad-");
    ASSERT_EQ(dbs.size(), 1u);
    EXPECT_EQ(testing::read_file(dbs[0]), old_db);
    EXPECT_EQ(fs::file_size(tmp / "db.key"), 32u);
    EXPECT_EQ(testing::file_mode(tmp / "db.key"), 0600u);
  }
}

TEST(StoreTest, LostKeyMovesDatabaseAsideAndLeftoverJournalGoesWithIt) {
  TempDir tmp;
  {
    auto store = store_open(tmp.path());
    ASSERT_OK(store);
    ASSERT_OK(store_put(*store, "device_name", "x"));
  }
  fs::remove(tmp / "db.key");
  // A journal left by a crash must not be played back into the new database.
  testing::write_file(tmp / "korvel.db-journal", std::string(4096, '\x33'));
  auto store = store_open(tmp.path());
  ASSERT_OK(store);
  ASSERT_OK(store_put(*store, "device_name", "y"));
  EXPECT_EQ(starting_with(tmp.path(), "korvel.db.bad-").size(), 1u);
  // SQLite looks for a journal by the database's name plus "-journal", so moving the database
  // alone would leave this one to be picked up by its successor.
  auto journals = starting_with(tmp.path(), "korvel.db-journal.bad-");
  ASSERT_EQ(journals.size(), 1u);
  EXPECT_EQ(fs::file_size(journals[0]), 4096u);
}

TEST(StoreTest, UnreadableKeyFileIsAnErrorAndNothingIsReplaced) {
  TempDir tmp;
  {
    auto store = store_open(tmp.path());
    ASSERT_OK(store);
  }
  // The database must be neither moved nor rewritten: a key that cannot be read now may still be
  // the right one, unlike a key that is missing or of the wrong length.
  const std::string db_before = testing::read_file(tmp / "korvel.db");
  fs::remove(tmp / "db.key");
  fs::create_directory(tmp / "db.key");  // cannot be read, even by root
  auto r = store_open(tmp.path());
  ASSERT_FALSE(r);
  // The system's reason is part of the long text, here EISDIR from reading a folder.
  EXPECT_EQ(r.error().long_text(), "не прочитать " + (tmp / "db.key").string() + ": " + errno_text(EISDIR));
  EXPECT_TRUE(fs::is_directory(tmp / "db.key"));
  EXPECT_EQ(testing::read_file(tmp / "korvel.db"), db_before);
  EXPECT_TRUE(starting_with(tmp.path(), "db.key.bad-").empty());
  EXPECT_TRUE(starting_with(tmp.path(), "korvel.db.bad-").empty());
}

TEST(StoreTest, FolderThatIsAFileFailsTheFirstStep) {
  TempDir tmp;
  // A plain file stands where the folder should be, so the open stops before any key or database
  // is made.
  testing::write_file(tmp / "data", "x");
  auto r = store_open(tmp / "data");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "не создать папку " + (tmp / "data").string());
}

TEST(StoreTest, ManyStatementsStayWithinCacheAndKeepWorking) {
  TempDir tmp;
  auto store = store_open(tmp.path());
  ASSERT_OK(store);
  // Durability is not what this checks; without a sync per commit the loop stays fast.
  ASSERT_EQ(sqlite3_exec(store->test_handle(), "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr), SQLITE_OK);
  // The seven names k0 to k6 are written in turn. The last i with i % 7 == 3 is 199 (28 * 7 + 3),
  // which is why k3 must end as "199".
  for (int i = 0; i < 200; ++i) ASSERT_OK(store_put(*store, "k" + std::to_string(i % 7), std::to_string(i)));
  auto got = store_get(*store, "k3");
  ASSERT_OK(got);
  EXPECT_EQ(*got, "199");
  // Only the two statements of the store are prepared on the connection.
  int prepared = 0;
  // Walks the statements still alive on the connection. A put or get that prepared a new one each
  // time and kept it would push the count far above two.
  for (sqlite3_stmt* s = sqlite3_next_stmt(store->test_handle(), nullptr); s;
       s = sqlite3_next_stmt(store->test_handle(), s)) {
    ++prepared;
  }
  EXPECT_EQ(prepared, 2);
}

TEST(LoadOrCreateKey32Test, TellsWhereTheKeyCameFrom) {
  TempDir tmp;
  const fs::path p = tmp / "sub" / "link.key";
  auto made = load_or_create_key32(p);
  ASSERT_OK(made);
  EXPECT_EQ(made->origin, KeyOrigin::kCreated);
  EXPECT_EQ(testing::file_mode(tmp / "sub"), 0700u);
  EXPECT_EQ(testing::file_mode(p), 0600u);
  const std::string on_disk = testing::read_file(p);
  ASSERT_EQ(on_disk.size(), 32u);
  // The caller must get the very bytes that were written, or the next start would load a different
  // key.
  EXPECT_EQ(std::memcmp(on_disk.data(), made->key.data(), 32), 0);

  auto again = load_or_create_key32(p);
  ASSERT_OK(again);
  EXPECT_EQ(again->origin, KeyOrigin::kLoaded);
  EXPECT_TRUE(again->key == made->key);

  // Five bytes is the wrong length, so the file is moved aside and a new key takes its place;
  // moved_to tells where the old one went.
  testing::write_file(p, "short");
  auto replaced = load_or_create_key32(p);
  ASSERT_OK(replaced);
  EXPECT_EQ(replaced->origin, KeyOrigin::kReplaced);
  EXPECT_FALSE(replaced->key == made->key);
  EXPECT_EQ(replaced->moved_to.parent_path(), p.parent_path());
  EXPECT_EQ(replaced->moved_to.filename().string().rfind("link.key.bad-", 0), 0u);
  EXPECT_EQ(testing::read_file(replaced->moved_to), "short");
}

TEST(LoadOrCreateKey32Test, AKeyMovedAsideIsNamedByTheEnvironmentsTime) {
  TempDir tmp;
  auto clock = std::make_shared<ManualClock>();
  // The clock moves only when told to, so the time in the file name can be compared exactly with
  // unix_ms() afterwards.
  clock->advance(std::chrono::hours(24 * 400));
  MemoryEnvironment env(clock);
  testing::write_file(tmp / "db.key", "short");
  auto k = load_or_create_key32(tmp / "db.key", &env);
  ASSERT_OK(k);
  EXPECT_EQ(k->moved_to.filename().string(), "db.key.bad-" + std::to_string(clock->unix_ms()));
  ASSERT_EQ(env.journal_entries().size(), 1u);
  EXPECT_EQ(env.journal_entries()[0].kind, "security");
}

TEST(LoadOrCreateKey32Test, MovedAsideKeyIsASecurityJournalEntry) {
  TempDir tmp;
  // Without an environment the report goes to the process's journal, so that journal is first set
  // up in this test's folder.
  journal_init(tmp.path());
  testing::write_file(tmp / "link.key", std::string(31, 'k'));
  auto k = load_or_create_key32(tmp / "link.key");
  ASSERT_OK(k);
  // Read before the journal is pointed elsewhere on the next line.
  auto entries = journal_tail(10);
  journal_init(tmp / "gone");  // later tests write no journal here
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].value("kind", ""), "security");
  EXPECT_EQ(entries[0].value("text", ""), "ключ link.key неверной длины (31 байт) отложен как " +
                                              k->moved_to.filename().string() + "; создан новый ключ");
  EXPECT_EQ(entries[0].value("detail", ""), k->moved_to.string());
}

// Given an environment, the report goes there (log line and entry) and not to the
// process's journal.
TEST(LoadOrCreateKey32Test, MovedAsideKeyIsReportedToTheGivenEnvironment) {
  TempDir tmp;
  journal_init(tmp.path());
  testing::write_file(tmp / "link.key", std::string(31, 'k'));
  MemoryEnvironment env;
  auto k = load_or_create_key32(tmp / "link.key", &env);
  ASSERT_OK(k);
  // The process's journal is live at this point, so an empty tail shows that the entry was not
  // written to both places.
  EXPECT_TRUE(journal_tail(10).empty());
  journal_init(tmp / "gone");  // later tests write no journal here
  const std::string text =
      "ключ link.key неверной длины (31 байт) отложен как " + k->moved_to.filename().string() + "; создан новый ключ";
  EXPECT_EQ(env.journal_entries(),
            (std::vector<MemoryEnvironment::JournalEntry>{{"security", text, k->moved_to.string()}}));
  // The log line joins the entry's text and its detail, with the path in brackets.
  EXPECT_EQ(env.log_lines(), std::vector<std::string>{text + " (" + k->moved_to.string() + ")"});
}

TEST(LoadOrCreateKey32Test, NewKeysAreRandom) {
  TempDir tmp;
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    auto k = load_or_create_key32(tmp / ("k" + std::to_string(i)));
    ASSERT_OK(k);
    // The raw bytes go into a set, so two equal keys would leave it with fewer than eight members.
    seen.insert(std::string(reinterpret_cast<const char*>(k->key.data()), 32));
  }
  EXPECT_EQ(seen.size(), 8u);
  EXPECT_EQ(seen.count(std::string(32, '\0')), 0u);
}

// The database library is the one our build makes: SQLCipher with FTS5 and R-Tree,
// temporary tables in memory.
TEST(StoreTest, LibraryIsSqlcipherWithFts5RtreeAndMemoryTempStore) {
  TempDir tmp;
  auto store = store_open(tmp.path());
  ASSERT_OK(store);
  sqlite3* db = store->test_handle();
  auto version = column(db, "PRAGMA cipher_version");
  ASSERT_EQ(version.size(), 1u);
  EXPECT_EQ(version[0].substr(0, 2), "4.");

  auto options = column(db, "PRAGMA compile_options");
  for (const char* want : {"ENABLE_FTS5", "ENABLE_RTREE", "TEMP_STORE=2", "HAS_CODEC"}) {
    EXPECT_NE(std::find(options.begin(), options.end(), want), options.end()) << want;
  }
  // A listed option does not prove that the module works, so a table of each kind is created. The
  // temp schema keeps both out of the store's own file.
  EXPECT_EQ(sqlite3_exec(db, "CREATE VIRTUAL TABLE temp.f USING fts5(x)", nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db);
  EXPECT_EQ(sqlite3_exec(db, "CREATE VIRTUAL TABLE temp.r USING rtree(id, a, b)", nullptr, nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db);
  EXPECT_EQ(column(db, "PRAGMA temp_store"), std::vector<std::string>{"0"});  // the build's default, 2, applies
}

}  // namespace
}  // namespace korvel
