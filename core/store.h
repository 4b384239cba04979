// The encrypted key-value store of the service side, and the 32-byte key files.
//
// Files in the data directory:
//   db.key     the database key: exactly 32 random bytes, raw, mode 0600
//   korvel.db  the SQLCipher database, keyed with db.key in the raw-key form (no passphrase
//              derivation; every other cipher setting at the library's default), holding
//              one table: kv (k TEXT PRIMARY KEY, v TEXT NOT NULL)
//
// Key files are never silently replaced. One of the wrong length is moved aside as
// "<name>.bad-<unix ms>" (with a journal entry of kind "security") before a new key is
// made; one that exists but cannot be read is an error. When the store's key is new
// while a korvel.db exists, that database (and its journal files) is moved aside the
// same way, so the store starts fresh instead of failing on every start.
//
// Thread safety: a KvStore is one connection opened without the library's internal
// locking; it must be used by one thread at a time and has no lock of its own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/crypto.h"

struct sqlite3;
struct sqlite3_stmt;

namespace korvel {

class Environment;

// A key of the store or of the device: 32 bytes, wiped when dropped, compared in
// constant time.
using Key32 = SecretKey;

// Where a key given by load_or_create_key32 came from.
enum class KeyOrigin {
  kLoaded,    // read from the existing file
  kCreated,   // there was no file; a new key was made and written
  kReplaced,  // the file had the wrong length; it was moved aside and a new key written
};

struct LoadedKey32 {
  Key32 key;
  KeyOrigin origin = KeyOrigin::kLoaded;
  std::filesystem::path moved_to;  // where the old file went, when kReplaced
};

// The 32-byte key kept in the file `path` (db.key, link.key). A missing file gets a new
// random key, written 0600 (atomically; the folder is created 0700 when missing). A file
// of another length is moved aside first (see above). A file that exists but cannot be
// read gives its read error and is left as it is. A file moved aside is reported to the
// log and the security journal of `env` (nullptr: the process's).
Result<LoadedKey32> load_or_create_key32(const std::filesystem::path& path, Environment* env = nullptr);

// One open, keyed connection to korvel.db. Move-only; closing happens on destruction.
class KvStore {
 public:
  KvStore() = default;
  KvStore(KvStore&& other) noexcept;
  KvStore& operator=(KvStore&& other) noexcept;
  KvStore(const KvStore&) = delete;
  KvStore& operator=(const KvStore&) = delete;
  ~KvStore();

  bool is_open() const { return db_ != nullptr; }

  // The raw connection, for tests that check the library's own settings.
  sqlite3* test_handle() const { return db_; }

 private:
  friend Result<KvStore> store_open(const std::filesystem::path& data_dir, Environment* env);
  friend Result<std::optional<std::string>> store_get(KvStore& store, std::string_view key);
  friend Status store_put(KvStore& store, std::string_view key, std::string_view value);

  static constexpr std::size_t kMaxCachedStatements = 16;
  struct Cached {
    std::string sql;
    sqlite3_stmt* stmt = nullptr;
  };

  explicit KvStore(sqlite3* db) : db_(db) {}
  // A prepared statement for `sql`, kept on the connection for the next call; the
  // least recently used one is dropped past kMaxCachedStatements.
  Result<sqlite3_stmt*> cached(std::string_view sql);
  void close();

  sqlite3* db_ = nullptr;
  std::vector<Cached> cache_;  // most recently used last
};

// Opens (creating when missing) the store in `data_dir`: the folder (0700 when made
// here), db.key and korvel.db, then the key statement and the table statement. Each
// step's error names the step, with the operating system's or the database library's
// own text as its cause (a key that does not fit: «file is not a database»). Files moved
// aside are reported to `env` (nullptr: the process's).
Result<KvStore> store_open(const std::filesystem::path& data_dir, Environment* env = nullptr);

// The value of `key`, or nothing when it has no row.
Result<std::optional<std::string>> store_get(KvStore& store, std::string_view key);

// Inserts the row or replaces the value of an existing one.
Status store_put(KvStore& store, std::string_view key, std::string_view value);

}  // namespace korvel
