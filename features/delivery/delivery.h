// The delivery feature: the transfer queue of file transfers between own devices, the
// transfer state recorder, the transfer totals behind the Cloud transfer progress, pause,
// resume and cancel of Cloud uploads, and the retry and cancel of one transfer.
//
// The transfer queue is one list per device ("out": files this device sends into its
// Cloud; "in": files another own device announced to it), kept in `transit.json`:
//   {"items": [TrItem, ...], "pending": [{"peer": id, "req": any JSON}, ...]}
// with the item keys in TrItem's order, pretty-printed with an indent of two; "qname",
// "announced", "hash", "have" and "note" are written only when not empty. The file is
// written atomically by one writer at a time, the last snapshot taken landing last. At
// load one malformed item is dropped with a diagnostic line while the others are kept;
// a file that cannot be read as a whole is moved aside as "transit.json.broken-<ms>"
// before anything saves over it. Items that were moving when the core stopped come back
// as "waiting" ("out") or "error" with kTransferInterrupted ("in").
//
// Requests of "korvel/link/1" served here: "xfer_announce", "xfer_retry", "xfer_cancel".
// Events: "xfer" (the queue, newest first, at most every 300 ms for progress),
// {"type":"link","kind":"file"} (every reported transfer step), "tarni_transfer" (the
// totals, at most about every 700 ms unless forced or its active/paused state changed).
//
// The Cloud side (the outbox, its worker, the family-Cloud drain) reaches this feature
// only through the functions below; this feature reaches it back through the
// TransferCloudApi (delivery_ports.h) that the Cloud nodes feature publishes (nothing happens without it,
// and the storage devices are then the kernel's cloud_storage_nodes).
//
// Thread safety: every function may be called from any worker thread or the blocking
// pool. Locks are held only for in-memory work, never across a file write, an event, a
// journal entry or a network wait; whatever leaves a lock is a copy.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/sink.h"
#include "core/file_copy.h"
#include "core/link/feature.h"
#include "core/link/link_state.h"
#include "core/link/send_file.h"
#include "platform/p2p/endpoint.h"

