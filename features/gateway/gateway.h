// The gateway feature: a stationary device shares its internet connection with guests
// under passes (devices, traffic, speed, validity, hours, confirmation); the owner sees
// the guests live, pauses or revokes; every byte of a guest's tunnel is paced and counted.
//
// What other features reach through the node (LinkNode::published<GatewayApi>(), null
// when the feature is not in the build). Every call may run on any thread; each takes one
// of the gateway's locks at a time for a short copy and never waits on the network.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "core/link/feature.h"
#include "features/notify/notify_ports.h"
#include "features/proxy/proxy_ports.h"
#include "platform/p2p/endpoint.h"

namespace korvel {

class LinkNode;

// The guests waiting for the owner's confirmation (pending_guests) come from the badges'
// source, the browser route through a joined gateway from the proxy's port.
class GatewayApi : public NotifyGatewaySource, public ProxyGatewayApi {
 public:
  // Guest devices whose connection is open now, and their ids.
  virtual uint64_t active_guests(LinkNode& node) const = 0;
  virtual std::vector<std::string> open_guest_ids(LinkNode& node) const = 0;
  // Pushes `notice` to each listed guest that is connected now, in the background.
  virtual void notify_guests(LinkNode& node, const std::vector<std::string>& ids,
                             const nlohmann::json& notice) const = 0;
};

std::shared_ptr<const Feature> gateway_feature();

}  // namespace korvel
