// Port mapping of one UDP port on the home router, for a direct candidate from outside.
//
// Three protocols are tried in turn, each bounded by `attempt_timeout`: PCP (MAP opcode,
// written here), NAT-PMP (libnatpmp) and UPnP-IGD (libminiupnpc). The first that maps the
// port wins; its mapping is renewed at half its lifetime and removed by stop(). A mapping
// that cannot be renewed is dropped and the protocols are tried again with a growing pause
// (30 s doubling to 10 min). refresh() (the network changed) maps again at once.
//
// PCP and NAT-PMP talk to the default gateway (IPv4, from /proc/net/route) on UDP 5351;
// UPnP finds the router by SSDP, or uses `upnp_description_url` (tests point these at
// responders on 127.0.0.1).
//
// Threading: every member is thread-safe; the work runs as one task on the executor, the
// libraries' blocking calls on the blocking pool. The callback runs on the executor.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address_v4.hpp>

#include "base/error.h"
#include "platform/p2p/ticket.h"

namespace korvel {
class TaskSet;
}

namespace korvel::p2p {

enum class PortMapProtocol { kPcp, kNatPmp, kUpnp };
// "PCP", "NAT-PMP", "UPnP".
const char* port_map_protocol_name(PortMapProtocol p);

struct PortMapping {
  PortMapProtocol protocol = PortMapProtocol::kPcp;
  SocketAddr external;             // the address peers outside reach the port at
  std::chrono::seconds lifetime{0};  // 0: until removed (UPnP permanent leases)
  bool operator==(const PortMapping&) const = default;
};

struct PortMapConfig {
  std::uint16_t internal_port = 0;  // the UDP port to map (REQUIRED)
  std::chrono::seconds lifetime{7200};
  std::chrono::milliseconds attempt_timeout{3000};
  bool pcp = true;
  bool natpmp = true;
  bool upnp = true;
  // Overrides for tests: the gateway of PCP and NAT-PMP, the PCP server port (NAT-PMP's
  // is fixed at 5351 by the library), and the UPnP root description (no SSDP then).
  std::optional<asio::ip::address_v4> gateway;
  std::uint16_t pcp_port = 5351;
  std::optional<std::string> upnp_description_url;
};

class PortMapper {
 public:
  using Callback = std::function<void(const std::optional<PortMapping>&)>;

  // REQUIRES: config.internal_port != 0.
  static std::shared_ptr<PortMapper> create(asio::any_io_executor ex, PortMapConfig config);
  ~PortMapper();
  PortMapper(const PortMapper&) = delete;
  PortMapper& operator=(const PortMapper&) = delete;

  // Called with the mapping whenever it appears, changes or goes away.
  void on_change(Callback cb);
  // Starts mapping and renewing. Idempotent.
  void start();
  // Maps again now (after a network change).
  void refresh();
  // Ends the task and removes the mapping (bounded by attempt_timeout).
  asio::awaitable<void> stop();

  std::optional<PortMapping> current() const;

  // One round of the protocols in turn, outside the task; for tests and diagnostics.
  asio::awaitable<Result<PortMapping>> map_once();

  struct State;

 private:
  explicit PortMapper(std::shared_ptr<State> s);
  std::shared_ptr<State> s_;
  std::unique_ptr<TaskSet> tasks_;  // the mapping and renewal task
};

// The IPv4 default gateway of the main routing table, from /proc/net/route.
std::optional<asio::ip::address_v4> default_gateway_v4();

}  // namespace korvel::p2p
