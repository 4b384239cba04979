// The address of a node and its ticket text.
//
// NodeAddr = {node id, optional relay URL, direct UDP addresses}. An id-only NodeAddr is
// valid: a connect then uses the address book (and, later, discovery).
//
// Ticket text: "endpoint" followed by lowercase base32 (RFC 4648, no padding) of
//   u8      version = 0
//   32      node id
//   u16 BE  relay URL length (0 = none), then that many bytes of UTF-8
//   u8      address count, then per address:
//             u8 family (4 or 6), 4 or 16 address bytes, u16 BE port
// The text never holds '?', '=' or white space, so texts like "<ticket>?pair=<hex>" split
// cleanly. Limits on parse: at most 1024 characters, 8 addresses, a URL of 256 bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/udp.hpp>

#include "base/error.h"
#include "platform/p2p/identity.h"

namespace korvel::p2p {

using SocketAddr = asio::ip::udp::endpoint;

inline constexpr std::string_view kTicketPrefix = "endpoint";
inline constexpr std::size_t kTicketMaxChars = 1024;
inline constexpr std::size_t kTicketMaxAddrs = 8;
inline constexpr std::size_t kRelayUrlMaxBytes = 256;

struct NodeAddr {
  NodeId id;
  std::optional<std::string> relay_url;
  std::vector<SocketAddr> direct;

  // "<id> [<addr> ...] [relay <url>]", for log lines.
  std::string to_string() const;
  bool operator==(const NodeAddr&) const = default;
};

// "ip:port", with brackets around IPv6 addresses.
std::string socket_addr_text(const SocketAddr& addr);

// Checks a relay URL: https, a host, at most 256 bytes, no white space or control
// characters. Plain http is accepted only to a loopback host and only after
// test_allow_loopback_http(true).
Status check_relay_url(std::string_view url);

// Test switch: lets relay URLs use http to 127.0.0.1, [::1] or localhost. Process-wide.
void test_allow_loopback_http(bool allow);

// A service URL taken apart (relay, discovery): "https://host[:port][/path]", or http as
// check_relay_url allows; no query, fragment or user part.
struct ServiceUrl {
  bool tls = true;
  std::string host;  // without brackets
  uint16_t port = 443;
  std::string path;  // "" or "/a/b", no trailing '/'
};
Result<ServiceUrl> parse_service_url(std::string_view url);

class Ticket {
 public:
  // The node address in a ticket text. The error (kind kParse) is a short Russian text
  // meant to follow "тикет не разобран: ".
  static Result<NodeAddr> parse(std::string_view text);
  // The ticket text of `addr`; at most the first 8 direct addresses are written.
  // REQUIRES: a relay URL, when present, of at most 256 bytes.
  static std::string format(const NodeAddr& addr);
};

}  // namespace korvel::p2p

template <>
struct fmt::formatter<korvel::p2p::NodeAddr> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const korvel::p2p::NodeAddr& a, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(a.to_string(), ctx);
  }
};
