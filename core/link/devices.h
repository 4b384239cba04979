// The device tree and the peer list of the link node.
//
// All own devices keep the same device tree (one DevRec per device, this device's own
// record and the tombstones of removed devices included), spread with the request
// {"t":"topo","recs":[...]} of "korvel/link/1". Beside it every device keeps its peer list:
// the own devices it is paired with, saved in "link_peers.json".
//
// Merge rule: a received record replaces the stored one of its id only when its "ver" is
// strictly greater; a record with an empty id is dropped; this device's own record is
// never taken over, a newer copy of it marked "removed" only tells this device that it
// was removed elsewhere (on_removed_elsewhere). A change stamps "ver" with
// next_ver(old, now): it always grows, also when the clock stands still or runs back.
//
// A removal is final against the removed device's own word, and against a record of it
// merely passed on: a tombstone ends only by a new pairing. The device that paired it
// again lists it in its pushes as {"t":"topo","recs":[...],"repaired":[ids]}; an own
// device that is not removed itself ends its tombstone with that newer live record and
// lists it in its own pushes in turn, so that the removal ends on every own device. Older
// builds ignore the member.
//
// Locks: the device map, the peer list, the status table and the pairing slot are each
// taken for one copy or change, never two at once, and never across a file write, an
// event, a log line or a network wait. Pushes are detached tasks, one per device, bounded
// to 20 s, logged on failure and not retried.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "core/link/node.h"
#include "core/link/records.h"

