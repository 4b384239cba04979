// The own-device requests of "korvel/link/1" that the device tree, pairing and this
// device's settings answer: "hello", "topo", "kind", "rename", "family_relay" and
// "netstats" (the registry itself and its gates are core/link/request_server.h).
//
// Answers:
//   "hello"        pairing (core/link/pairing.h), from any peer outside stealth mode
//   "topo"         {"ok": true} always; a change is published and pushed on
//   "kind"         {"error": "тип устройства определяется автоматически"} always
//   "rename"       {"ok": true} always; a valid name (trimmed, 1 to 40 characters) becomes
//                  this device's shared name, written by the requesting device
//   "family_relay" only from a paired own device (the registry lets any peer reach it);
//                  the family proof is checked by the family feature
//   "netstats"     the traffic statistics with "id", "name" and "exit_clients"
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "core/link/node.h"

namespace korvel {

// The checks and steps of "family_relay" that features publish (LinkNode::published);
// both are called from the request tasks with no node lock held. Without a RequestProver
// the request is refused as not supported in this build; without a RelayedAskShow a
// proven ask is only acknowledged.
class RequestProver {
 public:
  virtual ~RequestProver() = default;
  // The family member that `request`, passed on from that member's device `from`, proves
  // to be by its signed proof; an error when it proves none.
  virtual Result<nlohmann::json> verify(LinkNode& node, std::string_view from,
                                        const nlohmann::json& request) const = 0;
};
class RelayedAskShow {
 public:
  virtual ~RelayedAskShow() = default;
  // Shows here too the lift request `request` of the proven family `member`, which an own
  // device passed on from the member's device `member_device`.
  virtual void show(const Link& node, std::string_view member_device, const nlohmann::json& request,
                    const nlohmann::json& member) const = 0;
};

// "rename" from the own device `from_id`.
nlohmann::json rename_serve(LinkNode& node, std::string_view from_id, const nlohmann::json& request);
// "family_relay" from `from_id`.
nlohmann::json family_relay_serve(LinkNode& node, std::string_view from_id, const nlohmann::json& request);
// "netstats": the counters' snapshot (core/link/netstats.h) with "id", "name" and the
// names of the current exit clients.
nlohmann::json netstats_serve(LinkNode& node);

// Serves the kernel's request kinds on `node` (those above, "ping" and the shared settings'
// "tarni") and fills the node's empty hooks with the real own-device request and device
// check steps. Link start calls it before the features register theirs.
void link_kernel_install(LinkNode& node);
// The kernel's kinds alone, on any table.
void link_kernel_kinds(LinkKinds& kinds);

// The router's handler of "korvel/link/1" ("LinkHandler"): serves each connection with
// link_accept. It keeps a weak
// handle of the node (the router lives inside the node); a connection arriving while the
// node is being released is closed with code 0.
std::shared_ptr<p2p::ProtocolHandler> make_own_link_handler(const Link& node);

}  // namespace korvel
