// The boxes feature's state on one node and what its files share.
//
// Files in the data directory:
//   box_cfg.json  {"on": bool, "pct": 0…255}, compact; missing, broken or of a wrong type:
//                 on = true, pct = 10; pct read is clamped to 1…50. Written atomically.
//   box.json      the held copies, a compact JSON array of BoxEntry objects (keys in byte
//                 order): id, tag, from, to, body, ts, pos, holders, owner, owner_ticket,
//                 at, file {size, ready?}, delivered?. Written atomically; at most 5000.
//                 A file that exists but cannot be read stops every change (answered as a
//                 store error) and the sweep; one that does not parse, or whose top level
//                 is no array, is moved aside as box.json.broken-<unix ms> with a
//                 diagnostic line, the list starts empty and no sweep of this run deletes
//                 a held file.
//   box_files/<id> the held sealed file of a copy, as far as it has arrived.
//   chat_files/box/<id>.enc  the sender's sealed copy while a deposit works on it.
//
// Locks, never two at once: the store lock (the parsed list, written through, so the
// forwarding tasks do not parse the file each pass; never held across I/O other than the
// list's own read and write), the forwarding set's, the deposit memory's, the outbox
// count's and the upload table's. No lock is held across a network wait or an event.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/runtime.h"
#include "core/link/peer_answer.h"
#include "features/boxes/boxes.h"

namespace korvel {

namespace box {
using Json = nlohmann::json;

// The codes of a "box_msg" refusal after which a held copy is dropped.
inline constexpr std::string_view kCodeNotContact = "not_contact";
inline constexpr std::string_view kCodeUnreadable = "unreadable";
// The texts with which devices that predate the codes refuse such a copy.
inline constexpr FixedText kFixedTexts[] = {
    {"вы не в контактах", kCodeNotContact},
    {"не расшифровать", kCodeUnreadable},
    {"сообщение повреждено", kCodeUnreadable},
};

inline constexpr size_t kMaxEntries = 5000;
inline constexpr size_t kBodyMax = 524'288;
inline constexpr uint64_t kFileMax = 2'149'584'896;
inline constexpr size_t kTicketMax = 2048;
inline constexpr size_t kRecipientsMax = 16;
inline constexpr size_t kHoldersMax = 8;
inline constexpr uint64_t kPosMax = 8;
inline constexpr size_t kChunk = 262'144;
inline constexpr uint64_t kThirtyDaysMs = 2'592'000'000;
inline constexpr uint64_t kDayMs = 86'400'000;
inline constexpr uint64_t kFourteenDaysMs = 1'209'600'000;

// Tolerant readers: a member of the wrong type, or of a value that is no object, is absent.
const Json* member(const Json& v, std::string_view key);
std::optional<std::string> text(const Json& v, std::string_view key);
using json::text_or_empty;
std::optional<uint64_t> whole(const Json& v, std::string_view key);
bool is_true(const Json& v, std::string_view key);
// 1 to 64 of A-Z a-z 0-9 _ -: the only ids that name a file or a copy.
bool valid_id(std::string_view id);
bool is_hex_text(std::string_view s);
// A device key as the endpoint takes it.
bool valid_device_key(std::string_view id);
// A ticket text of at most 2048 bytes that parses; its device id as text.
std::optional<std::string> ticket_device(const Json& value);
// The first 10 characters and "…", the text made safe for a log line first.
std::string cut(std::string_view s);
std::string dump(const Json& v);
}  // namespace box

struct BoxCfg {
  bool on = true;
  uint64_t pct = 10;
  bool operator==(const BoxCfg&) const = default;
};

struct BoxesState {
  std::filesystem::path data_dir;
  // The node's environment, for the store's run-time lines (set at attach).
  std::shared_ptr<Environment> env;
  // Bytes the data directory's volume offers the user (statvfs); tests replace it.
  std::function<uint64_t(const std::filesystem::path&)> free_space;

  // Held over a settings change's read, change and save, so that two changes of different
  // settings at once both stay.
  std::mutex cfg_mu;

  std::mutex store_mu;
  std::optional<nlohmann::json> list;  // the parsed box.json, once read
  bool broken_seen = false;            // a broken box.json was moved aside in this run

  std::mutex forward_mu;
  std::set<std::string, std::less<>> forwarding;

  // The deposit's memory: when each message was last tried, and the tag it was offered
  // under (kept until the message leaves the outbox, so a holder whose answer was lost is
  // asked again under the same tag).
  std::mutex deposit_mu;
  std::map<std::string, MonoTime, std::less<>> attempts;
  std::map<std::string, std::pair<std::string, std::string>, std::less<>> tags;  // id -> {contact, tag}

  std::mutex count_mu;
  bool count_emitted = false;
  uint64_t count_last = 0;

  // The recent outgoing files as the last listing of chat_files/out counted them, and the
  // span of the wall clock over which that count holds while the folder stays as it was
  // (its device, inode and change times). Each delivered text recounts the outbox; a
  // folder of two weeks of sent files is listed again only once it changed or one of its
  // entries crossed an edge of the count.
  struct OutFilesSeen {
    bool valid = false;
    uint64_t dev = 0;
    uint64_t ino = 0;
    int64_t mtime_ns = 0;
    int64_t ctime_ns = 0;
    WallTime from{};
    WallTime until{};
    uint64_t count = 0;
  };
  std::mutex out_files_mu;
  OutFilesSeen out_files;
  // How long before a listing the folder's last change must lie for the listing to be
  // kept: well past the coarsest stamp tick of a local file system. Tests that set the
  // folder's times themselves make it 0.
  std::chrono::nanoseconds out_files_settle{std::chrono::seconds(2)};

