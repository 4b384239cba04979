// Packets to and from connections: datagrams from the UDP sockets and packets from relays
// routed by connection id, new connections admitted (Retry on UDP, caps per source),
// stateless resets, and packets sent over a route.
#include <sodium.h>

#include <algorithm>
#include <cstring>

#include <ngtcp2/ngtcp2_crypto.h>

#include "platform/p2p/connection_internal.h"
#include "platform/p2p/endpoint_internal.h"
#include "platform/p2p/handles_internal.h"
#include "platform/p2p/path.h"
#include "platform/p2p/relay_client.h"
#include "platform/p2p/relay_protocol.h"
#include "platform/p2p/udp_internal.h"

namespace korvel::p2p::internal {

namespace {

constexpr std::size_t kResetsPerSecond = 32;
// Short packets of no known connection id looked up as resets: each costs a pass over
// the connections.
constexpr std::size_t kResetChecksPerSecond = 256;
constexpr ngtcp2_duration kRetryTokenLife = 10 * NGTCP2_SECONDS;

// Where a connection comes from, for the caps per source: one IPv4 address, one IPv6 /64
// or one relay (through which the peer's address is not seen).
std::string source_of(const Route& r) {
  if (r.is_relay()) return "relay " + r.relay_url;
  asio::ip::address a = r.addr.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v4()) return a.to_string();
  const auto b = a.to_v6().to_bytes();
  return std::string(reinterpret_cast<const char*>(b.data()), 8);
}

}  // namespace

void EndpointCore::set_admission(Endpoint::AdmissionCheck known) {
  auto check = known ? std::make_shared<const Endpoint::AdmissionCheck>(std::move(known)) : nullptr;
  std::lock_guard lock(admission_mu_);
  admission_ = std::move(check);
}

bool EndpointCore::admit(Conn& c) {
  std::shared_ptr<const Endpoint::AdmissionCheck> check;
  {
    std::lock_guard lock(admission_mu_);
    check = admission_;
  }
  if (check && (*check)(c.status()->remote_id)) return true;
  const std::string source = source_of(c.origin());
  std::size_t all = 0, same = 0;
  for (const auto& [serial, o] : conns_) {
    if (o.get() == &c || !o->unknown || o->state() != Conn::State::kOpen) continue;
    ++all;
    if (source_of(o->origin()) == source) ++same;
  }
  if (all >= cfg_.limits.max_unknown_connections || same >= cfg_.limits.max_unknown_per_source) return false;
  c.unknown = true;
  return true;
}

void EndpointCore::on_datagram(UdpSocket& sock, const sockaddr* from, socklen_t from_len,
                               const uint8_t* data, std::size_t len) {
  if (stopping_) return;
  std::span<const uint8_t> bytes(data, len);
  if (relay::is_side_packet(bytes)) {
    SocketAddr src;
    if (from_len > src.capacity()) return;
    std::memcpy(src.data(), from, from_len);
    src.resize(from_len);
    if (auto echo = relay::parse_echo_answer(bytes)) {
      paths_->on_echo_answer(sock, *echo);
    } else if (!block_direct()) {
      paths_->on_udp_sealed(sock, src, bytes);
    }
    return;
  }
  if (block_direct()) return;
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen);
  if (rv != 0) return;  // other versions and garbage are not answered

  auto it = cids_.find(std::string(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
  if (it != cids_.end()) {
    it->second->on_packet(data, len);
    return;
  }
  if (!(data[0] & 0x80)) {
    // A reset carries no connection id of ours, only the token the peer gave us.
    if (Conn* c = reset_target(data, len)) {
      c->on_packet(data, len);
      return;
    }
    maybe_send_reset(sock, from, from_len, len, vc);
    return;
  }
  // A new connection: only once a router runs, and within the limit.
  if (!router_ || conns_.size() >= cfg_.limits.max_connections) return;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, len) != 0) return;
  ngtcp2_cid odcid;
  if (!validate_address(sock, from, from_len, hd, odcid)) return;
  Route origin;
  origin.sock = &sock;
  std::memcpy(origin.addr.data(), from, from_len);
  origin.addr.resize(from_len);
  accept_new(std::move(origin), hd, data, len, &odcid);
}

bool EndpointCore::validate_address(UdpSocket& sock, const sockaddr* from, socklen_t from_len,
                                    const ngtcp2_pkt_hd& hd, ngtcp2_cid& odcid) {
  // Only Initial packets start a connection (0-RTT is not offered).
  if (hd.type != NGTCP2_PKT_INITIAL) return false;
  ngtcp2_tstamp now = now_ns();
  if (hd.token.len == 0) {
    uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
    ngtcp2_cid scid;
    scid.datalen = kCidLen;
    randombytes_buf(scid.data, kCidLen);
    ngtcp2_ssize tlen = ngtcp2_crypto_generate_retry_token(token, token_secret_.data(), token_secret_.size(),
                                                           hd.version, from, from_len, &scid, &hd.dcid, now);
    if (tlen < 0) return false;
    uint8_t pkt[NGTCP2_MAX_UDP_PAYLOAD_SIZE];
    ngtcp2_ssize n = ngtcp2_crypto_write_retry(pkt, sizeof pkt, hd.version, &hd.scid, &scid, &hd.dcid, token,
                                               static_cast<std::size_t>(tlen));
    if (n > 0) sock.send(from, from_len, pkt, static_cast<std::size_t>(n), static_cast<std::size_t>(n));
    return false;
  }
  // A token that is not ours, too old or for another address starts nothing; a client
  // that lost ours begins anew.
  if (hd.token.base[0] != NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) return false;
  return ngtcp2_crypto_verify_retry_token(&odcid, hd.token.base, hd.token.len, token_secret_.data(),
                                          token_secret_.size(), hd.version, from, from_len, &hd.dcid,
                                          kRetryTokenLife, now) == 0;
}

