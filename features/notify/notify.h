// The notify feature: wake-up registration and pushes through the default server's wake
// service, notifications between own devices (pending store, routing with the show
// confirmation, delivery and pull), notices of new Cloud files, the badges record and the
// title-bar summary.
//
// Requests of "korvel/link/1": "notify", "notify_pull", "notify_ack"; every "ping" of an
// own device restarts the delivery to it. Requests to the wake service ("korvel/svc/1"):
// {"id","key","t":"wake_register","token"} ("" cancels the pair) and {"id","key","t":"wake"}.
// A wake pair is forgotten at the service's side only once the service answered (its
// acceptance or its refusal); a lost exchange or a time-out keeps it for the next run.
//
// Every operation may be called from any worker; none reports an error to its caller
// unless it says so; outcomes go to the diagnostic log. Tasks run on the node's executor.
//
// Threads: as said above, any worker thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "core/link/feature.h"
#include "core/link/own_record.h"
#include "core/link/records.h"
#include "features/notify/notify_state.h"

namespace korvel {

class LinkNode;
using Link = std::shared_ptr<LinkNode>;

std::shared_ptr<const Feature> notify_feature();

// Published for the chat. Any thread; both do their file work on the caller's thread.
class NotifyChatApi {
 public:
  virtual ~NotifyChatApi() = default;
  // Withdraws the communicator notifications titled `nick` still waiting for own devices
  // (and saves them when any went).
  virtual void drop_chat(LinkNode& node, std::string_view nick) const = 0;
  // badges_write.
  virtual void write_badges(LinkNode& node) const = 0;
};

// ---- wake ---------------------------------------------------------------------------------

// The wake service accepted new pairs for contacts: the contacts should learn them at once
// from this device's announcement. Emitted on the node after the registration was saved.
struct ContactWakePairsRegistered {};

inline constexpr std::size_t kWakeTokenMax = 4096;
inline constexpr std::chrono::seconds kOwnWakeGap{30};
inline constexpr std::chrono::seconds kPartyWakeGap{90};
inline constexpr std::chrono::seconds kWakeServiceLimit{45};

WakePairText new_id_and_key();
void wake_set_token(const Link& node, std::string_view token);
std::optional<WakePairText> wake_pair_for(const Link& node, std::string_view party);
void wake_revoke_contact(const Link& node, std::string_view party);
void wake_prune_contacts(const Link& node, const std::vector<std::string>& keep);
void wake_own_device(const Link& node, std::string_view device_id);
void wake_own_device_now(const Link& node, std::string_view device_id);
WakePair wake_own_pair(LinkNode& node);
std::vector<std::string> wake_tree_ids(LinkNode& node);
void wake_save(LinkNode& node);
// 0 nothing changed, 1 `tree` grew, 2 the own pair was replaced (REQUIRES: the record
// lock and the device-tree lock held).
int wake_tree_check(WakeReg& reg, const std::map<std::string, DevRec>& tree, std::string_view own_id);
// After every save of the device tree: keeps the own pair in line with the tree.
void wake_after_topo_save(LinkNode& node);

asio::awaitable<void> wake_register_task(Link node);
asio::awaitable<void> wake_own_push(Link node, std::string wake_id, std::string wake_key, std::string device_id);
asio::awaitable<bool> wake_push(Link node, std::string label, std::string device_id, std::string wake_id,
                                std::string wake_key);

// ---- notifications ------------------------------------------------------------------------

inline constexpr std::chrono::seconds kConfirmFirst{2};
inline constexpr std::chrono::seconds kConfirmRest{4};
inline constexpr std::chrono::seconds kNotifySendLimit{15};
inline constexpr std::chrono::seconds kNotifyPullLimit{20};
inline constexpr std::string_view kDefaultNotifTitle = "Korvel";

// Cleans title and body; an empty title becomes kDefaultNotifTitle.
Notif notif_new(LinkNode& node, std::string_view title, std::string_view text, std::string_view url);
std::optional<Notif> notif_from_json(const nlohmann::json& value, uint64_t now_ms);
nlohmann::json notif_to_json(const Notif& n);

void notify_store_save(LinkNode& node);
void notify_store_add(LinkNode& node, const std::string& device_id, Notif n);
bool notify_store_remove_ids(LinkNode& node, const std::string& device_id, const std::vector<std::string>& ids);
std::vector<Notif> notify_store_pending_for(LinkNode& node, const std::string& device_id);
bool notify_store_drop_chat(LinkNode& node, std::string_view nick);
bool notify_seen_first(LinkNode& node, const std::string& id);
bool notify_site_allow(LinkNode& node, const std::string& site);

std::size_t notify_own_devices(const Link& node, const Notif& n, std::optional<std::string> leave_out = std::nullopt);
std::size_t notify_enqueue(const Link& node, const std::vector<std::string>& targets, const Notif& n);
asio::awaitable<void> notify_deliver_task(Link node, std::string device_id);
void notify_flush_to(const Link& node, const std::string& device_id);
// The requests "notify", "notify_pull" and "notify_ack" of the own device `from`.
nlohmann::json notify_serve_push(LinkNode& node, const std::string& from, const nlohmann::json& request);
nlohmann::json notify_serve_pull(LinkNode& node, const std::string& from);
nlohmann::json notify_serve_ack(LinkNode& node, const std::string& from, const nlohmann::json& request);
asio::awaitable<Result<std::size_t>> notify_pull_task(Link node, std::string device_id);
// After a push woke this device: BackFromAway (every connection reopened, own devices'
// too), then ScreenBack with both syncs (core/link/events.h), then pulls
// from every own stationary device side by side and sends {"type":"notify_pulled","n"}
// once all answered or failed (a failure is one diagnostic line).
asio::awaitable<void> notify_pull_wake(Link node);

// Returns the verdict text for the caller's own log line.
std::string notify_route(const Link& node, std::string_view title, std::string_view text, std::string_view kind);
void notify_shown_ack(LinkNode& node, std::string_view nid);

void notify_files_toggle(const Link& node, bool on);
void notify_new_cloud_file(const Link& node, std::string_view source_device, std::string_view file_name);

// ---- badges and title bar -------------------------------------------------------------------

nlohmann::json badges_zero();
nlohmann::json badges_event(LinkNode& node);
// Recomputes the badges and the title bar; writes and emits only what changed.
void badges_write(const Link& node);
nlohmann::json titlebar_build(LinkNode& node, const nlohmann::json& contacts_event);
void devstate_titlebar_update(LinkNode& node, const nlohmann::json& contacts_event);

}  // namespace korvel
