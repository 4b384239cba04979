// Path selection for the peers the endpoint has connections with (I/O thread).
//
// Every established connection belongs to the state of its remote node; all connections
// of a node share its routes: the relay it is reachable through and the direct UDP
// addresses it may have. Direct addresses come from the dialled NodeAddr, the first
// packet's source, the peer's own list ("candidates", sent through the current route,
// usually the relay) and the sources of its probes. A direct address is used once a probe
// answered on it; the live one with the lowest round trip carries the packets, the relay
// takes over when no direct address answered for kDeadAfter.
//
// Probes and candidates travel as sealed side packets (relay_protocol.h, kind 0x20): a
// crypto_box between the two nodes' X25519 keys, converted from their Ed25519 keys. The
// sealed message is
//   u8 kind | 12-byte transaction id | body
//   kind 1 ping:       no body
//   kind 2 pong:       the ping's source address as seen here (addr encoding), when it came
//                      over UDP
//   kind 3 candidates: u16 BE relay URL length + URL | u8 count | that many addresses;
//                      the receiver answers with its own as kind 4 (same body)
// Only nodes with a live connection are answered, and a pong counts only for a ping we
// sent, so neither can be used to make us talk to strangers.
//
// Packet size (packetization-layer path MTU discovery): every direct path starts at the
// QUIC minimum. The path in use is probed with pings padded to the next size of a short
// ladder, sent with the don't-fragment bit; a pong proves that size for that direction,
// and QUIC packets grow to it. A size that goes unanswered kProbeTries times is the
// ceiling until the network changes or kCeilingLife passes. The proven size is confirmed
// every kConfirmEvery; when that fails kProbeTries times in a row (a black hole: a tunnel
// appeared, the route changed), the path falls back to the minimum and climbs again.
// Padding of a ping is ignored by the receiver.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <sodium.h>

#include <asio/steady_timer.hpp>
#include <ngtcp2/ngtcp2.h>

#include "platform/p2p/route_internal.h"
#include "platform/p2p/relay_protocol.h"

namespace korvel::p2p::internal {

class Conn;
class EndpointCore;
class RelayClient;
class UdpSocket;

class PathManager {
 public:
  static constexpr auto kProbeEvery = std::chrono::milliseconds(1000);
  static constexpr auto kProbeIdleEvery = std::chrono::milliseconds(5000);  // paths not in use
  static constexpr auto kDeadAfter = std::chrono::milliseconds(3500);
  static constexpr auto kCandidatesEvery = std::chrono::milliseconds(5000);   // while relayed
  static constexpr auto kCandidatesIdleEvery = std::chrono::seconds(30);
  static constexpr std::size_t kMaxDirect = 16;
  // A new address first gets a ping with this hop limit: it opens our NAT's mapping but
  // dies before the peer's NAT, where an early unanswered packet would make that NAT pick
  // another port for the peer's own packets to us (as Linux masquerading does). Real
  // pings follow after kPunchLead, once both sides have opened their NATs.
  static constexpr int kPunchHops = 2;
  static constexpr auto kPunchLead = std::chrono::milliseconds(500);
  static constexpr std::array<std::size_t, 2> kProbeSizes{1452, kMaxUdpPayload};
  static constexpr auto kSizeProbeWait = std::chrono::milliseconds(1000);
  static constexpr int kProbeTries = 3;
  static constexpr auto kConfirmEvery = std::chrono::seconds(10);
  static constexpr auto kCeilingLife = std::chrono::minutes(10);

  explicit PathManager(EndpointCore& ep);
  ~PathManager();

  // An established connection joins (and leaves) its node's state.
  void attach(Conn& c);
  void detach(Conn& c);
  // The route for packets to `peer`, nullptr when the node has no state.
  const Route* route(const NodeId& peer) const;