void EndpointCore::accept_new(Route origin, const ngtcp2_pkt_hd& hd, const uint8_t* data, std::size_t len,
                              const ngtcp2_cid* odcid) {
  // A source that keeps handshakes open without ending them holds only its own share.
  const std::string source = source_of(origin);
  std::size_t pending = 0;
  for (const auto& [s, c] : conns_) {
    if (c->is_server() && c->state() == Conn::State::kHandshake && source_of(c->origin()) == source) ++pending;
  }
  if (pending >= cfg_.limits.max_handshakes_per_source) return;
  uint64_t serial = next_serial_++;
  auto c = std::make_unique<Conn>(*this, serial, true, std::move(origin));
  if (!c->init_server(hd, odcid)) return;
  Conn* raw = c.get();
  conns_.emplace(serial, std::move(c));
  raw->on_packet(data, len);
}

void EndpointCore::on_relay_packet(RelayClient& r, const NodeId& src, std::span<const uint8_t> data) {
  if (stopping_) return;
  if (relay::is_side_packet(data)) {
    paths_->on_relay_sealed(r, src, data);
    return;
  }
  ngtcp2_version_cid vc;
  if (ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), kCidLen) != 0) return;
  auto it = cids_.find(std::string(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
  if (it != cids_.end()) {
    it->second->on_packet(data.data(), data.size());
    return;
  }
  // No stateless resets through a relay: the relay could not be told apart from the peer.
  if (!(data[0] & 0x80) || !router_ || conns_.size() >= cfg_.limits.max_connections) return;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data.data(), data.size()) != 0) return;
  Route origin;
  origin.relay_url = r.url();
  origin.relay_peer = src;
  accept_new(std::move(origin), hd, data.data(), data.size());
}

UdpSocket* EndpointCore::socket_for(const SocketAddr& a) const {
  for (const auto& s : sockets_) {
    if (s->is_v6() == a.address().is_v6()) return s.get();
  }
  return nullptr;
}

void EndpointCore::send_route(const Route& r, const uint8_t* data, std::size_t len, std::size_t seg) {
  if (r.is_relay()) {
    RelayClient* relay = relay_for(r.relay_url, false);
    if (!relay) return;
    for (std::size_t off = 0; off < len; off += seg) {
      relay->send_packet(r.relay_peer, std::span<const uint8_t>(data + off, std::min(seg, len - off)));
    }
    return;
  }
  if (!r.sock || block_direct()) return;
  r.sock->send(reinterpret_cast<const sockaddr*>(r.addr.data()), static_cast<socklen_t>(r.addr.size()), data, len,
               seg);
}

void EndpointCore::maybe_send_reset(UdpSocket& sock, const sockaddr* from, socklen_t from_len,
                                    std::size_t len, const ngtcp2_version_cid& vc) {
  // A reset must be shorter than what provoked it, so that two endpoints never loop.
  constexpr std::size_t kMinReset = NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN + 1;
  if (len <= kMinReset + 1 || vc.dcidlen != kCidLen) return;
  ngtcp2_tstamp now = now_ns();
  if (now - reset_window_start_ > NGTCP2_SECONDS) {
    reset_window_start_ = now;
    resets_in_window_ = 0;
  }
  if (++resets_in_window_ > kResetsPerSecond) return;
  ngtcp2_cid cid;
  ngtcp2_cid_init(&cid, vc.dcid, vc.dcidlen);
  uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
  if (ngtcp2_crypto_generate_stateless_reset_token(token, reset_secret_.data(),
                                                   reset_secret_.size(), &cid) != 0) {
    return;
  }
  std::size_t randlen = std::min<std::size_t>(len - 1, 64) - NGTCP2_STATELESS_RESET_TOKENLEN - 1;
  uint8_t rnd[64];
  randombytes_buf(rnd, randlen);
  uint8_t out[128];
  ngtcp2_ssize n = ngtcp2_pkt_write_stateless_reset(out, sizeof out, token, rnd, randlen);
  if (n > 0) sock.send(from, from_len, out, static_cast<std::size_t>(n), static_cast<std::size_t>(n));
}

Conn* EndpointCore::reset_target(const uint8_t* data, std::size_t len) {
  if (len < NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN + 1) return nullptr;
  const ngtcp2_tstamp now = now_ns();
  if (now - check_window_start_ > NGTCP2_SECONDS) {
    check_window_start_ = now;
    checks_in_window_ = 0;
  }
  if (++checks_in_window_ > kResetChecksPerSecond) return nullptr;
  const uint8_t* token = data + len - NGTCP2_STATELESS_RESET_TOKENLEN;
  for (auto& [serial, c] : conns_) {
    if (c->state() == Conn::State::kOpen && c->has_reset_token(token)) return c.get();
  }
  return nullptr;
}

void EndpointCore::after_batch() {
  auto list = std::move(touched_);
  touched_.clear();
  for (uint64_t serial : list) {
    if (Conn* c = find(serial)) {
      c->touched = false;
      c->after_input();
    }
  }
}

}  // namespace korvel::p2p::internal
