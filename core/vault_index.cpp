// The vault's index and its documents (see core/vault.h for the file formats).
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <set>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "base/dropped.h"
#include "base/fs.h"
#include "base/record_fields.h"
#include "base/utf8.h"
#include "core/crypto_labels.h"
#include "core/vault.h"
#include "core/vault_files.h"

namespace korvel {

// The open docs.log. Used only under the vault lock (or by the owner of a state not yet
// installed).
struct VaultLog {
  explicit VaultLog(int f) : fd(f) {}
  ~VaultLog() { ::close(fd); }
  VaultLog(const VaultLog&) = delete;
  VaultLog& operator=(const VaultLog&) = delete;

  const int fd;
  uint64_t size = 0;  // bytes of whole records: the next record's offset
  // The file's length. [size, allocated) holds zeros only: records written there overwrite
  // bytes that exist, so their sync is a data flush with no journal commit for a new length.
  uint64_t allocated = 0;
  // What the records since the last checkpoint left, which docs/ and index.bin do not
  // hold yet: each document's last blob (shared with readers that took it) and the index
  // blob of the last record.
  std::map<std::string, std::shared_ptr<const Bytes>, std::less<>> docs;
  std::string index_blob;
  uint64_t docs_bytes = 0;  // the sizes of the blobs in `docs`
  // A checkpoint after a durable commit that failed, not yet logged: the vault's lock is
  // held there, so with_open logs it once the lock is let go.
  std::optional<Error> checkpoint_failed;
  // After a failed checkpoint (a full disk, mostly) commits try again only once the log has
  // grown this far, so each small commit does not rewrite every file under the lock; the
  // failure is logged once until a checkpoint succeeds.
  uint64_t retry_at_size = 0;
  bool checkpoint_failing = false;
};

namespace {

namespace fs = std::filesystem;

std::string doc_aad(std::string_view name) {
  std::string aad(labels::kVaultDocPrefix);
  aad.append(name);
  return aad;
}

Error name_error() { return Error(ErrorKind::kInvalid, "имя документа"); }

// The records' one field lists, in their written order (see core/vault.h).
constexpr auto doc_meta_fields() {
  return std::tuple{jrec::field("ver", &DocMeta::ver, jrec::Presence::kRequired), jrec::field("sent", &DocMeta::sent)};
}

constexpr auto index_fields() {
  using jrec::Presence;
  using jrec::Write;
  return std::tuple{jrec::field("files", &Index::files, Presence::kOptional), jrec::field("docs", &Index::docs),
                    jrec::field("areas", &Index::areas, Presence::kDefaulted, Write::kUnlessEmpty),
                    jrec::field("area_gone", &Index::area_gone, Presence::kDefaulted, Write::kUnlessEmpty)};
}

}  // namespace

json::OrderedJson to_json(const DocMeta& m) { return jrec::write_fields(m, doc_meta_fields()); }

Status read_at(const json::OrderedJson& v, const std::string& path, DocMeta& out) {
  return jrec::read_fields_at(v, path, out, doc_meta_fields());
}

std::string index_to_text(const Index& index) { return json::dump_compact(jrec::write_fields(index, index_fields())); }

Result<Index> index_from_text(std::string_view text) {
  json::OrderedJson doc = TRY(json::parse_ordered(text));
  Index index;
  TRY(jrec::read_fields_at(doc, std::string(), index, index_fields()));
  // The entries stay as stored, but one that cannot be read makes the whole Index
  // unreadable: a reader skipping it would lose that file from every list unseen.
  for (std::size_t i = 0; i < index.files.size(); ++i) TRY(entry_from_json(index.files[i], fmt::format("files[{}]", i)));
  return index;
}

namespace {

// The log checkpoints once it holds kLogFoldRatio times the bytes a checkpoint writes
// (the last blob of each document in it and the index), at least kLogCheckpointBytes and
// at most kLogMaxBytes. A checkpoint costs a few syncs plus those bytes, so for a large
// document, written whole by every change, each commit still pays only a small constant
// share of it instead of a checkpoint every few commits; replaying at open stays short,
// and the log's bytes stay bounded whatever the size of the documents.
constexpr uint64_t kLogCheckpointBytes = uint64_t{8} << 20;
constexpr uint64_t kLogMaxBytes = uint64_t{32} << 20;
constexpr uint64_t kLogFoldRatio = 64;
// The room a record that does not fit adds to the log, in zeros: one journal commit for the
// new length then serves about a thousand chat-sized records, and the log's file stays
// within kLogMaxBytes plus one chunk. A record of more than a quarter of it is written past
// the end alone: the few like it that the room would still hold do not pay for its zeros
// (a 600 KB conversation wrote 400 KB of them on every commit, and none ever fit).
constexpr uint64_t kLogChunkBytes = uint64_t{1} << 20;
constexpr uint64_t kLogRoomRecordMax = kLogChunkBytes / 4;

// The zeros of the room, written from one block instead of a buffer zeroed per commit. It
// is never written, so its pages stay the system's shared zero page and cost no memory.
char g_room_zeros[kLogChunkBytes];

std::string_view room_zeros(uint64_t bytes) {
  return std::string_view(g_room_zeros, static_cast<std::size_t>(std::min(bytes, kLogChunkBytes)));
}

std::atomic<void (*)(const char*)> g_fault{nullptr};
thread_local bool t_unsynced = false;
void fault(const char* step) {
  if (auto hook = g_fault.load()) hook(step);
}

fs::path log_path(const Vault& v) { return v.root() / "docs.log"; }

Error write_error(int err, const fs::path& p) { return Error::from_errno(err, "не записать " + path_to_text(p)); }

Status sync_folder(const fs::path& dir) {
  if (Status s = fsync_folder(dir); !s) return fail(write_error(s.error().sys_errno(), dir));
  return {};
}

void put_u64(std::string& out, uint64_t x) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((x >> (8 * i)) & 0xff));
}
uint64_t get_u64(std::string_view s, std::size_t at) {
  uint64_t x = 0;
  for (int i = 7; i >= 0; --i) x = (x << 8) | static_cast<uint8_t>(s[at + static_cast<std::size_t>(i)]);
  return x;
}