  void on_udp_sealed(UdpSocket& sock, const SocketAddr& from, std::span<const uint8_t> data);
  void on_relay_sealed(RelayClient& r, const NodeId& src, std::span<const uint8_t> data);
  void on_echo_answer(UdpSocket& sock, const relay::EchoAnswer& a);
  // A relay connected: ask its UDP echo for our public addresses.
  void on_relay_connected(RelayClient& r);
  // Our addresses changed: tell the peers and probe again.
  void refresh();
  void stop();

 private:
  struct Direct {
    UdpSocket* sock = nullptr;
    SocketAddr addr;
    ngtcp2_tstamp added = 0;
    ngtcp2_tstamp last_ping = 0;
    ngtcp2_tstamp last_pong = 0;  // 0 = never answered
    std::optional<double> rtt_ms;
    std::size_t mtu = kBaseUdpPayload;  // proven by a padded ping
    std::size_t ceiling = 0;            // a size that went unanswered (0: none)
    ngtcp2_tstamp ceiling_at = 0;
    std::size_t probing = 0;            // size of the probe in flight (0: none)
    ngtcp2_tstamp probe_sent = 0;
    int probe_fails = 0;                // in a row, for the size being probed
    ngtcp2_tstamp mtu_confirmed = 0;
  };
  struct Pending {
    bool relay = false;
    SocketAddr addr;  // direct: where the ping went
    ngtcp2_tstamp sent = 0;
    std::size_t size = 0;  // a padded size probe
  };
  struct Peer {
    NodeId id;
    std::array<uint8_t, crypto_box_BEFORENMBYTES> key{};
    std::optional<std::string> relay_url;
    std::vector<Direct> direct;
    std::optional<SocketAddr> selected;  // a direct address; none = the relay, else the origin
    std::optional<Route> origin;
    Route route;        // what packets use now
    std::map<relay::TxId, Pending> pending;
    std::vector<uint64_t> conns;
    ngtcp2_tstamp last_candidates = 0;
    ngtcp2_tstamp last_relay_ping = 0;
    std::optional<double> relay_rtt_ms;
  };

  Peer* peer(const NodeId& id);
  // The entry of `addr`, added when new (nullptr when no socket fits or it is our own).
  Direct* add_direct(Peer& p, UdpSocket* sock, const SocketAddr& addr, bool confirmed);
  static Direct* find_direct(Peer& p, const SocketAddr& addr);
  void on_sealed(Peer& p, std::span<const uint8_t> plain, UdpSocket* sock, const SocketAddr* from,
                 RelayClient* relay);
  std::optional<std::vector<uint8_t>> open(const NodeId& sender, std::span<const uint8_t> data, Peer*& p);
  std::vector<uint8_t> seal(const Peer& p, std::span<const uint8_t> plain) const;
  void send_ping(Peer& p, Direct& d, std::size_t padded_to = 0);
  // Sends the next size probe of the path in use when one is due.
  void probe_size(Peer& p, Direct& d, ngtcp2_tstamp now);
  void on_size_answer(Peer& p, Direct& d, std::size_t size, ngtcp2_tstamp now);
  // A new address of the peer: a ping that only opens our own NAT, and a real one soon.
  void punch(Peer& p, Direct& d);
  void send_relay_ping(Peer& p);
  void send_candidates(Peer& p, bool want_answer);
  void send_sealed(Peer& p, const Route& r, std::span<const uint8_t> plain);
  void reselect(Peer& p);
  void publish(Peer& p);
  void tick();
  void arm();

  EndpointCore& ep_;
  std::array<uint8_t, crypto_box_SECRETKEYBYTES> curve_sk_{};
  std::unordered_map<NodeId, std::unique_ptr<Peer>> peers_;
  asio::steady_timer timer_;
  bool armed_ = false;
  bool stopped_ = false;
  struct Echo {
    UdpSocket* sock;
    ngtcp2_tstamp sent;
  };
  std::map<relay::TxId, Echo> echoes_;
};

}  // namespace korvel::p2p::internal