  // Test hook: told of each forwarding pause, with when the next pass is due.
  std::function<void(std::string_view id, MonoTime next)> test_on_pause;

  std::mutex uploads_mu;
  std::map<std::string, std::weak_ptr<AsyncMutex>, std::less<>> uploads;
};

BoxesState& boxes_of(LinkNode& node);

// ---- settings and store ----------------------------------------------------------------------

BoxCfg box_load_config(const std::filesystem::path& data_dir);
std::string boxcfg_to_json(const BoxCfg& cfg);
uint64_t box_free_space(const std::filesystem::path& dir);
void box_emit_settings(LinkNode& node);
// "box_settings_set": takes "on" when boolean, "pct" when a whole number (clamped).
Status box_set_config(LinkNode& node, const nlohmann::json& command);
uint64_t box_limit(uint64_t pct, uint64_t used, uint64_t available);

// A copy of the held list, or why it cannot be read.
Result<nlohmann::json> box_read(LinkNode& node);
// box_read, with an unreadable store as the empty list.
nlohmann::json box_load(LinkNode& node);
// The locked change: `change` edits the list (a failure leaves it as it was); written
// atomically only when it changed. The write's failure is returned and the held list
// stays as the file holds it.
using BoxChange = std::function<Status(nlohmann::json& list)>;
Status box_change(LinkNode& node, const BoxChange& change);
// Removes every copy of the id, then its held file.
Status box_remove(LinkNode& node, std::string_view id);
std::filesystem::path box_file_path(LinkNode& node, std::string_view id);
std::filesystem::path box_files_dir(LinkNode& node);
uint64_t box_entry_size(const nlohmann::json& entry);
nlohmann::json box_holders_keep(const nlohmann::json& value);
Status box_mark_file_ready(LinkNode& node, std::string_view id);
// The first entry whose id is `id`.
std::optional<nlohmann::json> box_find(const nlohmann::json& list, std::string_view id);
bool box_to_names(const nlohmann::json& entry, std::string_view device);

// Appends `bytes` to the file, created 0600 when missing (blocking).
Status box_append(std::filesystem::path path, std::vector<uint8_t> bytes);
// The file's length; 0 when it is missing or cannot be examined.
uint64_t box_file_length(const std::filesystem::path& path);

// ---- holder choice ---------------------------------------------------------------------------

struct BoxTargets {
  std::string key;
  std::string from;
  nlohmann::json to = nlohmann::json::array();
  std::vector<nlohmann::json> holders;
};
std::optional<BoxTargets> box_holder_candidates(LinkNode& node, std::string_view contact_id);
Result<nlohmann::json> box_clean_recipients(const nlohmann::json& value);
bool device_is_veko(const nlohmann::json& device);
std::vector<nlohmann::json> veko_devices(const nlohmann::json& list);

// ---- the holder -----------------------------------------------------------------------------

Result<nlohmann::json> box_accept_copy(LinkNode& node, std::string_view peer, const nlohmann::json& request);
Result<nlohmann::json> box_handle_request(LinkNode& node, std::string_view peer, const nlohmann::json& request);
std::shared_ptr<p2p::ProtocolHandler> make_box_handler(const Link& node);
void box_forward_start(LinkNode& node, std::string_view id);
asio::awaitable<void> box_forward(std::weak_ptr<LinkNode> node, std::string id);
// The "box_msg" wake-up schedule: the due second of wake-up `n` for a copy at `pos`.
uint64_t box_wake_due_s(uint64_t n, uint64_t pos);
// The pause after a pass: 5 s in the first 3 minutes of the task and of each wake-up.
std::chrono::seconds box_forward_pause(uint64_t elapsed_s, std::optional<uint64_t> since_wake_s);
void box_mark_delivered(LinkNode& node, const nlohmann::json& entry, bool keep_file);
void box_expire(LinkNode& node);

// ---- the sender -----------------------------------------------------------------------------

void box_notify_task(LinkNode& node, p2p::NodeAddr address, nlohmann::json request);
void box_done_request(LinkNode& node, const nlohmann::json& item);
Result<nlohmann::json> box_done_received(LinkNode& node, std::string_view peer, const nlohmann::json& request);
void chat_update_set_box_state(LinkNode& node, std::string_view contact, const std::vector<std::string>& ids,
                               uint64_t held);
Status box_resend(LinkNode& node, std::string_view contact, std::string_view msg);
void chat_emit_outbox(LinkNode& node, bool force);
asio::awaitable<Result<nlohmann::json>> box_upload_file(p2p::Connection connection, std::filesystem::path path,
                                                       std::string id, std::string tag, uint64_t offset);
asio::awaitable<void> box_deposit(Link node, std::string contact, std::vector<nlohmann::json> items);
// The deposit's tunables; tests shorten nothing, they move the clock.
inline constexpr uint64_t kDepositMinAgeMs = 20'000;
inline constexpr std::chrono::seconds kDepositPause{300};

}  // namespace korvel