// The blob's tag (its last bytes), or nothing for an empty blob.
std::string_view tag_of(std::string_view blob) {
  return blob.size() >= kTagLen ? blob.substr(blob.size() - kTagLen) : std::string_view();
}

// Writes the pieces one after another from `at`, at most `limit` bytes of them; returns
// how many it wrote.
Result<uint64_t> pwritev_all(int fd, std::span<const std::string_view> pieces, uint64_t at, uint64_t limit,
                             const fs::path& p) {
  std::vector<iovec> iov;
  iov.reserve(pieces.size());
  uint64_t left = limit;
  for (std::string_view piece : pieces) {
    if (left == 0) break;
    const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(piece.size(), left));
    if (n == 0) continue;
    iov.push_back(iovec{const_cast<char*>(piece.data()), n});
    left -= n;
  }
  uint64_t written = 0;
  std::size_t first = 0;
  while (first < iov.size()) {
    const int count = static_cast<int>(std::min<std::size_t>(iov.size() - first, IOV_MAX));
    const ssize_t n = ::pwritev(fd, iov.data() + first, count, static_cast<off_t>(at + written));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(write_error(errno, p));
    }
    written += static_cast<uint64_t>(n);
    // Past what went out: whole pieces dropped, a partial one shortened.
    std::size_t done = static_cast<std::size_t>(n);
    while (first < iov.size() && done >= iov[first].iov_len) done -= iov[first++].iov_len;
    if (first < iov.size()) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + done;
      iov[first].iov_len -= done;
    }
  }
  return written;
}

// The log of `st`, opened (and emptied) at its first commit. Whatever the file holds then
// belongs to no open state: opening replayed it, or the vault is new.
Result<VaultLog*> log_of(const Vault& v, const OpenVault& st) {
  if (st.log) return st.log.get();
  const fs::path p = log_path(v);
  const int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(write_error(errno, p));
  auto log = std::make_shared<VaultLog>(fd);
  // The records are durable only once the log's own name is.
  if (::fsync(fd) != 0) return fail(write_error(errno, p));
  TRY(fsync_folder(v.root()));
  st.log = std::move(log);
  return st.log.get();
}

