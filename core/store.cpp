#include "core/store.h"

#include <sodium.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/fs.h"
#include "base/utf8.h"
#include "core/crypto.h"
#include "core/environment.h"
#include "core/journal.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

// A key file is tiny; anything much larger is simply of the wrong length.
constexpr std::size_t kKeyFileReadCap = 4096;

constexpr const char* kReadCheckSql = "SELECT count(*) FROM sqlite_master;";
constexpr const char* kTableSql = "CREATE TABLE IF NOT EXISTS kv (k TEXT PRIMARY KEY, v TEXT NOT NULL);";
constexpr const char* kGetSql = "SELECT v FROM kv WHERE k=?1";
constexpr const char* kPutSql = "INSERT INTO kv(k,v) VALUES(?1,?2) ON CONFLICT(k) DO UPDATE SET v=?2";

std::string shown(const fs::path& p) { return path_to_text(p); }

fs::path folder_of_key(const fs::path& path) {
  fs::path parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

Error db_error(sqlite3* db, std::string message) {
  const char* text = db ? sqlite3_errmsg(db) : "out of memory";
  return Error(ErrorKind::kDatabase, std::move(message)).with_cause(Error(ErrorKind::kDatabase, text));
}

// Records a secret file that was moved aside, where the user and the developer look.
// `text` names files by their names; the detail has the full path of the moved copy.
void report_moved_aside(Environment* env, const std::string& text, const fs::path& moved_to) {
  ProcessEnvironment process;
  Environment& to = env ? *env : process;
  to.log(text + " (" + shown(moved_to) + ")");
  to.journal(kJournalSecurity, text, shown(moved_to));
}

// The time a file moved aside is named by: the environment's, else the process's.
int64_t aside_ms(const Environment* env) { return env ? env->clock()->unix_ms() : unix_ms_now(); }

std::string name_of(const fs::path& p) { return path_to_text(p.filename()); }

Result<LoadedKey32> make_new_key(const fs::path& path, KeyOrigin origin, fs::path moved_to) {
  std::array<uint8_t, Key32::kSize> raw{};
  random_bytes(raw);  // stops the process when the system's source fails
  LoadedKey32 out{Key32(raw), origin, std::move(moved_to)};
  sodium_memzero(raw.data(), raw.size());
  TRY(ensure_private_dir(folder_of_key(path)));
  TRY(write_secret_file(path, std::string_view(reinterpret_cast<const char*>(out.key.data()), Key32::kSize)));
  return out;
}

// Wipes a statement text or read buffer that held key material.
void wipe(std::string& s) {
  if (!s.empty()) sodium_memzero(s.data(), s.size());
  s.clear();
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Key files

Result<LoadedKey32> load_or_create_key32(const fs::path& path, Environment* env) {
  auto read = read_file(path, kKeyFileReadCap);
  if (!read) {
    const Error& e = read.error();
    if (e.is(ErrorKind::kNotFound)) return make_new_key(path, KeyOrigin::kCreated, {});
    // Unreadable right now (access, a folder in its place, an I/O error): replacing it
    // would lose everything kept under the old key.
    if (!e.is(ErrorKind::kLimit)) return fail(e);
  }
  if (read && read->size() == Key32::kSize) {
    LoadedKey32 out{Key32(std::span<const uint8_t, Key32::kSize>(
                        reinterpret_cast<const uint8_t*>(read->data()), Key32::kSize)),
                    KeyOrigin::kLoaded, {}};
    wipe(*read);
    return out;
  }

  const std::string length = read ? std::to_string(read->size()) : "более " + std::to_string(kKeyFileReadCap);
  if (read) wipe(*read);
  auto moved = move_aside(path, "bad", aside_ms(env));
  if (!moved) return fail(std::move(moved).error());
  auto made = make_new_key(path, KeyOrigin::kReplaced, *moved);
  report_moved_aside(env,
                     fmt::format("ключ {} неверной длины ({} байт) отложен как {}{}", name_of(path), length,
                                 name_of(*moved), made ? "; создан новый ключ" : ""),
                     *moved);
  return made;
}

// ---------------------------------------------------------------------------------------
// KvStore

KvStore::KvStore(KvStore&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {
  other.cache_.clear();
}

KvStore& KvStore::operator=(KvStore&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
    other.cache_.clear();
  }
  return *this;
}

KvStore::~KvStore() { close(); }

void KvStore::close() {
  for (Cached& c : cache_) sqlite3_finalize(c.stmt);
  cache_.clear();
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

Result<sqlite3_stmt*> KvStore::cached(std::string_view sql) {
  for (std::size_t i = 0; i < cache_.size(); ++i) {
    if (cache_[i].sql == sql) {
      // Move it to the most recently used end.
      Cached hit = std::move(cache_[i]);
      cache_.erase(cache_.begin() + static_cast<std::ptrdiff_t>(i));
      cache_.push_back(std::move(hit));
      return cache_.back().stmt;
    }
  }
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                              &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return fail(db_error(db_, "не подготовить запрос к хранилищу"));
  }
  if (cache_.size() >= kMaxCachedStatements) {
    sqlite3_finalize(cache_.front().stmt);
    cache_.erase(cache_.begin());
  }
  cache_.push_back(Cached{std::string(sql), stmt});
  return stmt;
}

namespace {

// Resets a cached statement on every path out so the next use starts clean.
class StmtUse {
 public:
  explicit StmtUse(sqlite3_stmt* s) : s_(s) {}
  ~StmtUse() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  StmtUse(const StmtUse&) = delete;
  StmtUse& operator=(const StmtUse&) = delete;

 private:
  sqlite3_stmt* s_;
};

int bind_text(sqlite3_stmt* s, int index, std::string_view text) {
  return sqlite3_bind_text64(s, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// Moves korvel.db and the journal files that belong to it aside under one time stamp.
Status move_database_aside(const fs::path& db_path, const char* why, Environment* env) {
  const int64_t ms = aside_ms(env);
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    fs::path p = db_path;
    p += suffix;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    auto moved = move_aside(p, "bad", ms);
    if (!moved) return fail(std::move(moved).error());
    report_moved_aside(env, fmt::format("{} отложен как {}: {}", name_of(p), name_of(*moved), why), *moved);
  }
  return {};
}

}  // namespace

Result<KvStore> store_open(const fs::path& data_dir, Environment* env) {
  TRY(ensure_private_dir(data_dir));
  auto key = TRY(load_or_create_key32(data_dir / "db.key", env));

  const fs::path db_path = data_dir / "korvel.db";
  if (key.origin != KeyOrigin::kLoaded) {
    // A database under the lost key could never be opened again; keep it, out of the way.
    TRY(move_database_aside(db_path, key.origin == KeyOrigin::kReplaced
                                         ? "ключ базы был неверной длины и заменён"
                                         : "ключа базы не было, создан новый",
                            env));
  }

  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(db_path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  KvStore store(raw);  // closes the handle on every failure below
  if (rc != SQLITE_OK) return fail(db_error(raw, "не открыть базу " + shown(db_path)));

  // The raw-key form: the 32 bytes are the cipher key itself, no passphrase derivation.
  char hex[Key32::kSize * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, key.key.data(), Key32::kSize);
  std::string pragma;
  pragma.reserve(64 + sizeof hex);
  pragma.append("PRAGMA key = \"x'").append(hex, Key32::kSize * 2).append("'\";");
  sodium_memzero(hex, sizeof hex);
  rc = sqlite3_exec(raw, pragma.c_str(), nullptr, nullptr, nullptr);
  wipe(pragma);
  if (rc != SQLITE_OK) return fail(db_error(raw, "не задать ключ базы " + shown(db_path)));

  // The table step reads the file first: with a key that does not fit, a read gives the
  // library's «file is not a database», while the CREATE statement alone would report a
  // misleading «out of memory».
  const std::string table_step = "не создать таблицу kv в " + shown(db_path);
  rc = sqlite3_exec(raw, kReadCheckSql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return fail(db_error(raw, table_step));
  rc = sqlite3_exec(raw, kTableSql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return fail(db_error(raw, table_step));
  return store;
}

Result<std::optional<std::string>> store_get(KvStore& store, std::string_view key) {
  const auto failed = [&] { return fail(db_error(store.db_, fmt::format("не прочитать «{}» из хранилища", key))); };
  if (!store.db_) return fail(ErrorKind::kClosed, "хранилище не открыто");
  sqlite3_stmt* s = TRY(store.cached(kGetSql));
  StmtUse use(s);
  if (bind_text(s, 1, key) != SQLITE_OK) return failed();
  int rc = sqlite3_step(s);
  if (rc == SQLITE_DONE) return std::optional<std::string>();
  if (rc != SQLITE_ROW) return failed();
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
  const int n = sqlite3_column_bytes(s, 0);
  if (!text) {
    // No pointer for a NOT NULL column: the library ran out of memory (never read n bytes of nothing).
    if (sqlite3_errcode(store.db_) == SQLITE_NOMEM) return failed();
    return std::optional<std::string>(std::string());
  }
  return std::optional<std::string>(std::string(text, static_cast<std::size_t>(n)));
}

Status store_put(KvStore& store, std::string_view key, std::string_view value) {
  const auto failed = [&] { return fail(db_error(store.db_, fmt::format("не записать «{}» в хранилище", key))); };
  if (!store.db_) return fail(ErrorKind::kClosed, "хранилище не открыто");
  sqlite3_stmt* s = TRY(store.cached(kPutSql));
  StmtUse use(s);
  if (bind_text(s, 1, key) != SQLITE_OK || bind_text(s, 2, value) != SQLITE_OK) return failed();
  if (sqlite3_step(s) != SQLITE_DONE) return failed();
  return {};
}

}  // namespace korvel