namespace korvel {

class LinkNode;
using Link = std::shared_ptr<LinkNode>;

std::shared_ptr<const Feature> delivery_feature();

// ---- the postman -------------------------------------------------------------------------
//
// The postman carries the chat outbox (features/chat/chat.h) to the contacts' devices over
// "korvel/chat/1", one delivery task per contact, on a runtime of its own, and announces
// this device to the contacts. It fills the chat's ChatPostmanApi and follows the events
// BackFromAway and ScreenBack (core/link/events.h) and ContactWakePairsRegistered
// (features/notify/notify.h).
//
// What it asks of the features built on it: each publishes the interface below on its
// node; while one is absent (that feature is not in the build) the postman does without,
// with one diagnostic line per node, or takes the neutral value named beside it.

// Chat sync of own devices: its task runs on the postman runtime for the life of the
// node; the reset of the announcements also resets its kick throttle.
class PostmanChatSyncApi {
 public:
  virtual ~PostmanChatSyncApi() = default;
  virtual asio::awaitable<void> task(Link node) const = 0;
  virtual void reset_kick(LinkNode& node) const = 0;
};
// Chat files: the hourly purge of old outgoing files (blocking) and the resume of a
// received file's download.
class PostmanFilesApi {
 public:
  virtual ~PostmanFilesApi() = default;
  virtual void out_purge(LinkNode& node) const = 0;
  virtual void start_download(LinkNode& node, std::string_view contact, std::string_view msg_id) const = 0;
};
// Boxes: copies of a failed queue left with holders (a task on the postman's runtime;
// its blocking steps go to that runtime's pool), and, as blocking calls, the minutely
// expiry, the note to holders that a message arrived directly, the outbox view.
class PostmanBoxesApi {
 public:
  virtual ~PostmanBoxesApi() = default;
  virtual asio::awaitable<void> deposit(Link node, std::string contact, std::vector<nlohmann::json> items) const = 0;
  virtual void expire(LinkNode& node) const = 0;
  virtual void done_request(LinkNode& node, const nlohmann::json& item) const = 0;
  virtual void emit_outbox(LinkNode& node, bool forced) const = 0;
};
// Presence. Absent: every device has priority 9, the status for a contact is {} (nothing
// in stealth mode), a received status is dropped, and no announcement task runs.
class PostmanPresenceApi {
 public:
  virtual ~PostmanPresenceApi() = default;
  virtual uint8_t device_priority(LinkNode& node, std::string_view device_id) const = 0;
  virtual std::optional<nlohmann::json> status_for(LinkNode& node, const nlohmann::json& contact) const = 0;
  virtual void on_status(LinkNode& node, const nlohmann::json& contact, std::string_view device_id,
                         const nlohmann::json& status) const = 0;
  virtual void refresh_my_status(LinkNode& node) const = 0;
  virtual asio::awaitable<void> announce_task(Link node) const = 0;
};
// Groups: the membership worker kicked by every announcement, and the group ids whose
// wake pairs are kept. Absent: nothing, no groups.
// Asks the push service to wake the contact's phones; logs its outcome only.
asio::awaitable<void> postman_push_wake(Link node, std::string contact, nlohmann::json record);
class PostmanGroupsApi {
 public:
  virtual ~PostmanGroupsApi() = default;
  virtual void kick_worker(LinkNode& node) const = 0;
  virtual std::vector<std::string> group_ids(LinkNode& node) const = 0;
};
// Contact sharing: its reminder task, started once by the first announcement.
class PostmanSharingApi {
 public:
  virtual ~PostmanSharingApi() = default;
  virtual asio::awaitable<void> task(Link node) const = 0;
};

// What the features built on the postman use of it (presence, the contact diagnosis).

// The error of a postman request: the peer's "error" text as it came, with its "code"
// (core/link/peer_answer.h), or our own text.
using PmResult = Result<nlohmann::json>;
// One request to a contact's device over "korvel/chat/1" on the cached connection or a
// new one; refused at once in stealth mode; 6 s on a cached connection, 20 s on a new
// one; an answer whose "error" is a string fails with it; a failed exchange drops the
// cached connection.
asio::awaitable<PmResult> postman_connection(Link node, p2p::NodeAddr device, nlohmann::json request);
// The cached connection or a new one, within 10 s.
asio::awaitable<std::expected<p2p::Connection, std::string>> postman_dial(Link node, p2p::NodeAddr device);
// Drops and closes ("retry") the cached connection to the device.
void postman_conn_close(LinkNode& node, std::string_view device_id);
struct DeviceListInputs {
  nlohmann::json contact;
  std::string my_id;
  nlohmann::json own_devices;
};
// Sends this user's device list ("devices") unless the same list reached that device
// before; true: the device took it, false: its version does not know the request.
asio::awaitable<Result<bool>> postman_send_device_list(Link node, std::string contact, DeviceListInputs inputs,
                                                     p2p::NodeAddr device);
// Forgets which list reached that device of the contact, so the next call sends it.
void postman_forget_device_list(LinkNode& node, std::string_view contact, std::string_view device_id);
// The «я на связи» announcement to the contacts, at once (its 60 s throttle cleared).
void postman_announce_online_now(const Link& node, std::string_view reason);

// ---- records ----------------------------------------------------------------------------

inline constexpr std::string_view kTransferInterrupted = "прервано — ждёт продолжения";
inline constexpr std::string_view kAlreadyInCloud = "уже в Облаке";
// The prefix of the Cloud's own bookkeeping files; their transfers are quiet.
inline constexpr std::string_view kTarniInternalPrefix = ".korvel-tarni-";
// What a Cloud push or fetch stops with once paused or canceled as a whole.
inline constexpr std::string_view kTransferStopped = "передача остановлена (пауза или отмена)";
inline constexpr std::string_view kTransferCanceled = "передача отменена";
inline constexpr std::size_t kTransferIdMax = 64;
inline constexpr std::chrono::seconds kTransferRequestLimit{15};

// One file transfer between own devices.
struct TrItem {
  std::string id;     // "out": 16 lower-case hex made here; "in": the sender's id
  std::string batch;
  std::string dir;    // "out" or "in"
  std::string name;
  uint64_t size = 0;
  uint64_t done = 0;
  std::string status;  // "waiting", "announced", "sending", "receiving", "done", "error", "canceled"
  std::string peer;    // "in": the sending device
  std::string error;
  uint64_t ts = 0;     // Unix ms of the last change
  std::string qname;   // "out": the copy's name in the Cloud outbox folder
  std::vector<std::string> announced;
  std::string hash;    // "out": BLAKE3, 64 hex
  std::vector<std::string> have;
  std::string note;    // kAlreadyInCloud when no transfer was needed

