// The Cloud across own devices: which own devices keep the Cloud, the Cloud outbox of
// files waiting for them, saving a file into the Cloud, the queue worker that places
// queued files, and the "file" push between own devices with its receiving side.
//
// Storage device: an own device whose record is not removed and whose kind is "nas",
// "server" or "desktop"; only those keep a plain Cloud folder and take Cloud pushes.
//
// Outbox (in the link data directory):
//   cloud_outbox/        one regular file per queued file; its name is its key
//   cloud_outbox.json    {name: {"only": id|null, "copies": n, "done": [id, ...]}},
//                        pretty-printed, written whole through a temporary file
// The map and the folder are not kept in step by force: a listed file without a record
// reads as {only null, copies 1, done []}, except while a save may still be adding its
// record (the worker then leaves it to that save); a record whose file is gone is dropped
// at the end of the next worker run.
//
// Locks: the outbox lock of the feature's state is held only to copy, insert, remove or
// retain records; never across a file operation, a network wait, a log line or an event.
// The worker's running flag and the byte counters are atomics. Nothing here holds two
// node locks at once.
//
// Threads: every call may come from any thread; pushes, fetches and the worker run as
// tasks on the node's executor, their file work on the blocking pool.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/blake3.h"
#include "base/error.h"
#include "core/link/feature.h"
#include "core/link/link_state.h"
#include "core/link/sec.h"
#include "core/service/commands.h"
#include "core/vault_content.h"
#include "core/vault_files.h"
#include "features/cloud/cloud_ports.h"
#include "features/delivery/delivery_ports.h"

