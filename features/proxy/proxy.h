// The browser proxy feature: the SOCKS5 proxy of the branded browser on 127.0.0.1, the
// browser route (direct or through an own exit device), the exit device's side of the
// own-device request "tcp", the "proxy" state event and the commands "proxy_state",
// "route_set" and "exit_set" with the own-device request "route".
//
// At link start the feature binds its listener on 127.0.0.1 (a port the system picks;
// a failure is one log line and the link goes on without it) and draws the per-start
// credentials. Every browser connection is one task:
// a bounded handshake (user name and password compared in constant time, never logged),
// the dispatch by host, then either a service the proxy answers itself (features register
// them through ProxyApi; "tarni" is the local-store bridge) or a tunnel. The number of
// open browser connections is bounded. A route change ends every tunnel in its copy
// phase; stealth mode switched on ends every tunnel that runs through another device.
//
// Own-device exit: "tcp" is refused by a device that is not stationary or whose security
// settings forbid the exit ("exit": false), and its own record publishes "exit" only while
// the exit is allowed.
//
// All operations may be called from any worker thread; none holds a node lock across a
// wait.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "core/link/feature.h"

namespace korvel {

class LinkNode;
using Link = std::shared_ptr<LinkNode>;

// `fail_bind` (tests only): the listener cannot be bound, as when the system refuses it.
struct ProxyFeatureOptions {
  bool fail_bind = false;
};
std::shared_ptr<const Feature> proxy_feature(ProxyFeatureOptions options = {});

// ---- services the proxy answers itself -------------------------------------------------

// A service that the browser proxy answers itself inside an accepted connection, after it
// wrote its SOCKS5 success reply: from the next byte on, `stream` carries the browser's
// plain HTTP requests for `host`:`port`. The proxy closes the connection when the
// service ends; an error is only logged.
using LocalService = std::function<asio::awaitable<Status>(const Link& node, asio::ip::tcp::socket stream,
                                                           std::string host, uint16_t port)>;

// Published by the proxy. Any thread.
class ProxyApi {
 public:
  virtual ~ProxyApi() = default;
  // Other features add their services from a build step (FeatureSetup::on_build), before
  // the proxy accepts its first browser connection. `name` is which of the proxy's served
  // hosts, e.g. "tarni" for the local-store bridge; a second service of one name
  // replaces the first.
  virtual void add(std::string name, LocalService serve) = 0;
  // Sends the "proxy" event again (its route or its gateway's name changed).
  virtual void emit_state(LinkNode& node) = 0;
};

// ---- host tests (trailing dots removed, ASCII lower-cased first) ----------------------

bool host_is_dht(std::string_view host);
bool host_is_registrar_dht(std::string_view host);
bool host_is_tarni_dht(std::string_view host);
// The SOCKS5 methods the browser offered include user name and password (code 2).
bool socks_methods_have_password(std::span<const uint8_t> methods);

// ---- routes --------------------------------------------------------------------------

// The route of one connection: an own exit device (`via`) or a joined gateway (`gw`);
// both empty is direct.
struct RouteTarget {
  std::string via;
  std::string gw;
  bool operator==(const RouteTarget&) const = default;
};

// The route a browser tab carries: "direct", "gw:<id>" or an own exit device id.
Result<RouteTarget> route_target(LinkNode& node, std::string_view route);
// May this device send its browser traffic through the own device `id`? Empty: direct.
Status exit_device_check(LinkNode& node, std::string_view id);
// Saves a new browser route, ends the running tunnels and announces the change.
Status set_browser_route(const Link& node, std::string_view route);
// Stores whether this device may serve as internet exit for its own devices.
Status set_internet_exit(const Link& node, bool allow);

// ---- limits (a test may lower them per node) -----------------------------------------

struct ProxyLimits {
  MonoDuration handshake = std::chrono::seconds(30);  // the whole SOCKS5 handshake
  MonoDuration tunnel_open = std::chrono::seconds(20);  // direct and exit-device tunnels
  MonoDuration exit_connect = std::chrono::seconds(15); // the exit device's TCP connect
  std::size_t max_connections = 512;                  // open browser connections
  // Tests only: lets the exit reach its own loopback and link-local addresses, which
  // are otherwise closed to the other devices' browsers.
  bool exit_to_own_addresses = false;
};
// This start's listener credentials and port (all empty and 0 when the listener did not
// open). REQUIRES: the proxy feature is attached.
struct ProxyCredentials {
  std::string user;
  std::string pass;
  uint16_t port = 0;
};
ProxyCredentials proxy_credentials(LinkNode& node);
// The node's limits; REQUIRES: the proxy feature is attached.
void proxy_set_limits(LinkNode& node, ProxyLimits limits);
// Open browser connections and tunnels in their copy phase now (for tests).
std::size_t proxy_open_connections(LinkNode& node);
std::size_t proxy_open_tunnels(LinkNode& node);

}  // namespace korvel
