// The presence feature's state and the operations its source files share (see
// presence.h for the records and the lock rules).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "platform/p2p/endpoint.h"

namespace korvel {

class LinkNode;
using Link = std::shared_ptr<LinkNode>;

// A contact device counts as on line this long after it was last heard.
inline constexpr uint64_t kPresenceFreshMs = 75'000;
// A device that has not sent a "here" of its own for this long is pinged.
inline constexpr uint64_t kPresencePingMs = 25'000;
// A sleeping phone with a wake pair counts as wakeable this long after it was heard.
inline constexpr uint64_t kPresenceReachMs = 86'400'000;
inline constexpr std::chrono::seconds kPresenceTick{30};
inline constexpr std::chrono::seconds kPresenceAnnounceEvery{300};
inline constexpr std::chrono::seconds kPresenceProbeGap{30};
inline constexpr std::chrono::seconds kFamilyCacheLife{60};
inline constexpr std::string_view kNoSuchContact = "такого контакта нет";

struct PresenceEntry {
  std::string contact;
  nlohmann::json status = nlohmann::json::object();
  uint64_t seen = 0;     // Unix ms, the last time anything was heard
  uint64_t here_at = 0;  // Unix ms of its last own "here"; 0: never
};

struct PresenceState {
  std::mutex last_mu;
  std::optional<nlohmann::json> last_announced;

  std::mutex family_mu;
  std::optional<std::pair<MonoTime, std::set<std::string>>> family_keys;

  std::mutex table_mu;
  std::map<std::string, PresenceEntry, std::less<>> table;

  // Contact id -> (its device list, family flag).
  std::mutex contacts_mu;
  std::map<std::string, std::pair<nlohmann::json, bool>, std::less<>> contacts;

  // Contact id -> the last view pushed, "seen" taken out of its list. Held while a view
  // is built and sent, so it is taken before `contacts_mu` and `table_mu`, never after.
  std::mutex views_mu;
  std::map<std::string, nlohmann::json, std::less<>> views_sent;

  // "dev|{device}" or a contact id -> when the last probe under it started.
  std::mutex throttle_mu;
  std::map<std::string, MonoTime, std::less<>> throttle;
};
PresenceState& presence_state(LinkNode& node);

// ---- this device's status ----------------------------------------------------------------

// The record without "v", with the computed "pri".
nlohmann::json presence_my_status(LinkNode& node, bool active);
bool presence_is_family(LinkNode& node, const nlohmann::json& contact);
std::optional<nlohmann::json> presence_status_for(LinkNode& node, const nlohmann::json& contact);
bool presence_status_changed(const nlohmann::json& old_status, const nlohmann::json& new_status);
void presence_refresh_my_status(LinkNode& node);

// ---- the table -----------------------------------------------------------------------------

// The keys of a received status that pass their checks.
nlohmann::json presence_status_checked(const nlohmann::json& received);
void presence_on_status(LinkNode& node, const nlohmann::json& contact, std::string_view device_id,
                        const nlohmann::json& received, bool here);
// 1 to 6 for a device heard within 75 s (6 - min(pri, 5), 6 without "pri"), else 9.
uint8_t presence_device_priority(LinkNode& node, std::string_view device_id);
// Sends {"st","t":"here"} and takes the answer's "st" into the table (the probe only
// when it is an object).
asio::awaitable<void> presence_send_here(Link node, p2p::NodeAddr addr, nlohmann::json contact,
                                         nlohmann::json status, std::string device_id);
asio::awaitable<void> presence_probe_device(Link node, p2p::NodeAddr addr, nlohmann::json contact,
                                            nlohmann::json status, std::string device_id);

// ---- views ----------------------------------------------------------------------------------

nlohmann::json presence_device_list(const nlohmann::json& contact);
// Stores the contact's device list and family flag for the views.
void presence_note_contact(LinkNode& node, const nlohmann::json& contact, bool family);
std::optional<nlohmann::json> presence_device_entry(const nlohmann::json& element,
                                                    const std::map<std::string, PresenceEntry, std::less<>>& table,
                                                    uint64_t now_ms, bool family);
std::pair<nlohmann::json, bool> presence_view_list(LinkNode& node, std::string_view contact_id);
nlohmann::json presence_view(LinkNode& node, std::string_view contact_id);
void presence_view_push(LinkNode& node, std::string_view contact_id);
void presence_views_refresh(LinkNode& node);
// One diagnosis line per device of the contact's view, with the view's entry it tells of
// (a page names the device and its priority from the entry, beside the line).
struct PresenceLine {
  std::string text;
  nlohmann::json device;
};
std::vector<PresenceLine> presence_device_lines(LinkNode& node, std::string_view contact_id);
std::vector<std::pair<std::string, std::string>> presence_ping_due(
    const std::map<std::string, PresenceEntry, std::less<>>& table, uint64_t now_ms);
// The command "comm_devices"; an error text for the user.
std::optional<std::string> presence_contact_online(const Link& node, std::string_view contact_id);

// ---- announcements and pings ------------------------------------------------------------------

asio::awaitable<void> presence_announce_task(Link node);
// One tick's work after the wait: the views, then an announcement or the pings. `last`
// is the time of the last announcement.
asio::awaitable<void> presence_tick(Link node, MonoTime& last);
void presence_send_to_contact(const Link& node, const nlohmann::json& contact, const nlohmann::json& status);

// ---- the diagnosis -------------------------------------------------------------------------------

asio::awaitable<void> comm_diag_run(Link node, std::string contact_id);
// The last `n` lines of comm.log joined by "\n"; CR before LF dropped; bad UTF-8 replaced.
std::string comm_log_tail(LinkNode& node, size_t n);

}  // namespace korvel