// Puts what the log holds into docs/ and index.bin, durably, then empties the log. A cut
// anywhere in between leaves the log whole, and opening writes the same files again.
Status checkpoint(const Vault& v, const OpenVault& st) {
  if (!st.log || st.log->size == 0) return {};
  VaultLog& log = *st.log;
  if (!log.docs.empty()) {
    TRY(ensure_private_dir(v.root() / "docs"));
    // Each file's data is durable before its rename; the names of all of them become
    // durable with one flush of each folder, before the log that holds them all is emptied.
    for (const auto& [name, blob] : log.docs) {
      TRY(write_file_atomic_folder_later(vault_doc_path(v.root(), name), as_text(*blob)));
      fault("doc-placed");
    }
    TRY(sync_folder(v.root() / "docs"));
  }
  TRY(write_file_atomic_folder_later(v.index_path(), log.index_blob));
  fault("index-placed");
  TRY(sync_folder(v.root()));
  fault("checkpoint-synced");
  // Emptied, not rewound: the old records must never sit behind new ones, and the next
  // commit zeros its room afresh.
  if (::ftruncate(log.fd, 0) != 0 || ::fsync(log.fd) != 0) return fail(write_error(errno, log_path(v)));
  log.size = 0;
  log.allocated = 0;
  log.docs.clear();
  log.docs_bytes = 0;
  log.index_blob.clear();
  log.retry_at_size = 0;
  log.checkpoint_failing = false;
  return {};
}

// Whether the log has grown enough to checkpoint (see kLogFoldRatio).
bool log_due(const VaultLog& log) {
  const uint64_t folded = log.docs_bytes + log.index_blob.size();
  const uint64_t limit = std::clamp(folded * kLogFoldRatio, kLogCheckpointBytes, kLogMaxBytes);
  return log.size >= limit;
}

// A document of a commit: its name and its sealed blob, which the log keeps as it is.
struct DocBlob {
  std::string_view name;
  std::shared_ptr<const Bytes> blob;
};

// One commit: the record (the documents' blobs and the index of `st`) is written after the
// last one and synced; the files wait for the checkpoint. A failure takes the record back
// out, so a commit reported as failed never comes back at the next open.
Status log_commit(const Vault& v, const OpenVault& st, std::span<const DocBlob> docs) {
  // A state made before the vault was retired (a creation under way) commits nothing.
  if (v.retired()) return fail(vault_closed_error());
  TRY(ensure_private_dir(v.root()));
  VaultLog& log = *TRY(log_of(v, st));
  const KeyView key = st.master_key.view();
  const std::string text = index_to_text(st.index);
  const Bytes index_blob = vault_seal(key, as_bytes(text), as_bytes(labels::kVaultIndex));

  std::string head;
  head.push_back(static_cast<char>(docs.size()));
  std::size_t body = 0;
  for (const DocBlob& d : docs) {
    const std::string_view blob = as_text(*d.blob);
    head.push_back(static_cast<char>(d.name.size()));
    head.append(d.name);
    put_u64(head, blob.size());
    head.append(tag_of(blob));
    body += blob.size();
  }
  put_u64(head, index_blob.size());
  head.append(tag_of(as_text(index_blob)));
  const Bytes sealed_head = vault_seal(key, as_bytes(head), as_bytes(labels::kVaultLog));

  // The record goes out in pieces, so a large document is not copied into it.
  std::string lead;
  for (int i = 0; i < 4; ++i) lead.push_back(static_cast<char>((sealed_head.size() >> (8 * i)) & 0xff));
  lead.append(as_text(sealed_head));
  std::vector<std::string_view> pieces;
  pieces.reserve(docs.size() + 2);
  pieces.push_back(lead);
  for (const DocBlob& d : docs) pieces.push_back(as_text(*d.blob));
  pieces.push_back(as_text(index_blob));
  const uint64_t rec_size = lead.size() + body + index_blob.size();

  const fs::path lp = log_path(v);
  const uint64_t at = log.size;
  const uint64_t end = at + rec_size;
  // Past the room: a chunk of zeros after the record goes out with it, under the same sync.
  const uint64_t room_end = end <= log.allocated           ? log.allocated
                            : rec_size <= kLogRoomRecordMax ? at + kLogChunkBytes
                                                            : end;
  const std::string_view zeros = room_zeros(room_end - std::max(end, log.allocated));
  if (!zeros.empty()) pieces.push_back(zeros);
  // Cut back to the last whole record: the room goes with the failed record, and the next
  // commit zeros its own.
  const auto undo = [&](Error e) -> Status {
    // Best effort: bytes left past `at` are overwritten by the next commit, and a replay
    // stops at the first record that does not check.
    (void)::ftruncate(log.fd, static_cast<off_t>(at));
    (void)::fdatasync(log.fd);
    log.allocated = at;
    return fail(std::move(e));
  };
  uint64_t done = 0;
  if (g_fault.load()) {
    auto part = pwritev_all(log.fd, pieces, at, rec_size / 2, lp);
    if (!part) return undo(std::move(part).error());
    fault("log-part");
    done = *part;
  }
  // The rest: the pieces past what the first part wrote.
  std::vector<std::string_view> rest;
  uint64_t skip = done;
  for (std::string_view piece : pieces) {
    const uint64_t drop = std::min<uint64_t>(skip, piece.size());
    skip -= drop;
    if (drop < piece.size()) rest.push_back(piece.substr(static_cast<std::size_t>(drop)));
  }
  const uint64_t total = rec_size + zeros.size();
  if (auto w = pwritev_all(log.fd, rest, at + done, total - done, lp); !w) return undo(std::move(w).error());
  if (!t_unsynced) {
    if (::fdatasync(log.fd) != 0) return undo(write_error(errno, lp));
    fault("log-synced");
  }
  // Durable now (or with the next sync); the files follow at the checkpoint, and readers
  // take these meanwhile.
  log.size = end;
  log.allocated = room_end;
  for (const DocBlob& d : docs) {
    auto [it, added] = log.docs.try_emplace(std::string(d.name), d.blob);
    if (!added) {
      log.docs_bytes -= it->second->size();
      it->second = d.blob;
    }
    log.docs_bytes += d.blob->size();
  }
  log.index_blob.assign(as_text(index_blob));
  // The commit is durable already; a checkpoint that fails now is tried again later.
  if (log.size >= log.retry_at_size && log_due(log)) {
    if (Status s = checkpoint(v, st); !s) {
      log.retry_at_size = log.size + kLogCheckpointBytes;
      if (!std::exchange(log.checkpoint_failing, true)) log.checkpoint_failed = std::move(s).error();
    }
  }
  return {};
}

