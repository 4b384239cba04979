// Group chats inside the feature: the group records (`comm_groups`), the distribution
// queue (`comm_group_out`), posting, the distributor, receiving and applying, the views,
// the protocol "korvel/group/1" with its client, the catch-up, the commands and the
// change through the group's home.
//
// Store documents (in the local Cloud):
//   comm_groups     {"groups": {gid: GroupRec}}; a record holds "created", "name",
//                   "pending", "state" (the roster), "epoch", "leaving", "left", "log"
//                   (the last 40 commits {"e","data"}) and "seen" (the last 600 message
//                   ids).
//   comm_group_out  {"items": [{"id","gid","t","data","to","ticket","wake","at","tries",
//                   "msg"}]}, oldest first.
//
// Locks, in order: mls_lock, then the records lock (GroupsState::records_mu); the outbox
// lock and the chat lock are each taken alone for one load-edit-save and never while the
// records lock is held. The lock of the delivered ids is a leaf, held only for a lookup
// or a swap. No lock is held across an exchange with another device; the change lock of
// a group (an AsyncMutex) is held across one whole change.
//
// Gids are lower-cased where they enter (commands, requests, outbox items).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "features/groups/groups.h"
#include "platform/p2p/endpoint.h"
#include "platform/p2p/ticket.h"

