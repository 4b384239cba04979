// Pairing of own devices by the pairing QR.
//
// Pairing text (what the QR holds): the endpoint ticket text of the device that shows it,
// "?pair=", and the pairing code (32 lower-case hex, 16 random bytes). A text without
// "?pair=" is an address with an empty code.
//
// The scanning device (client) connects to the ticket's address over "korvel/link/1" and
// sends {"t":"hello","pair":code,"device":card,"recs":[...],"tarni":{...},"comm":{...}};
// the showing device (server) checks the code and answers {"device","recs","tarni","comm"}
// of its own, or {"error": text}.
//
// Code check on the server: the slot's code, compared in constant time, accepted while
// less than 600 s passed since it was made (a monotonic clock reading earlier counts as
// no time) and taken out of the slot at once, so each code pairs one device; a wrong or old
// code leaves the slot as it was. On a headless server without own devices the code of
// "pair.txt" is accepted too, at any age; the file is deleted once a device paired. A peer
// that is already paired sends "hello" without any code check.
//
// Safe order on the client: nothing of the scanned device is stored before the server
// accepted: the request goes straight to the ticket's address; only then does the device
// become a peer, lose an old tombstone and become this device's parent. A failed pairing
// leaves the peer list and the tree as they were. Codes are never written to a log.
//
// After a crash of either side the pairing ends the same on both. The scanning device
// writes "link_pair_out.json" ({"address","at","id"}: the ticket, when, whom) before its
// hello leaves and removes it once the answer is stored or refused in words. Such a file
// found at link start, or a pairing whose answer never came, is finished by a hello
// without a code, which the other side answers as it answers an own device; a refusal,
// or no answer within pair_confirm_limit() of the start, undoes it. The showing device
// keeps each device it accepted in "link_pair_in.json" ([{"at","id","name"}]) until it
// hears from that device as an own device (any request, the finishing hello included);
// one not heard from within pair_confirm_limit() is forgotten again (peer and record).
// Every outcome has a journal entry of kind "device".
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "core/link/node.h"

namespace korvel {

inline constexpr std::chrono::seconds kPairCodeLife{600};
// How long a pairing cut by a crash may stay undecided on either side.
inline constexpr std::chrono::milliseconds kPairConfirmLimit{std::chrono::minutes(10)};
// Names from peers are cut to this many characters.
inline constexpr std::size_t kPeerNameMax = 64;

// «QR устарел — покажите новый («Система» → «Добавить»)».
extern const std::string_view kPairStaleText;

// The address part and the code of a pairing text (trimmed; split at the first "?pair=").
struct PairText {
  std::string address;
  std::string code;
};
PairText pair_text_split(std::string_view text);

// {"name": this device's name, "platform": "Linux"}.
nlohmann::json own_device_card(LinkNode& node);

// Adds or updates one peer and saves the list. Non-empty values replace the stored ones;
// a new peer without a name is named by its short id.
void peer_upsert(LinkNode& node, std::string_view id, std::string_view name, std::string_view platform,
                 std::string_view ticket);

// Makes `id` the "parent" of this device's own record (stamped and saved only on a change).
void topo_set_own_parent(LinkNode& node, std::string_view id);

// Takes the slot's code when `code` equals it (constant time) and it is younger than
// kPairCodeLife; true when taken.
bool pair_code_take(LinkNode& node, std::string_view code);

// The code of "pair.txt": only on a headless server without any own device, and only when
// the file holds "?pair=" followed by a well-formed code.
std::optional<std::string> pair_ticket_file(LinkNode& node);

// The client task of a scanned or typed pairing text; reports by toasts, error events,
// the journal and the log.
asio::awaitable<void> pair_by_ticket(Link node, std::string text);

// kPairConfirmLimit, or a shorter bound from KORVEL_TEST_PAIR_CONFIRM_MS (milliseconds).
std::chrono::milliseconds pair_confirm_limit();

// Test hook: the process kills itself (SIGKILL) at `step` when KORVEL_TEST_PAIR_CRASH
// names it: "accepted" (the showing side stored the device, its answer not sent yet) or
// "answered" (the scanner has the answer, nothing of it stored).
void test_pair_crash_point(std::string_view step);

// Reads link_pair_in.json; called before the node serves requests.
void pair_pending_load(LinkNode& node);
// `peer` was heard from as an own device: takes it off the list of link_pair_in.json.
void pair_pending_confirm(LinkNode& node, std::string_view peer);
// Whether `peer` is on that list: accepted, and not heard from as an own device since. Such
// a device may never have stored the pairing, so its "устройство не добавлено" proves
// nothing until the pairing is finished or undone.
bool pair_pending_has(LinkNode& node, std::string_view peer);
// The task that forgets devices not heard from in time, and the finishing of a pairing
// that link_pair_out.json records.
void pairing_recover_start(const Link& node);

// The server side of "hello" from `peer` (any peer; the caller applies the stealth rule).
// Runs file work: call it on the blocking pool.
nlohmann::json pair_hello_serve(LinkNode& node, std::string_view peer, const nlohmann::json& request);

// ---- the communicator's part, which a feature publishes (LinkNode::published) ----------------

// The summary of this user's communicator profile that "hello" carries both ways, its
// check against the other side's and the choice the user then makes. Published by the
// feature that keeps the profiles; called from the request tasks with no node lock held.
class PairingPeerSummary {
 public:
  virtual ~PairingPeerSummary() = default;
  virtual nlohmann::json summary(LinkNode& node) const = 0;
  // Whether the two profiles need the user's choice; a failure refuses the pairing.
  virtual Result<bool> check(LinkNode& node, const nlohmann::json& other) const = 0;
  // Stores the pending profile choice of the device `id` named `name` and asks the user.
  virtual void ask_choice(LinkNode& node, std::string_view id, std::string_view name,
                          const nlohmann::json& other) const = 0;
};

// This user's communicator summary ({"none": true} on a headless server, else the
// published one, else {}).
nlohmann::json communicator_summary(LinkNode& node);
// PairingPeerSummary::check; false when none is published.
Result<bool> communicator_pair_check(LinkNode& node, const nlohmann::json& other);
// PairingPeerSummary::ask_choice; nothing when none is published.
void communicator_ask_choice(LinkNode& node, std::string_view id, std::string_view name,
                             const nlohmann::json& other);

}  // namespace korvel