// The document's blob that a record since the last checkpoint holds, or null.
std::shared_ptr<const Bytes> logged_blob(const OpenVault& st, std::string_view name) {
  if (!st.log) return nullptr;
  auto it = st.log->docs.find(name);
  return it == st.log->docs.end() ? nullptr : it->second;
}

// Reads records of docs.log one by one; each is checked whole (every blob opens).
class LogReader {
 public:
  LogReader(std::string_view all, KeyView key) : all_(all), key_(key) {}

  // The next whole record, or false at the end or at a record that is short or does not
  // open (the torn tail of a commit never acknowledged, or the zeros of the log's room,
  // whose length 0 opens nothing).
  bool next(std::vector<std::pair<std::string, std::string_view>>& docs, std::string_view& index) {
    docs.clear();
    if (all_.size() - pos_ < 4) return false;
    uint32_t n = 0;
    for (int i = 3; i >= 0; --i) n = (n << 8) | static_cast<uint8_t>(all_[pos_ + static_cast<std::size_t>(i)]);
    if (all_.size() - pos_ - 4 < n) return false;
    auto opened = vault_unseal(key_, as_bytes(all_.substr(pos_ + 4, n)), as_bytes(labels::kVaultLog));
    if (!opened) return false;
    head_ = as_text(*opened);
    at_ = 0;
    body_ = pos_ + 4 + n;
    uint8_t count = 0;
    if (!byte(count)) return false;
    for (uint8_t i = 0; i < count; ++i) {
      uint8_t len = 0;
      if (!byte(len) || head_.size() - at_ < len) return false;
      std::string name(head_.substr(at_, len));
      at_ += len;
      std::string_view blob, tag;
      if (!vault_doc_name_valid(name) || !blob_of(blob, tag)) return false;
      if (!vault_unseal(key_, as_bytes(blob), as_bytes(doc_aad(name)))) return false;
      docs.emplace_back(std::move(name), blob);
    }
    std::string_view tag;
    if (!blob_of(index, tag) || at_ != head_.size()) return false;
    if (!vault_unseal(key_, as_bytes(index), as_bytes(labels::kVaultIndex))) return false;
    pos_ = body_;
    return true;
  }

