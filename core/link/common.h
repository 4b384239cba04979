// The small services every link feature calls on the node: store documents in the local
// Cloud, events to the user interface, this device's id and name, display names and kinds
// of devices, the clock, connection slots and connect addresses, and a few text helpers.
//
// None keeps state of its own. Each takes only the lock of the node field it reads, for a
// copy or a single change, and releases it before returning; none holds two node locks at
// once or waits on the network while holding one. All may be called from any worker
// thread and from the blocking pool.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "core/link/node.h"
#include "core/link/records.h"
#include "core/link/sec.h"
#include "platform/p2p/endpoint.h"

namespace korvel {

// The stationary kinds: exactly "nas", "server" and "desktop" (case-sensitive).
bool kind_is_stationary(std::string_view kind);

// ---- events ----------------------------------------------------------------------------------

// Sends the compact JSON of `value` (keys in byte order, invalid UTF-8 replaced) through
// the node's event sink. Never fails.
void emit_ui_event(LinkNode& node, nlohmann::json value);
// {"text": text, "type": "toast"} and {"text": text, "type": "error"}.
void emit_toast(LinkNode& node, std::string_view text);
// A toast that says what it is about, {"about": about, "text": text, "type": "toast"}, so a
// page branches on "about" ("cloud": a file came into the Cloud) and never on the text.
void emit_toast(LinkNode& node, std::string_view text, std::string_view about);
void emit_error(LinkNode& node, std::string_view text);
// A failure shown to the user, by the one rule for both sides: the error event carries the
// top message only (after `context` and ": " when a context is given), the log line the
// whole cause chain.
void emit_failure(LinkNode& node, std::string_view context, const Error& e);
// One line of the diagnostic log of the node's environment, for a server task that holds
// the node only weakly; nothing once the node is gone.
void node_log(const std::weak_ptr<LinkNode>& node, std::string_view text);

// ---- ids and names ---------------------------------------------------------------------------

// This device's id: 64 lower-case hex.
std::string own_id(const LinkNode& node);
// A copy of this device's current name.
std::string device_name(const LinkNode& node);
// The first 10 characters of `id` followed by "…" (the whole text when shorter).
std::string short_id(std::string_view id);
// The shared settings' name, else the device record's name (tombstones too), else the
// peer's name (even when empty), else the short id.
std::string device_name_of(LinkNode& node, std::string_view id);
// device_name_of of each own-device id, then storage_node_label of each storage node id.
std::vector<std::string> names_for_ids(LinkNode& node, const std::vector<std::string>& own_ids,
                                       const std::vector<std::string>& node_ids);
// [{"id": id, "name": device_name_of(id)}, ...] in input order.
nlohmann::json device_names_json(LinkNode& node, const std::vector<std::string>& ids);

// ---- own devices and the device map ------------------------------------------------------------

bool is_own_device(LinkNode& node, std::string_view id);
std::vector<std::string> own_device_ids(LinkNode& node);
// What every refusal of a removed device says.
inline constexpr std::string_view kRemovedDeviceRefusal = "устройство удалено из ваших устройств";
// The device map holds a tombstone of `id`. Other devices keep a removed device in their
// peer lists, so every own-device gate asks this too.
bool device_removed(LinkNode& node, std::string_view id);
// A paired own device whose record is not a tombstone.
bool is_live_own_device(LinkNode& node, std::string_view id);
// The paired own devices whose records are not tombstones, in peer-list order: those that
// pushes go to. A removed device gets nothing but its tombstone.
std::vector<std::string> live_own_device_ids(LinkNode& node);
// Copies of every record of the device map (own record and tombstones included).
std::vector<DevRec> topo_snapshot(LinkNode& node);
// A copy of the security settings.
Sec sec_copy(LinkNode& node);

// ---- kinds ------------------------------------------------------------------------------------

// This device's kind: on a headless run (the node's environment says which) "nas" or
// "server" from the record ("server" for anything else); otherwise "laptop" when the
// hardware has a battery, else "desktop".
std::string device_kind_current(const Sec& sec, bool headless);
bool sec_kind_is_stationary(const Sec& sec, bool headless);
bool this_device_is_stationary(LinkNode& node);
// The device map holds a record of `id`, not removed, of a stationary kind.
bool device_is_stationary(LinkNode& node, std::string_view id);
// The record's "headless"; false for an unknown or removed device.
bool device_is_headless(LinkNode& node, std::string_view id);
bool any_stationary_device(LinkNode& node);

// ---- time, paths and connections --------------------------------------------------------------

// Unix ms from the node's wall clock; 0 before 1970.
uint64_t link_now_ms(const LinkNode& node);
// "напрямую", "через relay", or empty when no path is selected.
std::string conn_path_text(const p2p::Connection& conn);
// Each "/", "\", character below U+0020 and from U+007F to U+009F becomes "_"; an empty
// result, "." or ".." gives "file". Invalid UTF-8 is replaced first.
std::string clean_file_name(std::string_view name);
// The device's freshness stamp is younger than 15 s (or lies in the future).
bool device_fresh(LinkNode& node, std::string_view id);
// Stamps the device's freshness with the node's monotonic now.
void device_fresh_stamp(LinkNode& node, std::string_view id);
// The connection slot of the device, created empty on first request.
std::shared_ptr<ConnSlot> conn_slot(LinkNode& node, std::string_view id);
// The connect address of a paired own device: its ticket's address, else the id alone.
// «нет прямой связи с устройством» for a device that is not paired, kRemovedDeviceRefusal
// for one with a tombstone, «ключ устройства: {}» when neither gives an address.
Result<p2p::NodeAddr> own_device_addr(LinkNode& node, std::string_view id);
// own_device_addr with no tombstone test: only for what a removed device is still sent
// (link_connect's `to_removed`).
Result<p2p::NodeAddr> paired_device_addr(LinkNode& node, std::string_view id);
// «соединение: {}» over the connection failure.
Error err_connect(Error cause);

}  // namespace korvel
