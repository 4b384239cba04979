// The devices feature: what this device tells the user's other devices about itself, live.
//
// - Hardware facts (battery, cameras, the link kind of the default route) read through
//   platform/os/device_facts.h, kept 120 s (the link kind handed to live records 20 s
//   more); a link kind or battery reported by the user interface ("device_state") wins.
//   The country of a device ("place_set") and the kind of a named network ("lan_set") in
//   the shared settings.
// - The live record of this device and the heartbeat: once a second the record goes to
//   the own computers when it changed or its period passed; phones and tablets get it
//   only on a change. The requests "live" and "live_get" of "korvel/link/1"; the live
//   table of the other devices and their views (UI event "dev_live"); probes
//   ("dev_probe"); a stationary device relays another device's event on with "origin".
// - The power watch: sleep, wake and shutdown from logind (platform/os/power_watch.h),
//   announced before the delay inhibitor is let go; the user's idle state, after the
//   auto-lock minutes of which the browser locks itself (features/security/security.h).
// - The device report ("dev_report", "dev_send"), with codes, tokens and keys removed.
//
// Locks: every lock of the state is held only to copy or replace one member; none is
// held across a request, an event or a log line, and no two are held at once.
//
// Threads: every call may come from any thread; the heartbeat, probes and the power
// watch run as tasks on the node's executor.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "core/link/feature.h"
#include "core/link/device_items.h"
#include "core/link/records.h"
#include "platform/os/audio_devices.h"
#include "platform/os/device_facts.h"
#include "platform/os/power_watch.h"

namespace korvel {

class LinkNode;
using Link = std::shared_ptr<LinkNode>;

// Where the feature reads the system; empty members take the real ones.
struct DevicesOptions {
  std::shared_ptr<DeviceFacts> facts;
  std::function<std::unique_ptr<PowerWatch>()> power_watch;
  std::shared_ptr<AudioDevices> audio;
  // The folder of "browser.log"; empty: browser_data_dir().
  std::filesystem::path browser_dir;
};

std::shared_ptr<const Feature> devices_feature(DevicesOptions options = {});

// ---- hardware facts and battery ------------------------------------------------------

struct HwFacts {
  std::string link = "unknown";
  std::optional<std::string> model;
  bool has_battery = false;
  bool camera = false;
};

// Battery reading: none, or percent and on mains.
struct Battery {
  uint8_t percent = 0;
  bool on_mains = false;
  bool operator==(const Battery&) const = default;
};

HwFacts hw_probe(LinkNode& node);
std::string hw_link_kind(LinkNode& node);
// "wifi", "wired", "unknown", "cellular" set the override; any other text clears it.
void hw_set_link_override(LinkNode& node, std::string_view link);
std::optional<Battery> battery_state(LinkNode& node);
void battery_report(LinkNode& node, bool present, uint64_t percent, bool charging);
std::string battery_text(LinkNode& node);

// Country (two Latin letters or empty) of a device in the shared settings.
Status hw_set_place(const Link& node, std::string_view device_id, std::string_view country);
// The kind and name of a named network in the shared settings.
Status lan_set_kind(const Link& node, std::string_view net, std::string_view kind, std::string_view name);
// 16 lower-case hex: BLAKE3 of "korvel/lan/1\n<salt>\n<name>", its first 8 bytes.
std::string lan_net_id(std::string_view salt, std::string_view name);

// One entry of the own-device list: {"battery","charging","free","id","kind","link","me",
// "name","ok","path","rtt_ms","total","ts"}; nothing for a removed record.
std::optional<nlohmann::json> device_entry(const DevRec& rec, std::string_view own_id,
                                           const std::map<std::string, std::string>& names,
                                           const std::map<std::string, LinkCheckView>& checks);
// This device first, then by the lower-cased name, byte for byte (for a stable sort).
bool device_entry_before(const nlohmann::json& a, const nlohmann::json& b);
// device_entry of every record of the device tree, in the tree's order, sorted stably by
// device_entry_before; the check table, the shared names and the records are copied
// one lock at a time.
nlohmann::json device_entries(LinkNode& node);

// The title bar reads device_entries through the notify feature's port
// (NotifyDevicesSource, features/notify/notify_ports.h), which this feature publishes.

// ---- live record -----------------------------------------------------------------------

nlohmann::json live_status(LinkNode& node);
void live_set_screen(LinkNode& node, bool on, bool unlocked, bool app);
nlohmann::json live_serve_get(LinkNode& node);
nlohmann::json live_parse(const nlohmann::json& value);
bool live_changed(const nlohmann::json& older, const nlohmann::json& newer);
bool is_mobile_device(LinkNode& node, std::string_view id);
std::string live_state_of(const nlohmann::json& record, bool fresh);
std::string live_event_text(std::string_view ev);

asio::awaitable<void> live_broadcast(Link node, nlohmann::json record, bool include_mobile);
asio::awaitable<nlohmann::json> live_serve_event(Link node, std::string from, nlohmann::json req);
asio::awaitable<void> live_local_event(Link node, std::string ev);
asio::awaitable<void> live_probe_task(Link node, std::string id);
asio::awaitable<void> live_pulse_task(Link node);
void live_emit_dev(LinkNode& node, const std::string& id, const nlohmann::json& record, uint64_t seen, bool me);
void live_sweep(LinkNode& node);
void live_probe_device(const Link& node, const std::string& id);
// "dev_live_all": this device's view, then every known device's again.
void live_emit_all(LinkNode& node);
// One round of the live task: sweep, then the heartbeat decision and its broadcast.
asio::awaitable<void> live_round(Link node);

// True for the first start of the core since the computer booted, within 15 minutes of
// the boot; keeps the boot minute in "link_boot_id". A failed write is logged to `env`.
bool live_boot_id(const std::filesystem::path& dir, uint64_t uptime_ms, uint64_t now_ms, Environment& env);

// ---- device report ----------------------------------------------------------------------

asio::awaitable<std::string> devlog_report(Link node);
// The last `n` lines of the last MiB of a text file, CR before LF dropped; none when it
// cannot be read.
std::optional<std::string> file_tail_lines(const std::filesystem::path& path, size_t n);
// The text with pairing, family, gateway and join codes, tokens, keys and passwords
// replaced by «[скрыто]».
std::string report_redact(std::string_view text);

}  // namespace korvel