 private:
  bool byte(uint8_t& out) {
    if (at_ >= head_.size()) return false;
    out = static_cast<uint8_t>(head_[at_++]);
    return true;
  }
  // The next blob of the body, as long as the head says, with the tag the head holds.
  bool blob_of(std::string_view& blob, std::string_view& tag) {
    if (head_.size() - at_ < 8 + kTagLen) return false;
    const uint64_t len = get_u64(head_, at_);
    tag = std::string_view(head_).substr(at_ + 8, kTagLen);
    at_ += 8 + kTagLen;
    if (len > all_.size() - body_) return false;
    blob = all_.substr(body_, len);
    body_ += len;
    return tag_of(blob) == tag;
  }

  std::string_view all_;
  KeyView key_;
  std::size_t pos_ = 0;
  std::string head_;
  std::size_t at_ = 0;
  std::size_t body_ = 0;
};

// Writes the files of every whole record of docs.log durably and empties it. Runs before
// index.bin is read.
Status log_replay(const Vault& v, KeyView key) {
  const fs::path lp = log_path(v);
  auto bytes = read_file(lp);
  if (!bytes) {
    if (bytes.error().sys_errno() == ENOENT) return {};
    return fail(std::move(bytes).error().wrap("журнал локального Облака"));
  }
  if (bytes->empty()) return {};
  std::map<std::string, std::string_view> docs;  // name → its last blob
  std::string_view index_blob;
  LogReader reader(*bytes, key);
  std::vector<std::pair<std::string, std::string_view>> rec_docs;
  std::string_view rec_index;
  while (reader.next(rec_docs, rec_index)) {
    for (auto& [name, blob] : rec_docs) docs[name] = blob;
    index_blob = rec_index;
  }
  if (!index_blob.empty()) {
    if (!docs.empty()) TRY(ensure_private_dir(v.root() / "docs"));
    for (const auto& [name, blob] : docs) TRY(fs_write_atomic(vault_doc_path(v.root(), name), blob));
    TRY(fs_write_atomic(v.index_path(), index_blob));
  }
  const int fd = ::open(lp.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail(write_error(errno, lp));
  const bool emptied = ::ftruncate(fd, 0) == 0 && ::fsync(fd) == 0;
  const int err = errno;
  ::close(fd);
  return emptied ? Status{} : fail(write_error(err, lp));
}

}  // namespace

Status vault_open_index(Vault& v, SecretKey master_key) {
  // Read under the vault lock: read outside it, an index saved by a document write in
  // between would be replaced by the older one read here, and that write would drop out
  // of the index at the next save.
  return vault_load_open(v, [&]() -> Result<std::unique_ptr<OpenVault>> {
    TRY(log_replay(v, master_key.view()));
    auto state = std::make_unique<OpenVault>();
    auto bytes = read_file(v.index_path());
    if (!bytes) {
      // Only a missing file is an empty index; any other failure must not let the next
      // save replace the stored index with an empty one.
      if (bytes.error().sys_errno() != ENOENT) return fail(std::move(bytes).error().wrap("индекс локального Облака"));
    } else {
      auto plain = vault_unseal(master_key.view(), as_bytes(*bytes), as_bytes(labels::kVaultIndex));
      if (!plain) return fail(std::move(plain).error().wrap("индекс локального Облака"));
      state->index = TRY(index_from_text(as_text(*plain)));
    }
    state->master_key = master_key;
    return state;
  });
}

Status vault_save_index(const Vault& v, const OpenVault& state) { return log_commit(v, state, {}); }

VaultUnsyncedCommits::VaultUnsyncedCommits() : outer_(std::exchange(t_unsynced, true)) {}
VaultUnsyncedCommits::~VaultUnsyncedCommits() { t_unsynced = outer_; }

Status vault_checkpoint(const Vault& v, OpenVault& state) { return checkpoint(v, state); }

std::optional<Error> vault_take_checkpoint_failure(const OpenVault& state) {
  if (!state.log) return std::nullopt;
  return std::exchange(state.log->checkpoint_failed, std::nullopt);
}

void Vault::log_checkpoint_failure(const Error& e) const {
  drop_failure(env(), Status(std::unexpected(e)), "хранилище: записи целы в журнале, перенос в файлы повторится позже");
}

void vault_test_set_fault(void (*hook)(const char* step)) { g_fault.store(hook); }

