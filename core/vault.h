// The vault: this device's encrypted store behind the local Cloud («локальное Облако»).
//
// Everything in it (the index, every module's documents, content files, site data) is
// sealed with one 32-byte master key. The master key is never stored in clear: key.json
// holds protected copies of it, one opened by the PIN and one opened by the device key,
// and the vault is usable only while it is open, that is while the master key sits in
// memory. Closing overwrites the key with zeros.
//
// Files under <data dir>/tarni_local (every file 0600, folders 0700):
//   key.json      KeyFile, pretty JSON with a two-space indent, no final line break:
//                   {"v":1,"kdf":{"alg","m_kib","t","p","salt"},"wrapped":"…","ext":"…","dev":"…"}
//                 "wrapped" and "ext" are always written (at least one empty), "dev" only
//                 when there is a device copy. Reading: "v" and "kdf" required, the texts
//                 empty when missing, other keys ignored, a repeated key refused.
//   index.bin     sealed(master key, compact JSON of the Index, aad = index label)
//   docs/<name>.bin  sealed(master key, document bytes, aad = document label ‖ name)
//   docs.log      the commits not yet made durable in index.bin and docs/, one record each:
//                   u32 LE length of H ‖ H ‖ the documents' blobs ‖ index blob
//                 H = sealed(master key, u8 document count ‖ per document: u8 name length ‖
//                 name ‖ u64 LE blob length ‖ its 16-byte tag ‖ then u64 LE index blob length ‖
//                 its tag, aad = log label); each blob is exactly what docs/<name>.bin or
//                 index.bin holds. An index save is a record of no document. Zero bytes
//                 may follow the last record (room the next records are written into);
//                 reading ends at the first record that is short or does not open.
// A commit (a document write, an index save) writes its record to docs.log after the last
// one and syncs it once (unless the caller let it wait for the next sync), and that is all
// it writes. The log grows by a chunk of zeros at a time, so most records land on bytes the
// file already has and their sync commits no new length. Until the next checkpoint the
// open state keeps the documents' and the index's last blobs, and reads take them from
// there. A checkpoint
// (the log past a size, a close) writes each of them to its file durably (temporary
// file, sync, rename; then one sync of each folder), then empties the log. Opening replays the log: every whole
// record's files are written again durably, a torn last record is cut off, and a store
// without docs.log opens as before. So an acknowledged commit survives a crash, neither
// file is ever left torn, and docs/ and index.bin always hold one checkpoint's state.
// Sealed blob: 24-byte random nonce ‖ XChaCha20-Poly1305 ciphertext ‖ 16-byte tag.
// Base64 is the standard alphabet with canonical "=" padding.
//
// Key hierarchy:
//   PIN key     = Argon2id(PIN, the Kdf record)                  (pin_key_derive)
//   KEK         = hkdf32(PIN key, KEK label)
//   PIN copy    = seal(KEK, master key, aad = key-wrap label)    72 bytes; "wrapped" is its
//                 Base64, or "ext" the Base64 of the system key store's protect() of it
//   device key  = hkdf32(link.key secret, device label), kept in memory only
//   device copy = "dev": Base64 of the device key store's protect(master key); the
//                 built-in store seals without associated data (72 bytes)
//
// Locks. The vault lock guards the open state only: held for a moment to test or copy,
// and across the file I/O of document writes, index changes, the index read of an unlock
// and the re-wrap of a PIN change. No lock is held while the diagnostic log is called. It is not re-entrant: inside with_open() call only functions that take the
// open state as an argument. The key-file lock orders every read-modify-write of
// key.json, so two writers (a PIN change and the device-copy upkeep) never lose each
// other's change. Order: vault lock, then key-file lock; never the other way round. One
// core runs per data directory (core.lock), so these in-process locks are enough.
//
// Every operation is synchronous and does blocking file I/O: run it on the blocking pool.
// Wrong PINs are not counted here; the callers that take a PIN from the user pause.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/clock.h"
#include "base/codec.h"
#include "base/error.h"
#include "base/json.h"
#include "core/crypto.h"
#include "core/environment.h"
#include "core/pin_kdf.h"

