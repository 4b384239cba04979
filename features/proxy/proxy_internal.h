// What the files of the proxy feature share: its per-node state and the steps one
// browser connection goes through.
//
// Threads: one coroutine per browser connection on the node's executor; the limits and
// services locks are each held only to read or change their own field, and the counters
// are atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "base/error.h"
#include "base/runtime.h"
#include "core/link/kinds.h"
#include "features/proxy/proxy.h"

namespace korvel {

// How many times stealth mode had stopped the tunnels through other devices when a
// connection chose its route.
struct TunnelTicket {
  uint64_t via_device_stops = 0;
};

// The tunnels in their copy phase, each with its own stop signal. A signal keeps its
// permit, so a stop that comes between the registration and the wait is not lost; and a
// connection takes a ticket before it reads its route, so that stealth mode switched on
// while its tunnel through another device is still opening refuses that tunnel too. A
// route change leaves tunnels that are still opening alone: they copy on the route they
// chose.
class TunnelSet {
 public:
  TunnelTicket ticket() const;
  // `via_device`: the tunnel runs through another device. Nullopt, and nothing listed,
  // when such a tunnel was stopped by stop(true) after `since` was taken.
  std::optional<uint64_t> add(bool via_device, std::shared_ptr<Notify> stop, TunnelTicket since);
  void remove(uint64_t id);
  // Stops every tunnel, or only those through another device.
  void stop(bool only_via_device);
  std::size_t size() const;
  // A relay thread for one more tunnel while fewer than `cap` hold one; false otherwise.
  bool take_relay_thread(int cap);
  void give_relay_thread();

 private:
  std::atomic<int> relay_threads_{0};
  struct Entry {
    bool via_device = false;
    std::shared_ptr<Notify> stop;
  };
  mutable std::mutex mu_;
  uint64_t next_ = 1;
  TunnelTicket stops_;
  std::map<uint64_t, Entry> entries_;
};

struct ProxyFeatureState {
  // Set once when the listener opened; the lock is held only to copy or set them.
  std::mutex creds_mu;
  ProxyCredentials creds;
  std::mutex limits_mu;
  ProxyLimits limits;
  std::atomic<std::size_t> connections{0};
  std::atomic<bool> at_cap_logged{false};
  TunnelSet tunnels;
  // The services the proxy answers itself, by name (see ProxyApi).
  std::mutex services_mu;
  std::map<std::string, LocalService> services;

  ProxyLimits limits_copy() {
    std::lock_guard lock(limits_mu);
    return limits;
  }
  // The service of `name`, or an empty function when none was added.
  LocalService service(const std::string& name) {
    std::lock_guard lock(services_mu);
    auto it = services.find(name);
    return it == services.end() ? LocalService{} : it->second;
  }
};

ProxyFeatureState& proxy_state_of(LinkNode& node);

// Builds and emits the "proxy" event.
void proxy_emit_state(LinkNode& node);

// Binds the listener (its failure is one log line), draws the credentials and starts the
// accept loop.
void proxy_listen(const Link& node, bool fail_bind);

// The route and tunnel stage of one CONNECT request; writes the SOCKS5 reply itself.
// Stealth mode switched on while its tunnel through another device opens ends that tunnel
// as soon as it would start copying.
asio::awaitable<Status> proxy_route_stage(Link node, asio::ip::tcp::socket& browser, std::string host, uint16_t port,
                                          std::optional<std::string> tab_route);

// Writes the 10-byte SOCKS5 reply with `code`.
asio::awaitable<Status> socks_reply(asio::ip::tcp::socket& s, uint8_t code);

// Resolves `host` (an address literal is used as it is) on the blocking pool and connects
// to its addresses in turn; the last failure's system text when none accepts. No limit of
// its own: callers bound it.
// With `own_addresses` false, loopback, unspecified (0.0.0.0/8), link-local and multicast
// addresses and every address of this host's interfaces (read at the call, IPv4-mapped
// forms included) are refused: an exit device does not open its own services to a remote
// browser.
asio::awaitable<Result<asio::ip::tcp::socket>> tcp_connect(std::string host, uint16_t port,
                                                           bool own_addresses = true);

// The request "tcp" of an own device, served on this device as its internet exit.
asio::awaitable<Result<nlohmann::json>> serve_exit_tcp(LinkRequest& request);

}  // namespace korvel