  bool operator==(const TrItem&) const = default;
};

// A link request waiting until its own device is on line again.
struct Pending {
  std::string peer;
  nlohmann::json req;

  bool operator==(const Pending&) const = default;
};

TrItem tritem_clone(const TrItem& item);
// "done" or "canceled".
bool tritem_finished(const TrItem& item);
nlohmann::json tritem_to_json(const TrItem& item);
// One item by the record rules (required keys, unsigned numbers, texts).
Result<TrItem> tritem_from_json(const nlohmann::json& value);
// A list of items; a malformed element is dropped and counted in `skipped`.
std::vector<TrItem> tritem_deserialize(const nlohmann::json& list, std::size_t* skipped = nullptr);
std::vector<Pending> transfer_pending_deserialize(const nlohmann::json& list, std::size_t* skipped = nullptr);

struct TransferSaved {
  std::vector<TrItem> items;
  std::vector<Pending> pending;
  std::size_t skipped = 0;  // malformed elements left out
};
// The document {items, pending}; missing keys read as empty lists. Fails only when the
// text is not JSON or not an object, or a key holds no list.
Result<TransferSaved> transfer_saved_visit_map(std::string_view text);
std::string transfer_saved_text(const std::vector<TrItem>& items, const std::vector<Pending>& pending);
// Sets back the items that were moving (see the file comment).
void transfer_repair(std::vector<TrItem>& items);

// ---- the transfer queue ----------------------------------------------------------------------

// Saves `transit.json` from the node's queue and pending list; never fails towards the
// caller.
void transfer_save(LinkNode& node);
// Copies of the queue and of the pending list.
std::vector<TrItem> transfer_snapshot(LinkNode& node);
std::vector<Pending> transfer_pending(LinkNode& node);
// A copy of the first item with this id.
std::optional<TrItem> transfer_find(LinkNode& node, std::string_view id);
// Runs `change` on the first item with this id under the queue lock (it must only change
// the item); false when there is none. Neither saves nor publishes.
bool transfer_change(LinkNode& node, std::string_view id, const std::function<void(TrItem&)>& change);

void transfer_enqueue_out(const Link& node, std::string qname, std::string name, uint64_t size, std::string batch);
void transfer_mark_in_cloud(const Link& node, std::string_view id);
void transfer_mark_error(const Link& node, std::string_view id, bool ok, std::string_view failure);
void transfer_cancel_item(const Link& node, const TrItem& copy);
void transfer_clear_finished(const Link& node);
bool transfer_set_waiting(LinkNode& node, std::string_view id);
bool transfer_set_announced(LinkNode& node, std::string_view id);
bool transfer_is_canceled(LinkNode& node, std::string_view id);

struct TransferOpen {
  std::string id;
  std::string batch;
};
// The first "out" item with this qname that is neither "done" nor "canceled".
std::optional<TransferOpen> transfer_item_open(LinkNode& node, std::string_view qname);
bool transfer_item_has_name(LinkNode& node, std::string_view id, std::string_view device_id);
// The Cloud outbox worker's bookkeeping, each under the queue lock, without saving.
void transfer_set_hash(LinkNode& node, std::string_view id, std::string_view hash);
void transfer_add_announced(LinkNode& node, std::string_view id, std::string_view device_id);
void transfer_add_have(LinkNode& node, std::string_view id, std::string_view device_id);

// {"type":"xfer","items":[row, ...]}, newest first.
nlohmann::json transfer_items(LinkNode& node);
// Saves (unless `progress`) and sends the "xfer" event; progress publications closer
// than 300 ms to the previous one are dropped.
void transfer_publish(const Link& node, bool progress);
void transfer_note_received(const Link& node, std::string_view batch);
// "Получен {} новый файл", "Получено {} новых файла" or "Получено {} новых файлов" for n.
std::string received_files_text(uint64_t n);

// ---- requests between own devices ------------------------------------------------------------

// The "xfer_announce" request for items of one batch: {"t","batch","files":[{"id","name",
// "size","blake3"}]}.
nlohmann::json transfer_announce_request(std::string_view batch, const std::vector<TrItem>& items);
// The handlers of the three kinds, with the asking device's id.
asio::awaitable<nlohmann::json> transfer_on_announce(Link node, nlohmann::json request, std::string from);
nlohmann::json transfer_check_have(const Link& node, const nlohmann::json& request, std::string_view from,
                                  const std::vector<std::string>& held);
nlohmann::json transfer_on_peer_retry(const Link& node, const nlohmann::json& request, std::string_view from);
nlohmann::json transfer_on_peer_cancel(const Link& node, const nlohmann::json& request, std::string_view from);
// Before any data of a "file" push is taken; a refusal carries the text to answer.
Status transfer_accept_incoming(const Link& node, std::string_view from, const nlohmann::json& request);

// The ids of the announced files that `cloud_dir` already holds, each looked up under its
// cleaned name (blocking: hashes files).
std::vector<std::string> announce_have_filter(const std::filesystem::path& cloud_dir,
                                              const std::vector<FileOffer>& files);

// ---- the transfer state recorder ---------------------------------------------------------------

// What one transfer between own devices tells the recorder about itself; built once per
// transfer by the code that moves the bytes.
struct TransferContext {
  std::string id;
  std::string dir;  // "in" or "out"
  std::string name;
  std::string peer;
  uint64_t size = 0;
  Link link;
  bool cloud = false;  // belongs to the transfer queue
  bool quiet = false;  // a Cloud bookkeeping file: no queue change, no event
};
// True for a Cloud transfer whose name begins with kTarniInternalPrefix.
bool transfer_quiet_name(bool cloud, std::string_view name);

// Records one step ("sending", "receiving", "received", "delivered", "error", or any
// other text, which reaches only the event and the upload totals). Never fails.
void transfer_set_state(const TransferContext& c, std::string_view state, uint64_t done, std::string_view text = {},
                       std::string_view path = {});
// The progress note and item-cancel check of a push through send_file for this context.
TrCtx transfer_send_ctx(TransferContext c);

// ---- transfer totals, pause, resume and cancel --------------------------------------------------

// `up`: a Cloud upload; else a download from a storage device.
void transfer_note_state(const Link& node, bool up, std::string_view id, std::string_view state, uint64_t size,
                         uint64_t done);
void transfer_emit_progress(const Link& node, bool force);
// A window asks for the progress view: the forced call above, and, when that stayed quiet
// because this idle device has sent none yet, the idle view for the asker alone (null when
// the call sent the view to every window).
nlohmann::json transfer_progress_answer(const Link& node);
void transfer_set_paused(const Link& node, bool paused);
void transfer_cancel_all(const Link& node);
asio::awaitable<void> transfer_resume_task(Link node);

// The Cloud upload paused flag and the cancel generation, read without locks.
bool transfer_is_paused(const LinkNode& node);
uint64_t transfer_generation(const LinkNode& node);
// True once paused, or once the cancel generation moved on from `generation`: the Cloud
// push or fetch then stops with kTransferStopped.
bool transfer_halted(const LinkNode& node, uint64_t generation);
// The Cloud outbox worker's running flag: begin is false when a worker runs already.
bool transfer_worker_begin(LinkNode& node);
void transfer_worker_end(LinkNode& node);
bool transfer_worker_running(const LinkNode& node);


// ---- status summary --------------------------------------------------------------------------

// The "cloud" section of the title bar.
nlohmann::json transfer_status(LinkNode& node);
asio::awaitable<void> transfer_badge_refresh_later(Link node);

// ---- retry and cancel --------------------------------------------------------------------------

// The commands "xfer_retry" (retry true) and "xfer_cancel"; errors go to `output`.
asio::awaitable<void> transfer_item_command_task(Link node, SharedSink output, std::string id, bool retry);
// Sends `request` to the device within kTransferRequestLimit; false when it was kept in
// the pending list for the device's return.
asio::awaitable<bool> transfer_resume_peer(Link node, std::string device_id, nlohmann::json request);
// Sends the pending requests of a device that came back on line, in order.
asio::awaitable<void> transfer_resume_pending(Link node, std::string device_id);
asio::awaitable<void> transfer_worker_task(Link node);

}  // namespace korvel