namespace korvel {

// ---------------------------------------------------------------------------
// Texts that callers compare or show

inline constexpr std::string_view kVaultClosedText = "локальное Облако закрыто — введите PIN";
inline constexpr std::string_view kVaultClosedShortText = "локальное Облако закрыто";
inline constexpr std::string_view kVaultExistsText = "локальное Облако уже создано";
inline constexpr std::string_view kVaultWrongPinText = "неверный PIN";
inline constexpr std::string_view kVaultNoPinCopyText =
    "Облако на этом устройстве не защищено PIN — оно открывается ключом устройства";
inline constexpr std::string_view kVaultNoDeviceKeyText = "нет ключа устройства";
inline constexpr std::string_view kVaultNoDeviceCopyText = "ключ устройства для локального Облака не сохранён";

// «локальное Облако закрыто — введите PIN», kind kLocked.
Error vault_closed_error();

// ---------------------------------------------------------------------------
// Primitives (no lock, no vault state)

// nonce ‖ ciphertext ‖ tag of `plaintext` under `key` with `aad` bound. Never fails.
Bytes vault_seal(KeyView key, ByteView plaintext, ByteView aad);
// The plaintext; «слишком короткий шифротекст» under 40 bytes, «не расшифровать» for a
// wrong key, wrong associated data or a damaged blob (both kCrypto).
Result<Bytes> vault_unseal(KeyView key, ByteView blob, ByteView aad);
// Replaces the file whole (sibling temporary file, fsync, rename), mode 0600. A crash
// leaves the old or the new content. The folder must exist.
Status fs_write_atomic(const std::filesystem::path& path, std::string_view bytes);

// ---------------------------------------------------------------------------
// Key store seam

// Protects bytes with a key this device holds elsewhere. Shared between the vault and
// whoever made it; may be called from any thread.
class KeyStore {
 public:
  virtual ~KeyStore() = default;
  virtual Result<Bytes> protect(ByteView bytes) = 0;
  virtual Result<Bytes> unprotect(ByteView bytes) = 0;
};

// ---------------------------------------------------------------------------
// Records

// The content of key.json.
struct KeyFile {
  uint32_t v = 1;
  Kdf kdf;
  std::string wrapped;  // Base64 of the PIN copy, or empty
  std::string ext;      // Base64 of the system store's protect(PIN copy), or empty
  std::string dev;      // Base64 of the device copy, or empty

  bool has_pin_copy() const { return !wrapped.empty() || !ext.empty(); }
  bool has_device_copy() const { return !dev.empty(); }
  bool operator==(const KeyFile&) const = default;
};

// The text of key.json, and its reader (the JSON reader's errors).
std::string keyfile_to_text(const KeyFile& kf);
Result<KeyFile> keyfile_from_text(std::string_view text);

// The index record of one document.
struct DocMeta {
  uint64_t ver = 0;                     // Unix ms of the last write, or previous + 1
  std::map<std::string, uint64_t> sent;  // storage node id → ver of the copy it holds

  bool operator==(const DocMeta&) const = default;
};
// {"ver","sent"}, both always written; "ver" required when read.
json::OrderedJson to_json(const DocMeta& m);
// Reads the DocMeta at `path` of a document; the typed accessors' errors of base/json.h.
Status read_at(const json::OrderedJson& v, const std::string& path, DocMeta& out);

// The vault's index. Compact JSON, keys in this order: "files" and "docs" always,
// "areas" and "area_gone" only when not empty. On read, "files" and "docs" are empty when
// missing, other keys are ignored, "ver" is required in each DocMeta. The file entries
// and the area sums belong to their own modules and are kept here as they were read; a
// file entry that does not read as one (core/vault_files.h) makes the Index unreadable.
struct Index {
  std::vector<json::OrderedJson> files;                          // in stored order
  std::map<std::string, DocMeta> docs;                           // document name → meta
  std::map<std::string, json::OrderedJson> areas;                // area name → sums
  std::map<std::string, std::vector<std::string>> area_gone;     // node file → node ids

