// The gateway's records, pass rules, per-node state and operations, shared by the files
// of features/gateway.
//
// State files (data directory, 0600, written whole through core/link/state_writer.h):
//   link_gateway.json   the Owner record: "enabled", "cap_down_kbps"?, "cap_up_kbps"?,
//                       "passes", and "mains_only" only when false (missing reads true);
//   link_gateways.json  the array of Joined records.
// A file that exists but does not read is moved aside (journaled) and the defaults are
// used: for the owner enabled false, no caps, no passes, mains_only false. Neither file
// nor any pass key, joined key or ticket reaches a log line or an event.
//
// Locks: every member of GatewaySection has its own; they are taken one at a time, never
// across a wait, an event or a file write. The one nesting is owner_mu before caps_mu at
// start. Pass rules are plain functions called under owner_mu.
//
// Local time: every date, weekday and time of day of the pass rules is the device's own
// (localtime_r/mktime under TZ); weeks start on Monday.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "base/json_record.h"
#include "base/runtime.h"
#include "core/link/peer_edge.h"
#include "platform/p2p/endpoint.h"

namespace korvel {

class Environment;

class LinkNode;
using Link = std::shared_ptr<LinkNode>;

namespace gw {

inline constexpr std::string_view kAlpn = "korvel/gateway/1";

// ---- records ---------------------------------------------------------------------------

struct Devices {
  uint8_t max = 0;
  std::vector<std::string> kinds;
  bool confirm = false;
  bool operator==(const Devices&) const = default;
};
struct Traffic {
  std::optional<uint64_t> limit_bytes;
  std::string period;
  bool operator==(const Traffic&) const = default;
};
struct Speed {
  std::optional<uint32_t> down_kbps;
  std::optional<uint32_t> up_kbps;
  bool operator==(const Speed&) const = default;
};
struct Valid {
  std::optional<uint64_t> from;
  std::optional<uint64_t> to;
  bool operator==(const Valid&) const = default;
};
struct Slot {
  std::vector<uint8_t> days;  // 1 = Monday … 7 = Sunday
  std::string from;           // "ЧЧ:ММ"
  std::string to;
  bool operator==(const Slot&) const = default;
};
struct GuestDev {
  std::string id;
  std::string kind;   // "phone", "tablet" or "computer"
  std::string name;
  std::string state;  // "pending" or "ok"
  uint64_t added = 0;
  uint64_t last_seen = 0;
  uint64_t down = 0;
  uint64_t up = 0;
  bool operator==(const GuestDev&) const = default;
};
struct Pass {
  std::string id;
  std::string name;
  std::string key;
  Devices devices;
  Traffic traffic;
  Speed speed;
  Valid valid;
  std::vector<Slot> schedule;
  std::string tz;
  std::string contact;
  bool paused = false;
  uint64_t created = 0;
  uint64_t used_down = 0;
  uint64_t used_up = 0;
  uint64_t period_start = 0;
  std::vector<GuestDev> guests;
  bool operator==(const Pass&) const = default;
};
struct Owner {
  bool enabled = false;
  std::optional<uint32_t> cap_down_kbps;
  std::optional<uint32_t> cap_up_kbps;
  std::vector<Pass> passes;
  bool mains_only = true;  // a missing key; a missing file gives false (owner_load)
  bool operator==(const Owner&) const = default;
};
struct Joined {
  std::string id;
  std::string host;
  std::string ticket;
  std::string key;
  std::string state;
  nlohmann::json pass;
  uint64_t used_down = 0;
  uint64_t used_up = 0;
  uint64_t period_ends = 0;
  bool allowed_now = false;
  std::string reason;
  uint64_t updated = 0;
  bool operator==(const Joined&) const = default;
};
// The joined list is read as one value.
struct JoinedList {
  std::vector<Joined> items;
};

Status decode(jrec::In in, Devices& out);
Status decode(jrec::In in, Traffic& out);
Status decode(jrec::In in, Speed& out);
Status decode(jrec::In in, Valid& out);
Status decode(jrec::In in, Slot& out);
Status decode(jrec::In in, GuestDev& out);
Status decode(jrec::In in, Pass& out);
Status decode(jrec::In in, Owner& out);
Status decode(jrec::In in, Joined& out);
Status decode(jrec::In in, JoinedList& out);
nlohmann::ordered_json to_json(const Devices& v);
nlohmann::ordered_json to_json(const Traffic& v);
nlohmann::ordered_json to_json(const Speed& v);
nlohmann::ordered_json to_json(const Valid& v);
nlohmann::ordered_json to_json(const Slot& v);
nlohmann::ordered_json to_json(const GuestDev& v);
nlohmann::ordered_json to_json(const Pass& v);
nlohmann::ordered_json to_json(const Owner& v);
nlohmann::ordered_json to_json(const Joined& v);
std::string owner_text(const Owner& owner);
std::string joined_text(const std::vector<Joined>& joined);

// ---- local time and pass rules -----------------------------------------------------------

struct LocalDate {
  int year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  bool operator==(const LocalDate&) const = default;
  auto operator<=>(const LocalDate&) const = default;
};
struct LocalTime {
  LocalDate date;
  int weekday = 1;  // 1 = Monday … 7 = Sunday
  int minute = 0;   // of the day, 0..1439
};
// The local date and time of the Unix instant `ms`.
LocalTime local_time(uint64_t ms);
// `date` moved by `days` (either sign), by the calendar.
LocalDate date_add(LocalDate date, int days);
// The Unix instant (ms) of local midnight at the start of `date`: the earlier one where
// clocks turned back across it; 0 where the clocks skipped it, and before 1970.
uint64_t local_midnight_ms(LocalDate date);

// Minutes since midnight of "ЧЧ:ММ" (00:00 to 24:00).
std::optional<uint32_t> gw_schedule_slot(std::string_view text);
// The pass form of "gw_pass_save" checked rule by rule (one Russian message per rule) and
// normalised, as a pass whose conditions it sets (name, devices, traffic, speed, valid,
// schedule, tz, contact); its "id" is always empty and the rest keeps the defaults. The
// form is read by the stored passes' reader (decode); its refusal reaches the user as
// «пропуск не разобран: {}» with the reader's own message.
Result<Pass> gw_pass_from_json(const nlohmann::json& form);

// Why the pass admits no traffic at `now` (`serving`: the gateway counts as on), or nothing.
std::optional<std::string> pass_state_text(const Pass& pass, bool serving, uint64_t now);
// Brings the traffic period up to date; true when it started a new one (counters zeroed).
bool period_roll(Pass& pass, uint64_t now);
// The start of the next period of `period` ("day", "week", "month"), 0 for any other.
uint64_t period_ends(std::string_view period, uint64_t now);
// The guest's view of a pass: no key, name, contact, counters or guests.
nlohmann::json pass_public(const Pass& pass, std::string_view host_name);
// The display name of a joined gateway: "host_name" of its pass, else 10 characters of
// its host and "…".
std::string joined_display_name(const Joined& j);
// A guest device in journal and toast texts: its name, else 10 characters of its id and "…".
std::string guest_display_name(const GuestDev& g);

// ---- speed limits -------------------------------------------------------------------------

// A token bucket in bytes per second; rate 0 is no limit.
struct RateBucket {
  uint64_t rate = 0;
  double tokens = 0;
  std::optional<MonoTime> last;
};
// Resets `b` to `rate` with a full second's worth, unless the rate is already that.
void bucket_set_rate(RateBucket& b, uint64_t rate);
// Charges `n` bytes at `now`; the wait before they may go.
MonoDuration bucket_take(RateBucket& b, uint64_t n, MonoTime now);

enum class Dir : uint8_t { kDown = 0, kUp = 1 };

struct GuestUsage {
  uint64_t total[2] = {0, 0};
  uint64_t seen[2] = {0, 0};
  uint64_t rate[2] = {0, 0};
  uint32_t tunnels = 0;
};

// ---- the per-node state -------------------------------------------------------------------

// A stop signal of one pass or guest, set once: it ends every tunnel that holds it, also
// one admitted but not yet waiting (a wake-up that only reached current waiters let such a
// tunnel outlive a pause or a revoke). A stop takes it out of the table, so tunnels
// admitted afterwards hold a fresh one.
using Kick = std::shared_ptr<OneShot<bool>>;

struct GatewaySection {
  std::filesystem::path data_dir;
  std::shared_ptr<Clock> clock;