bool vault_doc_name_valid(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

fs::path vault_doc_path(const fs::path& root, std::string_view name) {
  return root / "docs" / (std::string(name) + ".bin");
}

Result<std::optional<std::string>> vault_doc_get(Vault& v, std::string_view name) {
  if (!vault_doc_name_valid(name)) return fail(name_error());
  std::shared_ptr<const Bytes> logged;
  const SecretKey key = TRY(v.with_open([&](OpenVault& st) -> Result<SecretKey> {
    logged = logged_blob(st, name);
    return st.master_key;
  }));
  std::string read;
  if (!logged) {
    auto bytes = read_file(vault_doc_path(v.root(), name));
    if (!bytes) {
      const Error& e = bytes.error();
      if (e.sys_errno() == ENOENT) return std::optional<std::string>();
      const std::string why = e.cause() ? e.cause()->message() : e.message();
      Error out = Error::make(e.kind(), "документ «{}» не прочитан: {}", name, why);
      return fail(std::move(out).with_cause(e));
    }
    read = std::move(*bytes);
  }
  Bytes plain = TRY(vault_unseal(key.view(), logged ? ByteView(*logged) : as_bytes(read), as_bytes(doc_aad(name))));
  return std::optional<std::string>(std::string(as_text(plain)));
}

Result<std::optional<std::string>> vault_doc_sealed(const Vault& v, const OpenVault& st, std::string_view name,
                                                    std::size_t max_bytes) {
  if (!vault_doc_name_valid(name)) return fail(name_error());
  if (auto logged = logged_blob(st, name)) {
    if (logged->size() > max_bytes) return fail(ErrorKind::kLimit, "документ «{}» больше {} байт", name, max_bytes);
    return std::optional<std::string>(as_text(*logged));
  }
  auto bytes = read_file(vault_doc_path(v.root(), name), max_bytes);
  if (!bytes && bytes.error().sys_errno() == ENOENT) return std::optional<std::string>();
  return std::optional<std::string>(TRY(std::move(bytes)));
}

Status vault_doc_put(Vault& v, std::string_view name, std::string_view bytes) {
  const VaultDocWrite doc{name, bytes};
  return vault_docs_put(v, std::span(&doc, 1));
}

Status vault_docs_put(Vault& v, std::span<const VaultDocWrite> docs) {
  for (const VaultDocWrite& d : docs) {
    if (!vault_doc_name_valid(d.name)) return fail(name_error());
  }
  // The record's head counts its documents in one byte.
  if (docs.size() > std::numeric_limits<uint8_t>::max()) {
    return fail(ErrorKind::kInvalid, "слишком много документов в одной записи: {}", docs.size());
  }
  Status done = v.with_open([&](OpenVault& st) -> Status {
    TRY(ensure_private_dir(v.root()));
    TRY(ensure_private_dir(v.root() / "docs"));
    std::vector<DocBlob> blobs;
    blobs.reserve(docs.size());
    // Each name's meta as it was before this commit, to put back when the commit fails.
    std::vector<std::pair<std::string, std::optional<DocMeta>>> before;
    const uint64_t now = static_cast<uint64_t>(std::max<int64_t>(v.clock().unix_ms(), 0));
    for (const VaultDocWrite& d : docs) {
      blobs.push_back(DocBlob{
          d.name, std::make_shared<const Bytes>(vault_seal(st.master_key.view(), as_bytes(d.bytes), as_bytes(doc_aad(d.name))))});
      std::string key(d.name);
      const auto had = st.index.docs.find(key);
      if (std::none_of(before.begin(), before.end(), [&](const auto& b) { return b.first == key; })) {
        before.emplace_back(key, had == st.index.docs.end() ? std::nullopt : std::optional(had->second));
      }
      DocMeta& meta = st.index.docs[key];
      const uint64_t next = meta.ver == std::numeric_limits<uint64_t>::max() ? meta.ver : meta.ver + 1;
      meta.ver = std::max(now, next);
    }
    Status committed = log_commit(v, st, blobs);
    // The index in memory stays what the stored one says.
    if (!committed) {
      for (auto& [key, meta] : before) {
        if (meta) {
          st.index.docs[key] = *meta;
        } else {
          st.index.docs.erase(key);
        }
      }
    }
    return committed;
  });
  // A peer's request that stores a document may be answered with the top line: the
  // vault's folder goes to the cause only.
  if (!done && done.error().is(ErrorKind::kIo)) {
    return fail(done.error().wrap("не сохранить данные локального Облака на устройстве"));
  }
  return done;
}

}  // namespace korvel