  bool operator==(const Index&) const = default;
};

std::string index_to_text(const Index& index);
Result<Index> index_from_text(std::string_view text);

// A loaded site-area index; its make-up belongs to the site areas, which derive from it.
struct AreaCacheEntry {
  virtual ~AreaCacheEntry() = default;
};

// The open docs.log and what it covers (core/vault_index.cpp).
struct VaultLog;

// The open state. Lives only inside the vault while it is open.
struct OpenVault {
  Index index;
  std::map<std::string, std::unique_ptr<AreaCacheEntry>> area_cache;  // loaded site-area indexes
  SecretKey master_key;                                 // wiped when the state goes
  mutable std::shared_ptr<VaultLog> log;                // opened at the first commit
};

// The failure of a checkpoint that a commit of `state` started and that is not reported
// yet, taken out. REQUIRES: as vault_save_index.
std::optional<Error> vault_take_checkpoint_failure(const OpenVault& state);

// ---------------------------------------------------------------------------
// The vault object

// The vault's folder in the data directory `data_dir` (Vault::root()).
inline std::filesystem::path vault_root(const std::filesystem::path& data_dir) { return data_dir / "tarni_local"; }

class Vault {
 public:
  // Use vault_new.
  Vault(std::filesystem::path data_dir, std::shared_ptr<KeyStore> system_store, std::shared_ptr<Clock> clock,
        std::shared_ptr<Environment> env);
  Vault(const Vault&) = delete;
  Vault& operator=(const Vault&) = delete;

  const std::filesystem::path& root() const { return root_; }              // <data>/tarni_local
  const std::filesystem::path& pending_dir() const { return pending_; }    // <data>/cache/tarni-pending
  std::filesystem::path keyfile_path() const { return root_ / "key.json"; }
  std::filesystem::path index_path() const { return root_ / "index.bin"; }
  const std::shared_ptr<KeyStore>& system_store() const { return system_store_; }
  std::shared_ptr<KeyStore> device_store() const;
  Clock& clock() const { return *clock_; }
  // Where the vault's log lines and journal entries go (its node's environment).
  Environment& env() const { return *env_; }

  // Runs f(OpenVault&) under the vault lock and returns its result; while closed returns
  // vault_closed_error() without calling f. f must return Status or Result<T> and must
  // not call an operation that takes the vault lock itself.
  // A checkpoint that failed after a durable commit inside f is logged once the lock is
  // let go: the commit stands, and a later one, once the log has grown further, tries the
  // checkpoint again (logging nothing until one succeeds).
  template <class F>
  auto with_open(F&& f) -> std::invoke_result_t<F, OpenVault&> {
    using R = std::invoke_result_t<F, OpenVault&>;
    std::optional<Error> unplaced;
    R done = [&]() -> R {
      std::lock_guard lock(mu_);
      if (!open_) return fail(vault_closed_error());
      R r = f(*open_);
      unplaced = vault_take_checkpoint_failure(*open_);
      return r;
    }();
    if (unplaced) log_checkpoint_failure(*unplaced);
    return done;
  }
  // vault_retire was called.
  bool retired() const { return retired_.load(); }

 private:
  friend struct VaultAccess;  // the operations in vault.cpp

  void log_checkpoint_failure(const Error& e) const;

  const std::filesystem::path root_;
  const std::filesystem::path pending_;
  const std::shared_ptr<KeyStore> system_store_;
  const std::shared_ptr<Clock> clock_;
  const std::shared_ptr<Environment> env_;

  mutable std::mutex store_mu_;  // guards device_store_ only, for a moment
  std::shared_ptr<KeyStore> device_store_;