  std::mutex owner_mu;
  Owner owner;
  std::mutex joined_mu;
  std::vector<Joined> joined;

  std::mutex conns_mu;
  std::map<std::string, p2p::Connection> guest_conns;
  std::mutex kicks_mu;
  std::unordered_map<std::string, Kick> pass_kicks;
  std::unordered_map<std::string, Kick> guest_kicks;  // under kicks_mu
  std::mutex buckets_mu;
  std::unordered_map<std::string, std::array<RateBucket, 2>> pass_buckets;
  std::mutex caps_mu;
  std::array<RateBucket, 2> cap_buckets;
  std::mutex usage_mu;
  std::unordered_map<std::string, GuestUsage> guest_usage;
  std::atomic<bool> usage_dirty{false};

  // Tests only: tunnels may reach loopback addresses and this host's own ones (a local
  // test site).
  std::atomic<bool> tunnel_to_loopback{false};

  // Guest side: one open connection per gateway device (its id), and the ids whose status
  // is asked for soon, each waiting at most once; `status_open` while the worker runs.
  std::mutex gateway_conns_mu;
  std::map<std::string, p2p::Connection> gateway_conns;
  std::mutex status_mu;
  std::deque<std::string> status_queue;
  bool status_open = false;
  std::shared_ptr<Notify> status_wake = std::make_shared<Notify>();

