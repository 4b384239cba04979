// The proxy's ports: the routes of the browser proxy that the features built on it
// implement for it (a joined gateway, the ".dht" sites of the zone). Each such feature
// publishes its port on the node while it attaches; the proxy looks it up by type on
// each connection, so every implementation may be called from any worker thread. An
// absent port is a feature not in the build, and its route is then not offered.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/error.h"
#include "platform/p2p/endpoint.h"

namespace korvel {

class LinkNode;

// Published by the gateway feature.
class ProxyGatewayApi {
 public:
  virtual ~ProxyGatewayApi() = default;
  // The browser route through the joined gateway `id`: why it may not be chosen now, and
  // a tunnel to host:port through it (the stream pair, or the failure text).
  virtual Status route_check(LinkNode& node, std::string_view id) const = 0;
  virtual asio::awaitable<Result<p2p::BiStream>> tunnel(std::shared_ptr<LinkNode> node, std::string id,
                                                         std::string host, uint16_t port) const = 0;
  // The browser route changed: the joined list shows which gateway carries it.
  virtual void route_changed(LinkNode& node) const = 0;
};

// Published by the zone feature.
class ProxyZoneApi {
 public:
  virtual ~ProxyZoneApi() = default;
  // The browser proxy's ".dht" routes. `site_here`: this device hosts the zone site of
  // `host` (then the local service "zonesite" answers it); `local_site_known`: some own
  // device or this one serves `host` as a local site (the local service "localsite");
  // `resolve`: a stream on which the device serving `host` accepted the site request,
  // with no time limit of its own (the proxy bounds it).
  virtual asio::awaitable<bool> site_here(std::shared_ptr<LinkNode> node, std::string host) const = 0;
  virtual bool local_site_known(LinkNode& node, std::string_view host) const = 0;
  virtual asio::awaitable<Result<p2p::BiStream>> resolve(std::shared_ptr<LinkNode> node, std::string host,
                                                         uint16_t port) const = 0;
};

}  // namespace korvel