namespace korvel {

struct ChatState;

inline constexpr std::string_view kGroupsDoc = "comm_groups";
inline constexpr std::string_view kGroupOutDoc = "comm_group_out";
inline constexpr size_t kSeenKept = 600;
inline constexpr size_t kLogKept = 40;
inline constexpr uint64_t kOutboxMaxAgeMs = 604'800'000;
inline constexpr uint64_t kInviteLifeMs = 2'592'000'000;
inline constexpr size_t kGroupMaxMembers = 50;
inline constexpr size_t kNameChars = 64;
// Requests of one connection served at the same time.
inline constexpr size_t kGroupStreamsPerConn = 8;

inline constexpr std::string_view kNotGroupText = "это не группа";
inline constexpr std::string_view kNotJoinedText = "вход в группу ещё не завершён";
inline constexpr std::string_view kGroupGoneText = "группы больше нет";
inline constexpr std::string_view kNotMemberText = "вы не в группе";
// The bare code of a refusal that asks the sender to try again later (group_server.cpp).
inline constexpr std::string_view kBehindCode = "behind";
// A "join" whose invitation the roster does not hold (spent, expired or replaced by a
// newer one to the same person): the code beside the text, and the text older peers send.
inline constexpr std::string_view kCodeInviteGone = "invite_gone";
inline constexpr std::string_view kInviteGoneText = "приглашение не найдено или уже использовано";
inline constexpr std::string_view kBusyText = "группа сейчас меняется — повторите чуть позже";

using GroupJson = nlohmann::json;

// ---- small JSON readers -------------------------------------------------------------------

const GroupJson* gfield(const GroupJson& object, std::string_view key);
bool gflag(const GroupJson& object, std::string_view key);
// An unsigned integer member, else none.
std::optional<uint64_t> guint(const GroupJson& object, std::string_view key);
std::string group_lower(std::string_view text);
std::string group_random_hex(LinkNode& node, size_t bytes);

// ---- ids and roles ---------------------------------------------------------------------------

std::string group_new_id(LinkNode& node);
std::string group_chat_id(std::string_view gid);
// The gid of a group chat id, as written; none for any other id.
std::optional<std::string> group_id_from_chat(std::string_view chat_id);
bool group_id_check(std::string_view text);
bool group_can_moderate(const GroupJson& roster, std::string_view id);
std::string group_role(const GroupJson& roster, std::string_view id);

// ---- records ---------------------------------------------------------------------------------

// The "groups" object; empty when missing or unreadable.
GroupJson group_load_all(LinkNode& node);
// A copy of the record, null when none.
GroupJson group_get(LinkNode& node, std::string_view gid);
// The empty text when the profile has no id or cannot be read.
std::string group_my_id(LinkNode& node);
// The updater pattern: the edit of one record (null: none; setting null removes it).
// A document that exists but cannot be read is an error and nothing is written.
Status group_update_record(LinkNode& node, const std::string& gid, const std::function<void(GroupJson&)>& edit);
Status group_log_commit(LinkNode& node, const std::string& gid, const mls::Bytes& commit, uint64_t epoch,
                        const std::string& commit_id);
void group_update_epoch(LinkNode& node, const std::string& gid);
void group_forget(LinkNode& node, const std::string& gid, std::string_view reason);
// The record of a received message: its id to "seen" (and the commit to "log").
Status group_record_seen(LinkNode& node, const std::string& gid, const std::string& id, const mls::Bytes& message,
                         bool commit, uint64_t epoch);
// group_record_seen of a message that is no commit, and group_mls_persist, in one write.
Status group_record_seen_persist(LinkNode& node, const std::string& gid, const std::string& id);
void group_check_closed(LinkNode& node, const std::string& gid);
Status group_save_joining(LinkNode& node, const std::string& gid, const GroupJson& invite, std::string_view contact,
                          const GroupJson& request);
const GroupJson* roster_members(const GroupJson& roster);
GroupJson group_invites_fresh(const GroupJson& invites, std::string_view id, uint64_t now_ms);

// ---- the outbox and the distributor -------------------------------------------------------

// Queues one item per target (but this device and targets without an id); the write's
// error, if any, is logged and returned. Signals the distributor when an item was made.
Status group_outbox_add(LinkNode& node, const std::string& gid, std::string_view kind, const mls::Bytes& payload,
                        const std::vector<GroupJson>& targets, const std::optional<std::string>& msg);
Status group_outbox_prune(LinkNode& node, uint64_t now_ms);
std::vector<GroupJson> group_outbox_items(LinkNode& node, uint64_t now_ms);
Status group_outbox_remove(LinkNode& node, const std::string& id);
// Removes a delivered item, together with the items other deliveries finished meanwhile
// (one write for all of them). When it returns the item is gone from the stored queue,
// unless the write failed (then the error is returned to the caller that wrote).
Status group_outbox_remove_delivered(LinkNode& node, const std::string& id);
Status group_outbox_set_tries(LinkNode& node, const std::string& id, uint64_t tries);
void group_outbox_drop_group(LinkNode& node, const std::string& gid);

// Starts the distributor once and wakes it.
void group_kick_outbox(const Link& node);
// The pause after `m` passes in a row that left items.
MonoDuration group_out_pause(uint64_t m);
// Delivers one target's items in order; the number left for a later pass.
asio::awaitable<uint64_t> group_distribute(Link node, std::vector<GroupJson> items);
void group_distribute_self(LinkNode& node, const GroupJson& item);

// ---- posting ---------------------------------------------------------------------------------

Status group_post(LinkNode& node, const std::string& gid, const GroupJson& payload,
                  const std::optional<std::string>& msg_id);
Status group_send_message(LinkNode& node, std::string_view chat_id, GroupJson message);
void group_chat_set_sent(LinkNode& node, const std::string& gid, const std::string& msg_id);
// The message is left "failed" with the text in "error".
void group_chat_set_failed(LinkNode& node, const std::string& gid, const std::string& msg_id, std::string_view text);
Status cmd_comm_send_msg(LinkNode& node, std::string_view chat_id, const GroupJson& msg);

// ---- receiving -------------------------------------------------------------------------------

enum class GroupApplied { kNothing, kCommit, kContent };
Result<GroupApplied> group_on_mls(LinkNode& node, const std::string& gid, const mls::Bytes& message,
                                  const std::string& sender);
Status group_apply_content(LinkNode& node, const std::string& gid, const GroupJson& sender, const GroupJson& payload);

// ---- views -----------------------------------------------------------------------------------

Result<GroupJson> group_view(LinkNode& node, std::string_view chat_id);
GroupJson group_view_members(const GroupJson& roster, std::string_view me, std::string_view my_photo,
                             const std::vector<GroupJson>& contacts);
bool group_member_order(const GroupJson& a, const GroupJson& b);
GroupJson group_list_items(LinkNode& node);
void group_emit_lists(LinkNode& node);

// ---- the protocol and its client ------------------------------------------------------------

Result<GroupJson> group_serve(LinkNode& node, const std::string& peer, const GroupJson& request);
Result<p2p::NodeAddr> group_device_addr(const GroupJson& entry);
// One request to a device: the answer, a refusal (kind kRefused, the peer's "error"; kind
// kBusy for "behind"), or a failure of this side or the transport. Each request opens a
// connection of its own and closes it once the answer is read.
asio::awaitable<Result<GroupJson>> group_request(Link node, GroupJson target, GroupJson request);
asio::awaitable<void> group_catch_up(Link node, std::string gid, std::string peer);
void group_catch_up_spawn(LinkNode& node, std::string gid, std::string peer);
std::shared_ptr<p2p::ProtocolHandler> group_protocol_handler(const Link& node);

// ---- the commands and the change through the home -------------------------------------------

GroupJson group_my_device_entry(LinkNode& node, std::string_view gid);
Result<std::pair<std::string, GroupJson>> group_require_active(LinkNode& node, std::string_view chat_id);
Result<std::string> cmd_comm_group_create(LinkNode& node, std::string_view name);
Status cmd_comm_group_join(LinkNode& node, std::string_view contact_id, std::string_view msg_id);
Status cmd_comm_group_decline(LinkNode& node, std::string_view contact_id, std::string_view msg_id);
// Wakes the distributor and starts a worker pass (or asks the running one for another).
void group_kick_worker(LinkNode& node);

// The prepared change: the pending commit, its Welcome and who gets it, the epoch it was
// made in and the roster before it.
struct PreparedChange {
  mls::Bytes commit;
  std::optional<mls::Bytes> welcome;
  uint64_t epoch = 0;
  GroupJson roster;
  std::vector<GroupJson> new_devices;
};
using GroupPrepare = std::function<Result<PreparedChange>(LinkNode& node, const std::string& gid)>;
asio::awaitable<Status> group_change_via_home(Link node, std::string gid, GroupPrepare prepare);

// ---- roster changes --------------------------------------------------------------------------

// One roster change: the key packages to add, the member ids to remove, the entries of the
// added devices (they get the Welcome) and the new roster.
struct RosterChange {
  std::vector<mls::Bytes> add;
  std::vector<std::string> remove;
  std::vector<GroupJson> welcome_to;
  GroupJson roster;
};
// A change reads the roster before it (null: none) and gives the change or a refusal.
using RosterChangeFn = std::function<Result<RosterChange>(const GroupJson& before)>;
struct RosterCommit {
  mls::Bytes commit;
  std::optional<mls::Bytes> welcome;
  uint64_t epoch = 0;
  GroupJson before;
  RosterChange change;
};

RosterChangeFn group_change_leave(std::string member);
RosterChangeFn group_change_remove(std::string member);
RosterChangeFn group_change_admit(std::string member, std::string nick, std::string token, mls::Bytes key_package,
                                  GroupJson device);
RosterChangeFn group_change_add_device(std::string member, mls::Bytes key_package, GroupJson device);
RosterChangeFn group_change_update_device(std::string member, GroupJson device);
// `invite` is {"by","h","to","ts"}.
RosterChangeFn group_change_invite(GroupJson invite);
RosterChangeFn group_change_set_mod(std::string member, bool on);
RosterChangeFn group_change_set_photo(std::string photo);
RosterChangeFn group_change_close();
RosterChangeFn group_change_rename(std::string name);

GroupJson group_list_filtered(const GroupJson& value, const std::function<bool(const GroupJson&)>& keep);
GroupJson group_roster_drop_member(const GroupJson& roster, const std::string& id, bool ban);
// Blocking, under mls_lock: one pending commit carrying the change, the storage persisted.
Result<RosterCommit> group_roster_commit(LinkNode& node, const std::string& gid, const RosterChangeFn& change);
// The change as the prepare step of group_change_via_home.
GroupPrepare group_roster_prepare(RosterChangeFn change);

// The 32 hex digits under which a roster keeps an invitation.
std::string group_invite_token(std::string_view gid, std::string_view code);
// The picture unchanged (possibly empty), or «миниатюра группы: нужна картинка, ужатая до 128×128».
Result<std::string> group_photo_check(std::string_view photo);
// The stored form of a received invitation card, or «приглашение в группу повреждено».
Result<GroupJson> group_invite_clean(std::string_view id, uint64_t ts, const GroupJson& card);

// ---- membership ------------------------------------------------------------------------------

Status cmd_comm_group_invite(LinkNode& node, std::string_view chat_id, std::string_view contact);
Status cmd_comm_group_mod(LinkNode& node, std::string_view chat_id, std::string_view member, bool on);
Status cmd_comm_group_photo(LinkNode& node, std::string_view chat_id, std::string_view photo);
Status cmd_comm_group_delete(LinkNode& node, std::string_view chat_id);
Status cmd_comm_group_remove(LinkNode& node, std::string_view chat_id, std::string_view member);
Status cmd_comm_group_rename(LinkNode& node, std::string_view chat_id, std::string_view name);
Status cmd_comm_group_leave(LinkNode& node, std::string_view chat_id);

asio::awaitable<void> group_task_invite(Link node, std::string gid, std::string contact, std::string token,
                                        std::string by, std::string code, uint64_t now_ms);
Status group_invite_post(LinkNode& node, const std::string& gid, const std::string& contact, const std::string& code);
struct Admission {
  std::string gid;
  std::string name;
  std::string member;
  std::string nick;
  GroupJson device;
  mls::Bytes key_package;
  std::string token;
  std::string key;
};
asio::awaitable<void> group_task_admit_invited(Link node, Admission admission);
void group_task_member_leave_spawn(LinkNode& node, std::string gid, std::string member);

// The worker: one pass at a time per node (a kick during a pass asks for one more).
asio::awaitable<void> group_worker(Link node);
// One join task per group at a time: a second start while one runs does nothing, except
// that `restart` (a new join command) makes the running one start its pauses afresh.
asio::awaitable<void> group_task_join_request(Link node, std::string gid, bool restart = false);
void group_join_request_spawn(LinkNode& node, std::string gid);
asio::awaitable<void> group_task_add_my_device(Link node, std::string gid);
asio::awaitable<void> group_task_refresh_my_entry(Link node, std::string gid);
// Age of a stamp at `now`: 0 in the future, `now` when missing or not an unsigned integer.
uint64_t group_age_ms(const GroupJson& object, std::string_view key, uint64_t now_ms);
inline constexpr std::chrono::seconds kJoinPauses[] = {
    std::chrono::seconds(0),   std::chrono::seconds(5),   std::chrono::seconds(10),
    std::chrono::seconds(20),  std::chrono::seconds(40),  std::chrono::seconds(60),
    std::chrono::seconds(120), std::chrono::seconds(300), std::chrono::seconds(600)};

// The server's branches of "join", "welcome" and "dev_offer".
Result<GroupJson> group_serve_join(LinkNode& node, const std::string& gid, const std::string& peer,
                                   const GroupJson& request, const GroupJson& record);
Result<GroupJson> group_serve_welcome(LinkNode& node, const std::string& gid, const std::string& peer,
                                      const GroupJson& request, const GroupJson& record);
Result<GroupJson> group_serve_dev_offer(LinkNode& node, const std::string& gid, const std::string& peer,
                                        const GroupJson& request);

// The node's chat, or «переписка ещё не поддерживается в этой сборке».
Result<ChatState*> group_chat(LinkNode& node);

}  // namespace korvel
