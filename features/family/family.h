// The family feature: this user's verified relatives, the family profile, the family QR,
// adding a relative step by step, the protocol "korvel/family/1", the family outbox and
// the family part of the own devices' sync.
//
// Store documents (in the local Cloud):
//   family_profile   this user's profile, read and written only by this feature
//   family_members   {"items": [member record, ...]} in the order of adding
//   family_outbox    {"items": [{"key","accept","ticket","profile"}, ...]}: kept until taken
//   family_psent     {member key: {"ts", "refused_at"?}}: the profile each member holds
//   family_block     {"in:<device id>" | "out:<device id>": Unix ms until the bar holds}
//   family_chat_<16 hex>  {"messages": [...]}: what one relative's devices sent
//
// A relative proves itself in every family message with four keys: "rel" (an id of the
// relation), "devices" (its own device list), "ticket" (the sending device's address) and
// "mac", a keyed hash over the canonical JSON text of the message under the relation key,
// which only the two relatives can derive.
//
// What another feature needs to reach a relative is below: the address records of the
// active members and one delivery to all of a member's devices.
//
// Threads: every call may come from any thread and takes the family's locks itself; none
// is held across a network wait, an event or a call into another feature, so a caller
// may hold its own lock only if it never waits on the family under it. Deliveries run as
// tasks on the node's executor.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "core/link/feature.h"
#include "features/contacts/contacts_ports.h"
#include "platform/p2p/ticket.h"

namespace korvel {

class LinkNode;
using Link = std::shared_ptr<LinkNode>;

std::shared_ptr<const Feature> family_feature();

// Options of one delivery: an address tried first, more candidate addresses (after the
// member's own), and a callback that gets the addresses an accepted answer proved.
struct FamilyDeliverOptions {
  std::optional<std::string> preferred;
  std::vector<std::string> extra;
  std::function<void(const std::vector<std::string>& learned)> learned;
};

// What this feature offers the other features of its node (LinkNode::published): what
// the contacts ask of it (contacts_ports.h), and for stealth mode the relatives'
// addresses, the proof of a relative's device and one delivery to a relative.
class FamilyApi : public ContactsFamilyApi {
 public:
  // family_member_addrs.
  virtual std::vector<nlohmann::json> member_addrs(LinkNode& node) const = 0;
  // family_verify_device.
  virtual Result<nlohmann::json> verify_device(LinkNode& node, std::string_view device_id,
                                               const nlohmann::json& request) const = 0;
  // family_member_deliver.
  virtual asio::awaitable<Result<nlohmann::json>> member_deliver(Link node, nlohmann::json addr,
                                                                 nlohmann::json request,
                                                                 FamilyDeliverOptions options) const = 0;
};

inline constexpr std::string_view kFamilyAlpn = "korvel/family/1";

// One record per active relative, in stored order: {"key", "secret" (the relation key,
// 64 hex; kept in memory only), "ticket", "endpoints"}.
std::vector<nlohmann::json> family_member_addrs(LinkNode& node);

// Every member record ("items" of the family document), whatever its state; empty when
// unreadable.
std::vector<nlohmann::json> family_members_load(LinkNode& node);

// `request` with this device's signed device list for the member of `addr` added
// (unchanged when there is no relation key for the member).
nlohmann::json family_signed_devices(LinkNode& node, const nlohmann::json& addr, nlohmann::json request);
// The addresses that an answer of the member's device `device_id` proves, recorded on the
// member; empty unless its signature verifies.
std::vector<std::string> family_accept_member_devices(LinkNode& node, const nlohmann::json& addr,
                                                      std::string_view device_id, const nlohmann::json& answer);
// The request's "ticket" when it names `device_id`, else the id: where to answer it.
std::string device_ticket_or_id(std::string_view device_id, const nlohmann::json& request);
// One exchange over "korvel/family/1" with the device at `address` (ticket or bare id),
// bounded to 20 s: «нет связи: {}», «нет ответа».
asio::awaitable<Result<nlohmann::json>> family_device_request(Link node, std::string address, nlohmann::json request);

// Identifies the relative behind a request from `device_id` by its proof (or, without a
// proof, by the device it was added through) and records the devices it lists. Fails with
// «подпись члена Семьи не сходится» or «это устройство не из вашей Семьи».
Result<nlohmann::json> family_verify_device(LinkNode& node, std::string_view device_id, const nlohmann::json& request);
// family_verify_device for a request that an own device passed on with the sender's id
// `device_id` written beside it ("family_relay"): that id is not proven, so of the ids
// only those the MAC covers ("devices") are recorded among the member's devices.
Result<nlohmann::json> family_verify_relayed(LinkNode& node, std::string_view device_id,
                                             const nlohmann::json& request);

// An endpoint ticket gives its address; a bare valid device id an address of the id alone.
std::optional<p2p::NodeAddr> parse_device_addr(std::string_view text);
// The 64-hex device id of a ticket, else the text itself.
std::string device_addr_id(std::string_view text);

// Signs `request` for the member of `addr` (a record of family_member_addrs) and sends it
// to every device of the member that has an address, one after another (20 s each). The
// result is the first answer that is not a refusal; otherwise «отказ: {}» with the last
// refusal text (the only failure of kind kRefused, which callers act on), «у члена Семьи
// нет адреса», or the last device's failure.
asio::awaitable<Result<nlohmann::json>> family_member_deliver(Link node, nlohmann::json addr, nlohmann::json request,
                                                              FamilyDeliverOptions options);
// The same with no preferred device, no extra address and no callback. (Not a default
// argument: an aggregate temporary made in a co_await expression is destroyed twice by g++ 12.)
asio::awaitable<Result<nlohmann::json>> family_member_deliver(Link node, nlohmann::json addr, nlohmann::json request);

// A handler of a request kind of "korvel/family/1" that another feature serves (the lift
// of stealth mode: "unlock_ask", "unlock_answer"). `member` is the verified member record
// for "unlock_answer", null otherwise. Register in a build step of the node; false when
// the node does not carry the family feature.
using FamilyKindHandler = std::function<Result<nlohmann::json>(LinkNode& node, std::string_view device_id,
                                                               const nlohmann::json& request,
                                                               const nlohmann::json& member)>;
bool family_serve_kind(LinkNode& node, std::string kind, FamilyKindHandler handler);

}  // namespace korvel
