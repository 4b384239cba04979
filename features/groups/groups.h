// Group chats, MLS layer: the node's group section (the MLS storage slot and the
// mls_lock), this device's MLS client, the persisting of its storage as the store
// document `comm_group_mls`, and the blocking jobs that finish a group change.
//
// Locks, in order: mls_lock first, held by every MLS operation of the groups together
// with the persist that follows it, never across an exchange with another device; the
// slot lock only to fill or read the slot; the storage's own lock per operation.
//
// The group records, the distribution queue and the roster refresh are reached through
// GroupServices, bound to the real steps of this feature; tests may replace them.
#pragma once

#include <atomic>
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

#include "base/runtime.h"
#include "core/link/feature.h"
#include "features/groups/group_mls.h"
#include "features/groups/mls_store.h"
#include "platform/p2p/endpoint.h"

namespace korvel {

class LinkNode;
using Link = std::shared_ptr<LinkNode>;

std::shared_ptr<const Feature> groups_feature();

inline constexpr std::string_view kMlsDoc = "comm_group_mls";
// The peer protocol of group chats.
inline constexpr std::string_view kGroupAlpn = "korvel/group/1";

// What the jobs use of the group records and the distribution queue.
struct GroupServices {
  // A copy of the group's record, none when there is no record.
  std::function<std::optional<nlohmann::json>(LinkNode& node, const std::string& gid)> get;
  // Appends the commit to the record's log and its id to "seen".
  std::function<Status(LinkNode& node, const std::string& gid, const mls::Bytes& commit, uint64_t epoch,
                       const std::string& commit_id)>
      log_commit;
  // Copies the MLS group's roster and epoch into the record.
  std::function<void(LinkNode& node, const std::string& gid)> update_epoch;
  // Queues a payload of `kind` ("mls", "welcome") for the devices (roster entries).
  std::function<void(LinkNode& node, const std::string& gid, const std::string& kind, const mls::Bytes& payload,
                     const std::vector<nlohmann::json>& devices)>
      outbox_add;
};

// The node's group section.
struct GroupsState {
  GroupsState();
  // One MLS operation of this device at a time, with its persist.
  std::mutex mls_lock;
  // The storage slot: empty until the first client, then the same storage for the
  // life of the node.
  std::mutex slot_mu;
  std::shared_ptr<MlsStore> store;
  GroupServices services;
  // The records lock: every load-edit-save of `comm_groups`.
  std::mutex records_mu;
  // The outbox lock: every load-edit-save of `comm_group_out`.
  std::mutex out_mu;
  // The distributor: started once, woken by every queued item.
  std::atomic<bool> out_started{false};
  Notify out_notify;
  // One change per group at a time on this device (the group holds one pending commit).
  std::mutex change_mu;
  std::map<std::string, std::shared_ptr<AsyncMutex>, std::less<>> change_locks;
  std::shared_ptr<AsyncMutex> change_lock(const std::string& gid);
  // Membership work: the admissions running ("gid/device"), the groups whose join task
  // runs, and the worker pass (one at a time; a kick during a pass asks for one more).
  std::mutex members_mu;
  std::set<std::string, std::less<>> admitting;
  // A join command while the group's join task runs wakes it to start its pauses afresh.
  std::map<std::string, std::shared_ptr<Notify>, std::less<>> joining;
  bool worker_running = false;
  bool worker_again = false;
  // Ids of delivered outbox items not yet removed from the stored queue; whoever takes
  // the outbox lock next removes them all in one write.
  std::mutex out_done_mu;
  std::vector<std::string> out_done;
};

// REQUIRES: the node carries this feature.
GroupsState& groups_state(LinkNode& node);

// The "id" of the store document "communicator", empty when it or the member is
// missing; a read error is returned.
Result<std::string> communicator_my_id(LinkNode& node);

// This device's MLS context: «сначала заполните профиль: ник, пол и возраст» without
// a profile id; loads the storage from `comm_group_mls` on first use (a read error is
// returned and the slot stays empty, so the next call tries again).
Result<MlsContext> group_mls_client(LinkNode& node);
// Writes `comm_group_mls` when the storage changed; a failed write is logged
// («группы: слой MLS не записан в Облако: …») and the storage marked changed again,
// so the next persist writes it.
void group_mls_persist(LinkNode& node);
// Writes the store document `name` and, when the storage changed, `comm_group_mls` with
// it in one commit (all or none); on a failure the storage is marked changed again and
// the error returned.
Status group_mls_persist_along(LinkNode& node, std::string_view name, const nlohmann::json& doc);

// The device entries under every member's "devs" of a roster's members, in key order.
std::vector<nlohmann::json> group_all_devices(const nlohmann::json* members);
// `devices` without those whose "id" equals the "id" of one of `excluded`.
std::vector<nlohmann::json> devices_without(const std::vector<nlohmann::json>& devices,
                                            const std::vector<nlohmann::json>& excluded);
// The first 20 hex digits of the BLAKE3 hash of the commit.
std::string group_commit_id(mls::ByteView commit);

struct ApplyCommit {
  std::string gid;
  mls::Bytes commit;
  std::vector<nlohmann::json> welcome_recipients;
  std::optional<mls::Bytes> welcome;
  nlohmann::json previous_roster;
  uint64_t epoch = 0;
  bool distribute = false;
};

// Blocking: merges the pending commit and persists (under mls_lock), then logs it in the
// record, refreshes the record, queues "mls" for the devices of both rosters but the
// welcomed (when distributing) and "welcome" for the welcomed.
Status group_apply_commit(LinkNode& node, const ApplyCommit& change);
// Blocking: discards the pending commit and persists; the failure of the client, of the
// group's state or of its write.
Status group_drop_commit(LinkNode& node, const std::string& gid);
// The record's "state" (null when missing) and "epoch" (0 unless an unsigned integer).
std::pair<nlohmann::json, uint64_t> group_roster_epoch(LinkNode& node, const std::string& gid);

// The same, each as one job on the blocking pool.
asio::awaitable<Status> group_apply_commit_job(Link node, ApplyCommit change);
asio::awaitable<Status> group_drop_commit_job(Link node, std::string gid);
asio::awaitable<std::optional<nlohmann::json>> group_get_job(Link node, std::string gid);
asio::awaitable<std::pair<nlohmann::json, uint64_t>> group_roster_epoch_job(Link node, std::string gid);

}  // namespace korvel