namespace korvel {

inline constexpr std::chrono::seconds kTopoPushLimit{20};
inline constexpr std::chrono::seconds kRemovedTellLimit{10};
inline constexpr std::chrono::seconds kQrOnlineWait{15};
// A removed device that keeps asking is handed its tombstone at most this often; the
// instants are kept for this many devices.
inline constexpr std::chrono::seconds kRemovedTellEvery{10};
inline constexpr std::size_t kRemovedToldMax = 256;

// Merges received records into the device map (see the file comment). True when the map
// changed, or when this device learned that it was removed. Saves the tree on a change;
// ends the terminal sessions and every connection of each device that arrived as a
// tombstone. A tombstone stays: a newer live record of that device is dropped, from
// itself or from another device, unless `from` (the own device whose "topo" brought the
// records; empty when they came otherwise) is a live own device other than that one and
// lists it in `repaired`. With `from` a tombstone of this device counts whatever its
// "ver".
bool topo_merge(LinkNode& node, const std::vector<DevRec>& recs, std::string_view from = {},
                const std::vector<std::string>& repaired = {});

// A request of the removed device `id` was refused: journals it (kind "security", folded
// per device and `what`). The caller answers the refusal and, once the device took the
// answer, calls removed_device_tell: the device closes its connections when it learns of
// its removal, which would cut off a refusal still on its way.
void removed_device_refused(LinkNode& node, std::string_view id, std::string_view what);
// At most once per kRemovedTellEvery, sends the removed device `id` its tombstone
// (kRemovedTellLimit), so that it learns of its removal when it comes back. Returns at once.
void removed_device_tell(LinkNode& node, std::string_view id);
// A removed device is handed its tombstone until it has taken it (answered, or refused:
// it no longer knows this device), one at a time; from then on nothing more goes to it,
// neither pushes nor checks, until its record changes again (a new pairing, a newer
// removal). A device that asks is still handed it (removed_device_tell). Kept in memory:
// after a restart it gets the tombstone once more.
//
// Whether a push of the tree to `id` is due: always for a live device; for a removed one
// only when it has not taken its current tombstone and none is on its way, and then one
// is marked as on its way, which removed_device_note ends.
bool topo_push_due(LinkNode& node, std::string_view id);
// Notes what came of sending the device `id` the records `sent`: when they were its
// current tombstone alone and it answered, it has taken it.
void removed_device_note(LinkNode& node, std::string_view id, const std::vector<DevRec>& sent,
                         const Result<nlohmann::json>& outcome);
// The removed device has taken its current tombstone.
bool removed_device_settled(LinkNode& node, std::string_view id);
// The tombstone of `id`, when its record is one.
std::optional<DevRec> tombstone_of(LinkNode& node, std::string_view id);
// Erases the record of `id`, but only when it is a tombstone, and notes the device as
// paired again (see the merge rule); then saves the tree.
void topo_remove(LinkNode& node, std::string_view id);
// Writes the device map to "link_topo.json" through the state writer (atomic, one writer
// at a time, core/link/state_writer.h); a failed write is logged. Then runs the node's
// event TopoSaved (the Cloud's key-wrap check, then the wake-key check), with no lock
// held.
void topo_save(LinkNode& node);
// Writes the peer list to "link_peers.json" ("[]" when empty; atomically); a failed
// write is logged and the list in memory stays.
void peers_save(LinkNode& node);

// {"t":"topo","recs":[records]}.
nlohmann::json topo_request_json(const std::vector<DevRec>& recs);
// The same with "repaired": the live devices among `recs` that this device knows to be
// paired again after a removal.
nlohmann::json topo_push_json(LinkNode& node, const std::vector<DevRec>& recs);
// What of the tree `recs` goes to `device_id`: all of it, or to a removed device its own
// tombstone alone.
std::vector<DevRec> topo_recs_for(const std::vector<DevRec>& recs, std::string_view device_id);
// Starts one detached push_topo_to per paired own device but `except` and the settled
// removed ones (topo_recs_for each); returns at once.
void push_topo(LinkNode& node, std::optional<std::string> except = std::nullopt);
// Sends the records to one device within kTopoPushLimit; a failure is one log line
// "link: дерево для {short id} не отправлено: {error}" ("нет ответа" on time-out).
asio::awaitable<void> push_topo_to(Link node, std::vector<DevRec> recs, std::string device_id);

// Serves the request "topo" of the own device `from_id`: merges "recs" (an unreadable
// list is dropped), publishes and pushes a change on to the others. Always {"ok": true}.
nlohmann::json topo_serve(LinkNode& node, std::string_view from_id, const nlohmann::json& request);

// The command "link_remove": marks the device removed in the tree, tells it directly
// (10 s, outcome ignored) when it is paired, forgets it and pushes the tree to the rest.
// This device itself cannot be removed from here (an error event).
asio::awaitable<void> device_remove_task(Link node, std::string device_id);

// This device was removed on another own device: drops every link, keeps only its own
// record (with an empty "parent" and a raised "ver"), tells the user, then emits
// OwnerLost.
void on_removed_elsewhere(const Link& node);

// Removes the device from the peer list, ends its terminal sessions, drops its status
// entry, closes its cached connection (code 0, "removed") and saves the peer list.
void peer_forget(const Link& node, std::string_view device_id);

// The command "link_qr": a new pairing code in the slot (only the newest is valid), the
// ticket text "<endpoint ticket>?pair=<code>" and its QR, sent as the event
// {"type":"link","kind":"ticket","ticket":…,"svg":…}. The code is never logged.
asio::awaitable<void> pair_qr_task(Link node);

// The QR code of `text` as an SVG image: dark modules on white, a quiet zone of four
// modules. Fails with the renderer's text.
Result<std::string> qr_svg(std::string_view text);

// `text` as a QR code drawn with half-block characters for a terminal, two module rows
// per line, with a quiet zone. An error when the text does not fit a QR code (or is empty).
Result<std::string> render_terminal_qr(std::string_view text);

// The ticket text of this device's address with at most four direct addresses, which keeps
// a QR code that carries it small. The pairing QR carries the endpoint's whole ticket.
std::string qr_ticket_text(const p2p::NodeAddr& full);
// A new pairing code: 16 random bytes as 32 lower-case hex digits.
std::string new_pairing_code();

// ---- the sessions that features keep with own devices -----------------------------------

// Ends the media connections and terminal sessions with a device that was removed (the
// event DeviceSessionsEnd); nothing for an empty id.
void end_device_sessions(LinkNode& node, std::string_view device_id);
// Ends those with every device (DeviceSessionsEnd with an empty id).
void close_device_sessions(LinkNode& node);

}  // namespace korvel