namespace korvel {

class LinkNode;
using Link = std::shared_ptr<LinkNode>;
namespace p2p {
class RecvStream;
}

std::shared_ptr<const Feature> cloud_nodes_feature();

// ---- records and state ----------------------------------------------------------------

// The outbox record of one queued file is core/vault_files.h's Queued.
using OutboxMap = std::map<std::string, Queued>;

// One listed queued file.
struct OutboxEntry {
  std::string name;
  uint64_t size = 0;
  int64_t mtime = 0;  // Unix ms
};

// One push, as the worker starts it; replaceable in tests to stand in for a push that
// never ends. Returns the stored name.
using CloudPush = std::function<asio::awaitable<Result<std::string>>(
    Link node, std::string device, std::filesystem::path path, std::optional<std::pair<std::string, std::string>> transfer)>;

// Event: what the Cloud holds changed (a run of saves, pushes or moves ended), so that
// whoever builds the Cloud overview rebuilds it.
struct CloudFilesChanged {};

struct CloudNodesState {
  std::mutex outbox_mu;
  OutboxMap outbox;
  std::atomic<uint64_t> pushed_bytes{0};
  std::atomic<uint64_t> received_bytes{0};
  // Set at attach, before the node exists; empty: cloud_send_item.
  CloudPush push;
  // The bulk imports running now (bulk_import_active).
  std::atomic<int> bulk_imports{0};
  // Under outbox_mu: saves whose outbox copy may be listed before its record exists. A
  // pass leaves a file without a record alone while this is not 0, so that it never
  // places such a file by the default rule; the save's own worker call, or a later pass,
  // takes it with its record.
  int saves_placing = 0;
  // Test hook: awaited by a save once its outbox copy is listed, before its record is
  // added.
  std::function<asio::awaitable<void>(Link)> test_outbox_copied;
  // Test hook: stands in for the folder sync that makes the copies of saves and passes
  // durable (empty: the real one).
  std::function<Status(const std::filesystem::path&)> test_folder_sync;
};
// REQUIRES: the node carries this feature.
CloudNodesState& cloud_nodes_state(LinkNode& node);

// ---- storage devices and the storage mode ---------------------------------------------

inline constexpr uint64_t kMirrorCopiesWanted = 2;
inline constexpr std::chrono::seconds kProbeLimit{10};

inline constexpr std::string_view kNoStorageText =
    "Облако хранится на персональном компьютере, сервере или NAS — добавьте такое устройство: «Система» → «Добавить»";
inline constexpr std::string_view kNotStorageTargetText =
    "сохранить в Облако можно только на свой персональный компьютер, сервер или NAS";
inline constexpr std::string_view kBadDefaultText = "устройство по умолчанию — свой персональный компьютер, сервер или NAS";
inline constexpr std::string_view kUnknownModeText = "неизвестный режим хранения";

// Paired own devices that are storage devices, in paired-list order.
std::vector<std::string> own_stationary_device_ids(LinkNode& node);
// The candidates with a ping (kProbeLimit each, one after another) for every device the
// check table does not mark on line, when `probe`.
asio::awaitable<std::vector<StorageCandidate>> cloud_storage_nodes_probed(Link node, bool probe);
// storage_set: validates, updates the shared register (a newer ver), saves, sends,
// journals; republishes the link state in every case but a failure.
Status cloud_storage_mode_set(LinkNode& node, std::string_view mode, std::string_view device);
// device_kind: only "tablet" and "phone" are taken; anything else changes nothing.
void set_platform_kind(LinkNode& node, std::string_view kind);
// Drops this device's own record when it is marked removed.
std::vector<DevRec> peers_without_self(LinkNode& node, std::vector<DevRec> recs);

// ---- file names -----------------------------------------------------------------------

// The longest file name a push, a save or the outbox takes, in bytes.
inline constexpr std::size_t kNameMaxBytes = 240;
// Names of sealed copies kept for another device.
inline constexpr std::string_view kInternalPrefix = ".korvel-tarni-";

// The name when free in `dir`, else "{stem} ({n}){ext}" with the first free n.
std::filesystem::path unique_path_in_dir(const std::filesystem::path& dir, std::string_view name);
// clean_file_name, then cut to kNameMaxBytes on a character boundary keeping the
// extension where it fits.
std::string cloud_clean_name(std::string_view name);
// ---- the outbox -----------------------------------------------------------------------

std::filesystem::path cloud_outbox_folder(const LinkNode& node);
// Regular files only; no links, no names beginning with "." or ending in ".part", no
// files dated before 1970. Folder order. Missing folder: empty.
std::vector<OutboxEntry> cloud_outbox_files(const LinkNode& node);
// Writes cloud_outbox.json from a copy of the map; a failure is one log line.
void cloud_outbox_save(LinkNode& node);
// {"bytes", "copies": rows, "count"}.
nlohmann::json cloud_outbox_counts(LinkNode& node);
nlohmann::json cloud_outbox_rows(const std::vector<OutboxEntry>& listing, const OutboxMap& map);
// The map as written, and its reader (missing members read as null, 0 and []).
std::string outbox_to_text(const OutboxMap& map);
Result<OutboxMap> outbox_from_text(std::string_view text);
// Reads cloud_outbox.json by the state-file rule (a broken file is moved aside).
OutboxMap cloud_outbox_load(const std::filesystem::path& data_dir, Environment* env = nullptr);

// ---- saving ---------------------------------------------------------------------------

// 16 lower-case hex characters from 8 random bytes.
std::string cloud_batch_id();
// The outcome of a save into this device's own Cloud: stored, waiting for the Cloud to be
// opened (neither flag), or failed with its text.
struct LocalSave {
  bool failed = false;
  bool stored = false;
  std::string error;
};
// Saves `source` into this device's encrypted Cloud with `meta` (name, type, album, ...),
// or queues it there while the Cloud is closed. The source file is left in place.
// The diagnostic line and journal entry of a file new in this device's Cloud; tells the
// interface and starts the family-cloud drain.
void log_saved_to_local_cloud(const Link& node, const Entry& entry);
asio::awaitable<LocalSave> local_cloud_save_task(Link node, std::filesystem::path source, FileMeta meta);
// One save; true when the file was stored, or when the outbox holds its own copy and its
// record. `run`: start the worker and the overview afterwards.
asio::awaitable<bool> cloud_save(Link node, std::filesystem::path source, std::optional<std::string> to,
                                 std::string batch, bool run);
asio::awaitable<void> cloud_save_task(Link node, std::filesystem::path source, std::optional<std::string> to);
// Asks for the Cloud overview to be rebuilt and pushed (emits CloudFilesChanged; nothing
// without the feature that builds it).
void cloud_overview_start(const Link& node);
// One worker run, then the Cloud overview.
asio::awaitable<void> cloud_refresh(Link node);
// True while a bulk import runs: saves leave out their per-file toasts and journal lines.
bool bulk_import_active(LinkNode& node);

// ---- the queue worker and pushes ------------------------------------------------------

inline constexpr std::chrono::seconds kPushCheckEvery{10};
inline constexpr std::chrono::seconds kPushStallLimit{180};
inline constexpr std::string_view kStallText = "передача зависла — повторю, когда узел ответит";
// The code of that failure (Error::code), which the queue acts on.
inline constexpr std::string_view kStallCode = "stalled";

asio::awaitable<void> cloud_queue_worker(Link node);
// Pushes one file to an own device with the request "file"; the receiver's stored name.
asio::awaitable<Result<std::string>> cloud_send_item(Link node, std::string device, std::filesystem::path path,
                                                     std::optional<std::pair<std::string, std::string>> transfer,
                                                     bool cloud, bool replace);
// The receiving side of "file": the answer, or the error the server answers.
asio::awaitable<Result<nlohmann::json>> recv_pushed_file(Link node, std::string peer, nlohmann::json header,
                                                         p2p::RecvStream& stream);
// Announces the open outgoing transfers to `device` ("xfer_announce"); never fails.
asio::awaitable<void> transfer_announce(Link node, std::string device);

// ---- fetching a file of a storage device ------------------------------------------------

// Downloads `name` of the own device into `dest` through "<dest stem>.part"; no resume,
// the whole file each time.
asio::awaitable<Status> recv_file_part(Link node, std::string device, std::string name, std::filesystem::path dest);
// A local path of the file: this device's own Cloud file itself, else a download into the
// open cache.
asio::awaitable<Result<std::filesystem::path>> fetch_file(Link node, std::string device, std::string name);

// ---- command rows -----------------------------------------------------------------------

std::span<const CommandRow> cloud_nodes_command_rows();

}  // namespace korvel