  std::mutex keyfile_mu_;  // one read-modify-write of key.json at a time
  std::mutex mu_;          // the vault lock: guards open_
  std::unique_ptr<OpenVault> open_;
  std::atomic<bool> retired_{false};
};

// A closed vault for `data_dir`; touches no file. Without a system store the device store
// is none until vault_device_key_init. `clock` (default: the process clock) stamps
// document versions. `env` (default: the process's, on that clock) takes the vault's log
// lines and journal entries.
std::shared_ptr<Vault> vault_new(const std::filesystem::path& data_dir,
                                 std::shared_ptr<KeyStore> system_store = nullptr,
                                 std::shared_ptr<Clock> clock = nullptr, std::shared_ptr<Environment> env = nullptr);

// key.json exists in the root and is a regular file (its content does not matter).
bool vault_exists(const Vault& v);
// The open state is present. Takes the vault lock.
bool vault_is_open(Vault& v);
// A copy of the master key (wiped when the copy goes), or vault_closed_error().
Result<SecretKey> vault_master_key(Vault& v);
// Installs `state` as the open state, wiping and dropping one that was there.
void vault_install_open(Vault& v, std::unique_ptr<OpenVault> state);
// Runs `load` and installs the state it returns, both under the vault lock, so that no
// change saved meanwhile is overwritten by an older read; an error of `load` leaves the
// vault as it was. `load` must not take the vault lock.
Status vault_load_open(Vault& v, const std::function<Result<std::unique_ptr<OpenVault>>()>& load);
// Closes the vault: wipes the master key and drops the open state. Closed stays closed.
void vault_lock(Vault& v);
// Closes the vault for the rest of this object's life: every later open or creation
// fails with vault_closed_error() and writes nothing (no log replay, key file, record or
// index). For a core that ends while tasks of it may still be running, as a device stopped
// inside a test program: the next start on the same folder then owns the folder alone,
// where a second writer would put its stale index and records over the new ones.
void vault_retire(Vault& v);

// ---------------------------------------------------------------------------
// Key file and PIN side

// key.json; a read failure (missing included) is «ключ локального Облака» over the file
// error (kind and errno kept), a malformed file the JSON reader's error.
Result<KeyFile> vault_read_keyfile(Vault& v);
// Creates the root, then replaces key.json atomically. Takes the key-file lock.
Status vault_write_keyfile(Vault& v, const KeyFile& kf);

// Writes a new key.json whose PIN copy is made from `pin_key` (through the system store
// when there is one and it works, else "wrapped"), keeping the present device copy.
Status vault_wrap_master_key(Vault& v, KeyView master_key, const Kdf& kdf, KeyView pin_key);
// Creates the vault under a PIN and leaves it open. «локальное Облако уже создано» when it
// exists (nothing written). A failed index write leaves key.json: the vault then exists,
// closed, and opens with an empty index.
Status vault_create(Vault& v, const Kdf& kdf, KeyView pin_key);
// Opens the vault with the PIN. `kdf` and `pin_key` are the caller's derivation; when
// key.json names another Kdf the key is derived again from `pin` with the file's record.
// Errors: the key-file read, kVaultNoPinCopyText, «неверный PIN» (kDenied), the system
// store's texts, «ключ локального Облака повреждён», the index open. A failure leaves the
// vault as it was.
Status vault_unlock_pin(Vault& v, std::string_view pin, const Kdf& kdf, KeyView pin_key);
// The PIN change: under the vault lock, re-wraps the open master key under `pin_key`.
// vault_closed_error() while closed.
Status vault_rewrap(Vault& v, const Kdf& kdf, KeyView pin_key);

// ---------------------------------------------------------------------------
// Device key side

// Installs the built-in device key store (device key = hkdf32(device_secret, device
// label)) unless the vault already has a device store. Returns `v`.
Vault& vault_device_key_init(Vault& v, KeyView device_secret);
// Creates the vault with only a device copy (and a fresh default Kdf) and leaves it open.
Status vault_create_device_only(Vault& v);
// Opens the vault through the device copy. «ключ устройства» over the store's error when
// the copy does not open (another device's key.json).
Status vault_unlock_device(Vault& v);
// Adds or replaces the device copy of the open master key.
Status vault_store_device_copy(Vault& v);
// Removes the device copy; writes nothing when there is none.
Status vault_drop_device_copy(Vault& v);
// The vault's part of removing the PIN: requires the open vault («локальное Облако
// закрыто») and a device copy, then removes the PIN copies.
Status vault_pin_removal_check(Vault& v);

// ---------------------------------------------------------------------------
// Index and documents

// Reads index.bin (missing: an empty index; unreadable or not opening: «индекс локального
// Облака» over the cause; not parsing: the JSON reader's error) and installs the open
// state with `master_key`, reading and installing under the vault lock so that a change
// saved meanwhile is never replaced by the older index. On failure the key is wiped and
// the vault stays as it was.
Status vault_open_index(Vault& v, SecretKey master_key);
// Seals and commits the whole index of `state`. REQUIRES: the caller holds the vault lock
// (inside with_open) or owns a state not yet installed.
Status vault_save_index(const Vault& v, const OpenVault& state);
// Makes every commit of `state` durable in its own files and empties docs.log. REQUIRES:
// as vault_save_index.
Status vault_checkpoint(const Vault& v, OpenVault& state);
// Test hook: called with the name of each step of a commit ("log-part", "log-synced") and
// of a checkpoint ("doc-placed" after each document, "index-placed", "checkpoint-synced"
// before the log is emptied), so a crash test can end the process there. Null (the
// default) calls nothing.
void vault_test_set_fault(void (*hook)(const char* step));

// While one lives on a thread, the commits made there skip their own sync: each record
// becomes durable with the next synced commit, a checkpoint or the close. A crash before
// that loses it whole (never a part of it, nor any other commit). Only for a change that
// is made again when it is lost, as a delivered item's bookkeeping is: the item goes
// again, and the peer keeps one copy.
class VaultUnsyncedCommits {
 public:
  VaultUnsyncedCommits();
  ~VaultUnsyncedCommits();
  VaultUnsyncedCommits(const VaultUnsyncedCommits&) = delete;
  VaultUnsyncedCommits& operator=(const VaultUnsyncedCommits&) = delete;