  // The counters counted since the last save reach the file when the link ends.
  ~GatewaySection();
};

GatewaySection& section(LinkNode& node);
// Reads both files (see the file comment).
void state_load(GatewaySection& s, Environment& env);
// Write the file through the one writer; a failure is logged, and a failed owner file is
// marked for the next tick's save.
void save_owner(LinkNode& node);
void save_joined(LinkNode& node);
// The tick, the cap buckets; once per node after link start.
void start(const Link& node);
// One tick of the once-a-second task: `n` counts from 1.
void tick(LinkNode& node, uint64_t n);

// ---- checks ------------------------------------------------------------------------------

bool can_be_gateway(LinkNode& node);
std::optional<std::string> battery_pause(LinkNode& node);
std::optional<std::string> unavailable_reason(LinkNode& node);

// ---- guest requests (the serving side) -----------------------------------------------------

Result<nlohmann::json> guest_activate(LinkNode& node, const std::string& guest, const nlohmann::json& req);
nlohmann::json guest_status(LinkNode& node, const std::string& guest);
nlohmann::json guest_leave(LinkNode& node, const std::string& guest);
// The pass a new tunnel of `guest` runs under, or the refusal.
Result<std::string> tunnel_admit(LinkNode& node, const std::string& guest);

// May a tunnel dial `a`? Loopback only with `loopback`; private, shared, link-local,
// unique-local, multicast, broadcast, unspecified and IPv4-mapped forms never.
bool target_allowed(const asio::ip::address& a, bool loopback);
// The addresses of `host` that a tunnel may dial: those target_allowed lets through, less
// every address this host's interfaces carry now (a service bound to all interfaces
// answers on its public ones too), unless `loopback`. A name is resolved here, so the
// address checked is the address dialled. Blocking.
Result<std::vector<asio::ip::tcp::endpoint>> tunnel_targets(std::string host, uint16_t port, bool loopback);

// ---- the tunnel's pieces -------------------------------------------------------------------

Kick kick_handle(LinkNode& node, const std::string& pass_id);
// Stops the tunnels of `pass_id`, of every pass when empty.
void kick(LinkNode& node, std::optional<std::string> pass_id);
// The stop signal of one guest's tunnels, and its stop (the owner refused or removed
// the guest).
Kick guest_kick_handle(LinkNode& node, const std::string& guest);
void kick_guest(LinkNode& node, const std::string& guest);
// The wait before forwarding `n` bytes under the pass's speed and the gateway's cap.
MonoDuration rate_delay(LinkNode& node, const std::string& pass_id, Dir dir, uint64_t n);
// Counts `n` forwarded bytes. kLimit: the pass reached its traffic limit (this direction
// ends after the chunk); kCut: the pass is gone, nothing is counted and the tunnel is cut.
// A guest the pass no longer lists counts for the pass and no device record.
enum class Count : uint8_t { kGoOn, kLimit, kCut };
Count count_bytes(LinkNode& node, const std::string& pass_id, const std::string& guest, Dir dir, uint64_t n);
void speed_sample(LinkNode& node);
void pass_recheck(LinkNode& node);

// ---- pushes --------------------------------------------------------------------------------

// Sends `notice` to each listed guest connected now (each in its own task, 10 s in all);
// with `drop` its entry leaves guest_conns and its connection is closed "revoked" after.
void notify_guests(LinkNode& node, const std::vector<std::string>& ids, const nlohmann::json& notice, bool drop);
// notify_guests of the pass's guests with {"t": t, "id": pass id}, without drop.
void notify_pass(LinkNode& node, const std::string& pass_id, std::string_view t);
uint64_t active_guests(LinkNode& node);

// ---- the state event and the owner's operations ---------------------------------------------

nlohmann::json state_json(LinkNode& node);
void state_emit(LinkNode& node);
Status cmd_enable(LinkNode& node, bool on);
Status cmd_mains_only(LinkNode& node, bool on);
Status cmd_caps(LinkNode& node, std::optional<uint32_t> down, std::optional<uint32_t> up);
Result<std::string> cmd_pass_save(LinkNode& node, const nlohmann::json& form);
Status cmd_pass_pause(LinkNode& node, const std::string& id, bool paused);
Status cmd_pass_revoke(LinkNode& node, const std::string& id);
Status cmd_device(LinkNode& node, const std::string& pass_id, const std::string& dev, const std::string& action);
// The gateway code of a pass and its guest view; the QR ticket event.
asio::awaitable<Result<std::pair<std::string, nlohmann::json>>> pass_code(Link node, std::string pass_id);
asio::awaitable<Result<nlohmann::json>> pass_qr(Link node, std::string pass_id);

std::shared_ptr<p2p::ProtocolHandler> make_handler(const Link& node);

// ---- the guest side ---------------------------------------------------------------------------

// A gateway code: the gateway's address and the pass key in small letters.
struct Code {
  p2p::NodeAddr addr;
  std::string key;
};
Result<Code> code_parse(std::string_view text);

std::optional<Joined> find_joined(LinkNode& node, std::string_view id);
// Why the browser may not go through the joined gateway `id` now.
Status route_check(LinkNode& node, std::string_view id);
// Queues a status check of `id`; dropped when one waits already or no worker runs.
void status_request(LinkNode& node, const std::string& id);
// Switches the browser to direct when it goes through `id`, with the toast naming `reason`.
void route_fallback(const Link& node, const std::string& id, const std::string& reason);
// Each of these changes only the record of `id` that `host` serves.
void joined_revoked(const Link& node, const std::string& id, const std::string& host);
void joined_offline(const Link& node, const std::string& id, const std::string& host, const Error& why);
void joined_apply_status(const Link& node, const std::string& id, const std::string& host, const nlohmann::json& answer,
                         bool allowed, std::string reason);
void joined_remove(std::vector<Joined>& list, std::string_view id);

asio::awaitable<Result<p2p::Connection>> gw_connect(Link node, Joined j);
// One request on a fresh stream within 20 s; a failure drops the cached connection.
asio::awaitable<Result<nlohmann::json>> gw_call(Link node, Joined j, nlohmann::json request);
// The browser's tunnel through the joined gateway `id` to host:port.
asio::awaitable<Result<p2p::BiStream>> proxy_open(Link node, std::string id, std::string host, uint16_t port);
asio::awaitable<void> status_check(Link node, Joined j);
asio::awaitable<void> refresh_status(Link node);
asio::awaitable<Status> join(Link node, Code code);
asio::awaitable<Status> leave(Link node, std::string id);
// A push of the gateway `host`.
void push_handle(const Link& node, const std::string& host, const nlohmann::json& notice);
// The gateway's pushes to its guests (a pass changed or revoked) are a few short keys.
inline constexpr PushBounds kPushNoticeBounds = kPushBounds;
// The status worker and the periodic refresh; once per node after link start.
void guest_start(const Link& node);

}  // namespace gw
}  // namespace korvel
