// Routes: how a packet reaches a peer. A QUIC connection runs over one virtual path (its
// ngtcp2 path never changes); each packet it writes leaves over the peer's selected real
// route, a UDP address on one of our sockets or a relay.
#pragma once

#include <cstddef>
#include <string>

#include "platform/p2p/endpoint.h"

namespace korvel::p2p::internal {

class UdpSocket;

// The UDP payload every path carries (the QUIC minimum).
inline constexpr std::size_t kBaseUdpPayload = 1200;
// What a common direct path carries (Ethernet less IPv6 and UDP headers).
inline constexpr std::size_t kCommonUdpPayload = 1452;
// The largest packet a direct path may prove (a 9000-byte jumbo frame less IPv6 and UDP
// headers); QUIC is configured for it and sends it only where a probe came through.
inline constexpr std::size_t kMaxUdpPayload = 8952;
// Through a relay: TCP carries any size, and every packet costs its frame, its routing on
// the relay and its own encryption and acknowledgement, so packets are as large as QUIC
// is configured for.
inline constexpr std::size_t kRelayUdpPayload = kMaxUdpPayload;

struct Route {
  UdpSocket* sock = nullptr;  // direct: our socket and the peer's address
  SocketAddr addr;
  std::string relay_url;      // relay: non-empty, and the peer's node id
  NodeId relay_peer;
  // The largest packet to send this way: proven by probes on a direct path.
  std::size_t max_payload = kBaseUdpPayload;
  bool is_relay() const { return !relay_url.empty(); }
};

}  // namespace korvel::p2p::internal
