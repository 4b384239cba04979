// The feature's state on one node and the operations its files share.
//
// StealthOut is the in-memory state of the stealth traffic under its own lock; it is
// replaced whole by its start values whenever the mode changes (stealth_out_reset), which
// forgets every pending item, ask and route of the previous period. Time windows are
// measured on the node's monotonic clock.
//
// Threads: any thread; StealthOut's lock is held only to copy or change its state, never
// across a wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "core/link/device_requests.h"
#include "core/link/own_devices.h"
#include "features/stealth/stealth.h"

namespace korvel {

inline constexpr std::chrono::seconds kExitWindow{600};   // after a right PIN; also the age of asks
inline constexpr std::chrono::seconds kProbeEvery{30};
inline constexpr std::chrono::seconds kBroadcastEvery{60};
inline constexpr std::chrono::seconds kLocationEvery{60};
inline constexpr std::chrono::seconds kWatchdogEvery{10};
inline constexpr std::chrono::seconds kRequestLimit{20};   // lift requests, answers, family deliveries
inline constexpr std::chrono::seconds kOwnLocLimit{10};
inline constexpr std::chrono::seconds kProbeLimit{6};

inline constexpr std::string_view kNoLinksText = "режим невидимки — связи с устройствами нет";
inline constexpr std::string_view kNoSuchAskText = "такой просьбы нет";
inline constexpr std::string_view kNoNonceText = "просьба без ключа";
inline constexpr std::string_view kRemovedDeviceText = kRemovedDeviceRefusal;

struct ModeMark {
  uint64_t at = 0;
  bool on = false;
  std::vector<std::string> keys;
};

struct PendingItem {
  nlohmann::json message;
  std::vector<std::string> to;  // member keys or own device ids still to reach
};

struct PendingAsk {
  std::vector<std::string> forwarded_to;
  MonoTime received{};
  nlohmann::json event;
  std::optional<nlohmann::json> relay;
};

// Where the answer to a shown ask goes: an own device (`device`), or a family member's
// device at `address` with the member's delivery record.
struct AnswerRoute {
  std::string device;
  std::string address;
  nlohmann::json member;  // null for an own device
  std::string name;
};

struct AskedRecord {
  std::string nonce;
  std::string to;
};

struct StealthOut {
  std::vector<std::string> online;
  std::optional<AskedRecord> asked;
  std::optional<ModeMark> mark;
  std::optional<PendingItem> loc_family;
  std::optional<PendingItem> loc_own;
  std::optional<MonoTime> exit_from;
  std::optional<MonoTime> loc_at;
  std::optional<MonoTime> broadcast_at;
  std::optional<MonoTime> probe_at;
  std::map<std::string, PendingAsk> asks;
  std::map<std::string, AnswerRoute> answer_routes;
  std::map<std::string, std::vector<std::string>> member_addrs;
  std::map<std::string, nlohmann::json> last_points;
  uint64_t exit_until = 0;
  bool broadcasting = false;
  bool mark_armed = false;
  bool probing = false;
  bool probed = false;
  // Moved on by every probe result, so that a page whose snapshot a probe overtook is
  // followed by a fresh one.
  uint64_t probe_round = 0;
};

struct StealthState {
  std::mutex out_mu;
  StealthOut out;
};

StealthState& stealth_state(LinkNode& node);
// Serves the family's lift requests, when the node carries the family feature (a build
// step).
void stealth_join_family(const Link& node);
// Shows the lift asks of family members that an own device passed on; the kernel reaches
// it only after the family feature proved the member.
std::shared_ptr<RelayedAskShow> stealth_relayed_ask_show();
// Replaces StealthOut by its start values with `mark` and mark_armed set.
void stealth_out_reset(LinkNode& node, std::optional<ModeMark> mark);

// Elapsed since `from` on the monotonic clock; nothing when the clock reads earlier.
std::optional<std::chrono::steady_clock::duration> since(LinkNode& node, MonoTime from);

// The family lists through the interface (empty without a family).
std::vector<nlohmann::json> stealth_member_addrs(LinkNode& node);
std::vector<nlohmann::json> active_members(LinkNode& node);
std::vector<nlohmann::json> stealth_family_list(LinkNode& node);
std::vector<std::string> collect_member_keys(const std::vector<nlohmann::json>& list);
std::optional<nlohmann::json> find_member_by_key(const std::vector<nlohmann::json>& list, std::string_view key);
std::string member_display_name(const nlohmann::json& profile);

// Own devices of the device tree that receive location points / can lift the mode.
std::vector<std::string> stealth_loc_devices(LinkNode& node);
std::vector<nlohmann::json> stealth_lift_devices(LinkNode& node);
// A paired own device whose record is not marked removed.
bool live_own_device(LinkNode& node, std::string_view id);

// Hex of 16 (nonce) or 8 (location id) bytes of the node's random source.
std::string random_hex(LinkNode& node, size_t bytes);
bool nonce_valid(const nlohmann::json& value);

// The operations of the mode.
// `lifted` goes beside the state as "lifted" when it is an object with keys: who lifted the
// mode, for the page that was open in it ({"by": "pin" | "device_pin" | "device" | "family",
// "name": the device or member}).
void stealth_emit_state(LinkNode& node, const nlohmann::json& lifted = nlohmann::json());
nlohmann::ordered_json stealth_info_event(LinkNode& node);
void stealth_emit_device_tracks(LinkNode& node);
// The accuracy of "stealth_location": the fraction dropped, negative values and NaN as 0,
// values past the unsigned 64-bit range as its largest.
uint64_t stealth_accuracy_metres(double given);
Status stealth_enable(const Link& node, bool share_location);
void stealth_disable(const Link& node, const std::string& reason, const nlohmann::json& lifted = nlohmann::json());
// Right: nothing; wrong or paused: the seconds to wait; an error otherwise.
struct PinVerdict {
  bool right = false;
  uint32_t wait_s = 0;
};
Result<PinVerdict> stealth_check_pin(const Link& node, std::string_view pin);
Status stealth_enter_pin(const Link& node, std::string_view pin);
void stealth_exit_watchdog(const Link& node);
void stealth_probe_devices(const Link& node);
// The same in two steps: marks a probe as running (the devices to ask; none when one runs
// or there is no device), then starts it.
std::optional<std::vector<std::string>> stealth_probe_claim(LinkNode& n);
void stealth_probe_start(const Link& node, std::vector<std::string> ids);
void stealth_emit_exit_page(LinkNode& node);
void stealth_asks_emit(LinkNode& node);
void stealth_broadcast_spawn(const Link& node);
Status stealth_share_location(const Link& node, double lat, double lon, std::optional<uint64_t> acc);

// Lift requests shown here and their relays.
void stealth_ask_prompt(const Link& node, const std::string& nonce, AnswerRoute route, const nlohmann::json& card);
void stealth_forward_ask(const Link& node, const std::string& nonce, const std::string& device_id);
void stealth_on_device_ping(const Link& node, const std::string& device_id);

// Command tasks.
asio::awaitable<void> stealth_ask_family(Link node, std::string to);
asio::awaitable<void> stealth_answer_ask(Link node, std::string nonce, bool allow, std::optional<std::string> pin);
asio::awaitable<void> stealth_lift_remote(Link node, std::string id, std::string pin);

// The request handlers of "korvel/link/1".
void stealth_register_kinds(class FeatureSetup& setup);

// The rounding of coordinates to 6 decimal places, halves away from zero.
double round6(double v);

}  // namespace korvel