 private:
  bool outer_;
};

// 1 to 32 bytes of a-z, 0-9, "_" and "-".
bool vault_doc_name_valid(std::string_view name);
// <root>/docs/<name>.bin; no check.
std::filesystem::path vault_doc_path(const std::filesystem::path& root, std::string_view name);
// The document's bytes, nullopt when it was never written. Errors: «имя документа»
// (checked first, also while closed), vault_closed_error(), «документ «{}» не прочитан:
// {}», and the seal errors of a damaged or misplaced file.
Result<std::optional<std::string>> vault_doc_get(Vault& v, std::string_view name);
// The document's sealed bytes as stored (what docs/<name>.bin holds after the next
// checkpoint), nullopt when it was never written. Errors: «имя документа», kLimit past
// `max_bytes`, the file's read errors. REQUIRES: as vault_save_index.
Result<std::optional<std::string>> vault_doc_sealed(const Vault& v, const OpenVault& st, std::string_view name,
                                                    std::size_t max_bytes);
// Seals and writes the document, raises its ver and saves the index, all under the vault
// lock. Errors: «имя документа», vault_closed_error(), file errors as «не сохранить данные
// локального Облака на устройстве» with the file's error, path and all, as the cause (the
// document file keeps its old content whole when its write fails).
Status vault_doc_put(Vault& v, std::string_view name, std::string_view bytes);
// One document of vault_docs_put.
struct VaultDocWrite {
  std::string_view name;
  std::string_view bytes;
};
// vault_doc_put of several documents in one commit: after a crash all of them are there
// or none is. At most 255 documents; a name may repeat (the last bytes hold). Errors as
// vault_doc_put's; every name is checked before anything is written.
Status vault_docs_put(Vault& v, std::span<const VaultDocWrite> docs);

}  // namespace korvel
