/*
 * Keeps, for each remote node with an attached connection, its direct UDP addresses and a possible
 * relay, measures them with encrypted pings and picks the route its packets take. attach() creates
 * the state and starts the timer; from then on tick() and arriving sealed packets drive it. Both
 * ways in lead to on_sealed(), where a pong updates its Direct entry, reselect() rebuilds
 * Peer::route and publish() copies the result into the status of the node's connections. Random
 * ids in Peer::pending tie pongs to pings. detach() drops the state with the last connection.
 */
#include "platform/p2p/path.h"

#include <algorithm>
#include <cstring>

#include "base/logging.h"
#include "platform/p2p/connect_internal.h"
#include "platform/p2p/connection_internal.h"
#include "platform/p2p/endpoint_internal.h"
#include "platform/p2p/handles_internal.h"
#include "platform/p2p/relay_client.h"
#include "platform/p2p/udp_internal.h"

namespace korvel::p2p::internal {

namespace {

constexpr std::string_view kLogOrigin = "korvel_p2p::path";
constexpr auto kTick = std::chrono::milliseconds(250);
// Applies to pings and echo requests alike. An answer that comes after tick() has dropped its
// entry finds no match and is ignored, so it can neither revive a path nor distort its round trip.
constexpr ngtcp2_tstamp kPendingLife = 5 * NGTCP2_SECONDS;
constexpr ngtcp2_tstamp kUnansweredLife = 60 * NGTCP2_SECONDS;
constexpr ngtcp2_tstamp kRelayPingEvery = 5 * NGTCP2_SECONDS;
constexpr std::size_t kMaxPending = 64;
constexpr std::size_t kMaxCandidates = 8;
constexpr std::size_t kMaxEchoes = 16;
constexpr uint8_t kPing = 1;
constexpr uint8_t kPong = 2;
constexpr uint8_t kCandidates = 3;       // the peer answers with its own
constexpr uint8_t kCandidatesAnswer = 4;
// Bytes before the ciphertext: magic, packet type, the sender's node key and the nonce. seal()
// writes this layout piece by piece, while open(), sealed_sender() and the padding sum in
// send_ping() rely on the total, so they must change together.
constexpr std::size_t kSealedHead = relay::kMagic.size() + 1 + kKeyLen + crypto_box_NONCEBYTES;

template <typename D>
constexpr ngtcp2_tstamp ns(D d) {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

relay::TxId new_tx() {
  relay::TxId tx;
  randombytes_buf(tx.data(), tx.size());
  return tx;
}

// A socket serving both families reports an IPv4 sender as a v4-mapped IPv6 address. Turning that
// into plain IPv4 gives one spelling per address, which matters because Direct entries, pending
// pings and the selected address are matched by equality.
SocketAddr normalised(const SocketAddr& a) {
  auto ip = a.address();
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
    return SocketAddr(asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6()), a.port());
  }
  return a;
}

// Addresses named by a peer end up as ping targets, so those that cannot stand for one host, such
// as multicast or broadcast, are turned away here along with port 0.
bool usable_candidate(const SocketAddr& a) {
  auto ip = a.address();
  return a.port() != 0 && !ip.is_unspecified() && !ip.is_multicast() &&
         !(ip.is_v4() && ip.to_v4() == asio::ip::address_v4::broadcast());
}

}  // namespace

// crypto_box needs X25519 keys, while a node is known by its Ed25519 key. The Ed25519 pair is
// rebuilt from the seed and its secret half converted; attach() does the matching conversion for
// the peer's public key. The intermediate secret is wiped because curve_sk_ is all that later
// steps need.
PathManager::PathManager(EndpointCore& ep) : ep_(ep), timer_(ep.ioc()) {
  std::array<uint8_t, crypto_sign_PUBLICKEYBYTES> pk;
  std::array<uint8_t, crypto_sign_SECRETKEYBYTES> sk;
  crypto_sign_seed_keypair(pk.data(), sk.data(), ep.config().secret_key.seed().data());
  crypto_sign_ed25519_sk_to_curve25519(curve_sk_.data(), sk.data());
  sodium_memzero(sk.data(), sk.size());
}

PathManager::~PathManager() {
  sodium_memzero(curve_sk_.data(), curve_sk_.size());
  for (auto& [id, p] : peers_) sodium_memzero(p->key.data(), p->key.size());
}

// From here on attach(), the sealed packet handlers and tick() return at once, and route() gives
// nullptr because no node has state left.
void PathManager::stop() {
  stopped_ = true;
  timer_.cancel();
  peers_.clear();
}

PathManager::Peer* PathManager::peer(const NodeId& id) {
  auto it = peers_.find(id);
  return it == peers_.end() ? nullptr : it->second.get();
}

// The pointer leads into the Peer, which sits behind a unique_ptr and so does not move when peers_
// rehashes. It dies when detach() drops the last connection or on stop(), and what it points to
// changes with the next reselect().
const Route* PathManager::route(const NodeId& peer) const {
  auto it = peers_.find(peer);
  return it == peers_.end() ? nullptr : &it->second->route;
}

// The order matters: addresses are gathered first, reselect() then sets the route, and
// send_candidates() sends along that route. A second call for the same connection does nothing.
// Another connection to the same node joins the existing Peer and shares its key and measurements.
void PathManager::attach(Conn& c) {
  if (stopped_ || c.attached) return;
  const NodeId& id = c.status()->remote_id;
  auto& slot = peers_[id];
  if (!slot) {
    slot = std::make_unique<Peer>();
    slot->id = id;
    std::array<uint8_t, crypto_box_PUBLICKEYBYTES> their;
    if (crypto_sign_ed25519_pk_to_curve25519(their.data(), id.bytes().data()) != 0 ||
        crypto_box_beforenm(slot->key.data(), their.data(), curve_sk_.data()) != 0) {
      randombytes_buf(slot->key.data(), slot->key.size());  // nothing will open; probes just fail
    }
  }
  Peer& p = *slot;
  c.attached = true;
  p.conns.push_back(c.serial());
  const Route& o = c.origin();
  if (o.is_relay()) {
    if (!p.relay_url) p.relay_url = o.relay_url;
  } else if (Direct* d = add_direct(p, o.sock, o.addr, true)) {
    if (!p.selected) p.selected = d->addr;
  }
  if (!p.origin) p.origin = o;
  if (c.relay_hint && !p.relay_url && ep_.relay_for(*c.relay_hint, false)) p.relay_url = *c.relay_hint;
  if (c.job) {
    for (const auto& r : c.job->candidates) {
      if (!r.is_relay()) add_direct(p, r.sock, r.addr, false);
    }
  }
  for (const auto& a : ep_.book().get(id)) add_direct(p, nullptr, a, false);
  reselect(p);
  publish(p);
  send_candidates(p, true);
  for (auto& d : p.direct) {
    if (d.last_pong == 0) punch(p, d);
  }
  arm();
}

void PathManager::detach(Conn& c) {
  if (!c.attached) return;
  c.attached = false;
  auto it = peers_.find(c.status()->remote_id);
  if (it == peers_.end()) return;
  std::erase(it->second->conns, c.serial());
  // The last connection takes the whole state with it. Later sealed packets from this node find no
  // Peer and are dropped in open().
  if (it->second->conns.empty()) {
    sodium_memzero(it->second->key.data(), it->second->key.size());
    peers_.erase(it);
  }
}

PathManager::Direct* PathManager::find_direct(Peer& p, const SocketAddr& addr) {
  for (auto& d : p.direct) {
    if (d.addr == addr) return &d;
  }
  return nullptr;
}

// Returns the entry of the address, whether new or known; confirmed stamps last_pong, which makes
// it live at once. The pointer leads into the p.direct vector and holds until the next insertion
// or erasure, so callers use it right away and look the address up again later.
PathManager::Direct* PathManager::add_direct(Peer& p, UdpSocket* sock, const SocketAddr& raw, bool confirmed) {
  SocketAddr addr = normalised(raw);
  if (!usable_candidate(addr)) return nullptr;
  ngtcp2_tstamp now = now_ns();
  if (Direct* d = find_direct(p, addr)) {
    if (confirmed) d->last_pong = now;
    return d;
  }
  for (const auto& s : ep_.sockets()) {
    if (s->local() == addr) return nullptr;  // our own socket
  }
  if (!sock) sock = ep_.socket_for(addr);
  if (!sock) return nullptr;
  if (p.direct.size() >= kMaxDirect) {
    // Make room by the oldest address that never answered and carries nothing.
    auto victim = p.direct.end();
    for (auto it = p.direct.begin(); it != p.direct.end(); ++it) {
      if (it->last_pong != 0 || (p.selected && *p.selected == it->addr)) continue;
      if (victim == p.direct.end() || it->added < victim->added) victim = it;
    }
    // When each of the 16 entries has answered before or is selected, the newcomer is refused
    // rather than a proven path given up.
    if (victim == p.direct.end()) return nullptr;
    p.direct.erase(victim);
  }
  Direct d;
  d.sock = sock;
  d.addr = addr;
  d.added = now;
  if (confirmed) d.last_pong = now;
  p.direct.push_back(d);
  return &p.direct.back();
}

// ---------------------------------------------------------------------------------------
// Sealed side packets.

std::vector<uint8_t> PathManager::seal(const Peer& p, std::span<const uint8_t> plain) const {
  std::vector<uint8_t> out(relay::kMagic.begin(), relay::kMagic.end());
  out.push_back(relay::kSealed);
  const auto& me = ep_.id().bytes();
  out.insert(out.end(), me.begin(), me.end());
  std::size_t nonce_at = out.size();
  out.resize(nonce_at + crypto_box_NONCEBYTES + crypto_box_MACBYTES + plain.size());
  // The key stays the same for the life of the Peer and serves both directions, so each message
  // needs a nonce of its own. With 24 random bytes a repeat is negligible, and no counter has to
  // be kept in step.
  randombytes_buf(out.data() + nonce_at, crypto_box_NONCEBYTES);
  crypto_box_easy_afternm(out.data() + nonce_at + crypto_box_NONCEBYTES, plain.data(), plain.size(),
                          out.data() + nonce_at, p.key.data());
  return out;
}

// The length check leaves at least 13 bytes of plaintext, the kind and the 12-byte id, which
// on_sealed() reads without checking again. p may be set even when opening fails, so callers test
// the returned optional first. A sender without a Peer yields nothing.
std::optional<std::vector<uint8_t>> PathManager::open(const NodeId& sender, std::span<const uint8_t> data, Peer*& p) {
  p = peer(sender);
  if (!p || data.size() < kSealedHead + crypto_box_MACBYTES + 1 + relay::kTxIdLen) return std::nullopt;
  std::vector<uint8_t> plain(data.size() - kSealedHead - crypto_box_MACBYTES);
  const uint8_t* nonce = data.data() + kSealedHead - crypto_box_NONCEBYTES;
  if (crypto_box_open_easy_afternm(plain.data(), data.data() + kSealedHead, data.size() - kSealedHead, nonce,
                                   p->key.data()) != 0) {
    return std::nullopt;
  }
  return plain;
}

namespace {

std::optional<NodeId> sealed_sender(std::span<const uint8_t> data) {
  if (data.size() < kSealedHead || data[relay::kMagic.size()] != relay::kSealed) return std::nullopt;
  auto id = NodeId::from_bytes(data.subspan(relay::kMagic.size() + 1, kKeyLen));
  if (!id) return std::nullopt;
  return *id;
}

}  // namespace

void PathManager::on_udp_sealed(UdpSocket& sock, const SocketAddr& from, std::span<const uint8_t> data) {
  if (stopped_) return;
  auto sender = sealed_sender(data);
  if (!sender) return;
  Peer* p = nullptr;
  auto plain = open(*sender, data, p);
  if (!plain) return;
  SocketAddr src = normalised(from);
  on_sealed(*p, *plain, &sock, &src, nullptr);
}

void PathManager::on_relay_sealed(RelayClient& r, const NodeId& src, std::span<const uint8_t> data) {
  if (stopped_) return;
  auto sender = sealed_sender(data);
  // The relay names the sender too. A packet whose own sender key differs from that name is
  // dropped before any decryption.
  if (!sender || *sender != src) return;
  Peer* p = nullptr;
  auto plain = open(*sender, data, p);
  if (!plain) return;
  on_sealed(*p, *plain, nullptr, nullptr, &r);
}

void PathManager::send_sealed(Peer& p, const Route& r, std::span<const uint8_t> plain) {
  auto bytes = seal(p, plain);
  ep_.send_route(r, bytes.data(), bytes.size(), bytes.size());
}

// Either sock and from are set, for UDP, or relay alone. The box has been opened with the key
// shared with p, so the sender is known, but lengths and counts in the body are still the peer's
// claims and are checked here.
void PathManager::on_sealed(Peer& p, std::span<const uint8_t> plain, UdpSocket* sock, const SocketAddr* from,
                            RelayClient* relay) {
  uint8_t kind = plain[0];
  relay::TxId tx;
  std::memcpy(tx.data(), plain.data() + 1, tx.size());
  std::span<const uint8_t> body = plain.subspan(1 + tx.size());
  ngtcp2_tstamp now = now_ns();
  switch (kind) {
    case kPing: {
      std::vector<uint8_t> answer{kPong};
      answer.insert(answer.end(), tx.begin(), tx.end());
      Route back;
      // The pong goes back the way the ping came and not along p.route, since that way is what the
      // peer is measuring. Over UDP it also carries the source address seen here, from which the
      // peer learns how it looks from outside.
      if (sock) {
        relay::append_addr(answer, *from);
        back.sock = sock;
        back.addr = *from;
        // A ping from an address we did not know: the peer found a way to us; answer it
        // and probe that way ourselves, which also opens our NAT towards it.
        Direct* d = find_direct(p, *from);
        if (!d && (d = add_direct(p, sock, *from, false))) send_ping(p, *d);
      } else {
        back.relay_url = relay->url();
        back.relay_peer = p.id;
      }
      send_sealed(p, back, answer);
      return;
    }
    case kPong: {
      auto it = p.pending.find(tx);
      if (it == p.pending.end()) return;
      Pending pend = it->second;
      // Erased before the checks below, so an id counts once: a repeated pong finds nothing, and a
      // pong that arrives by the wrong way still uses up its ping.
      p.pending.erase(it);
      // Nanoseconds become milliseconds. A direct path blends in one eighth of each new sample: 40
      // ms followed by 80 ms gives (40 * 7 + 80) / 8 = 45 ms. The first sample is taken as it is.
      double rtt = double(now - pend.sent) / 1e6;
      if (pend.relay) {
        if (!relay) return;
        p.relay_rtt_ms = rtt;
        publish(p);
        return;
      }
      if (!sock || *from != pend.addr) return;
      Direct* d = find_direct(p, pend.addr);
      if (!d) return;
      bool fresh = d->last_pong == 0 || now - d->last_pong >= ns(kDeadAfter);
      d->last_pong = now;
      // A large probe's time says more about its own size than about the path.
      if (pend.size == 0) d->rtt_ms = d->rtt_ms ? (*d->rtt_ms * 7 + rtt) / 8 : rtt;
      std::size_t pos = 0;
      if (auto seen = relay::read_addr(body, pos)) ep_.add_observed(normalised(*seen));
      if (fresh) lib_log(LogLevel::kDebug, kLogOrigin, "прямой путь отвечает",
                         {{"peer", p.id.short_hex()}, {"addr", socket_addr_text(d->addr)}});
      // The proven size is stored before reselect(), so that it reaches p.route.max_payload in the
      // same pass. probe_size() comes last because it acts on the address in use, which reselect()
      // may just have changed; the next size can then go out without waiting for a tick.
      if (pend.size != 0) on_size_answer(p, *d, pend.size, now);
      reselect(p);
      publish(p);
      if (Direct* again = find_direct(p, pend.addr)) probe_size(p, *again, now);
      return;
    }
    case kCandidates:
    case kCandidatesAnswer: {
      if (body.size() < 2) return;
      // High byte first: 0x01 0x2c means 300. The check that follows also covers the address count
      // after the URL, so reading that byte stays inside the body.
      std::size_t len = std::size_t(body[0]) << 8 | body[1];
      if (body.size() < 2 + len + 1) return;
      std::string url(reinterpret_cast<const char*>(body.data() + 2), len);
      // Only a relay we already use: a peer's word alone does not make us dial a server.
      if (!url.empty() && !p.relay_url && ep_.relay_for(url, false)) {
        p.relay_url = url;
        reselect(p);
        publish(p);
      }
      std::size_t pos = 2 + len;
      std::size_t count = std::min<std::size_t>(body[pos++], kMaxCandidates);
      // A list that is cut short ends the loop, but the addresses read before the cut are kept. No
      // more than 8 are taken, whatever count the peer states.
      for (std::size_t i = 0; i < count; ++i) {
        auto a = relay::read_addr(body, pos);
        if (!a) break;
        Direct* d = find_direct(p, normalised(*a));
        if (!d && (d = add_direct(p, nullptr, *a, false))) {
          lib_log(LogLevel::kDebug, kLogOrigin, "адрес узла",
                  {{"peer", p.id.short_hex()}, {"addr", socket_addr_text(d->addr)}});
          punch(p, *d);
        }
      }
      // Answered at once, so that both sides open their NATs at about the same time.
      if (kind == kCandidates) send_candidates(p, false);
      return;
    }
    default:
      return;
  }
}

void PathManager::send_ping(Peer& p, Direct& d, std::size_t padded_to) {
  // The map is ordered by random id, so begin() is an arbitrary entry and not the oldest. The
  // evicted ping counts as unanswered, because its pong will find no match.
  if (p.pending.size() >= kMaxPending) p.pending.erase(p.pending.begin());
  relay::TxId tx = new_tx();
  ngtcp2_tstamp now = now_ns();
  p.pending[tx] = Pending{false, d.addr, now, padded_to};
  std::vector<uint8_t> plain{kPing};
  plain.insert(plain.end(), tx.begin(), tx.end());
  // Plain pings and size probes keep separate clocks. A probe leaves last_ping alone, so the
  // regular pings that keep the path live go on even while large packets are being lost.
  if (padded_to == 0) {
    d.last_ping = now;
  } else {
    d.probing = padded_to;
    d.probe_sent = now;
    // padded_to is the size of the whole UDP payload. For 1452 the plaintext grows to 1452 -
    // overhead bytes, and seal() adds the header and MAC to make exactly 1452.
    std::size_t overhead = kSealedHead + crypto_box_MACBYTES;
    if (padded_to > overhead + plain.size()) plain.resize(padded_to - overhead, 0);
  }
  Route r;
  r.sock = d.sock;
  r.addr = d.addr;
  send_sealed(p, r, plain);
}

void PathManager::on_size_answer(Peer& p, Direct& d, std::size_t size, ngtcp2_tstamp now) {
  // A late answer for another size must not clear the probe now in flight.
  if (size == d.probing) {
    d.probing = 0;
    d.probe_fails = 0;
  }
  if (size >= d.mtu) d.mtu_confirmed = now;
  if (size > d.mtu) {
    d.mtu = size;
    // An answer at or above the ceiling disproves it, as when a pong arrives after the last try
    // was given up.
    if (d.ceiling != 0 && d.ceiling <= size) d.ceiling = 0;
    lib_log(LogLevel::kDebug, kLogOrigin, "размер пакетов пути",
            {{"peer", p.id.short_hex()}, {"addr", socket_addr_text(d.addr)}, {"bytes", std::to_string(size)}});
  }
}

// Works on the address that carries packets, with one probe in flight at a time. From the minimum
// it sends 1452; a pong raises mtu and the next call tries kMaxUdpPayload. If that goes unanswered
// three times, for at least 1 s each, it becomes the ceiling while mtu stays at 1452, and 1452 is
// then sent again once 10 s have passed since it was last confirmed.
void PathManager::probe_size(Peer& p, Direct& d, ngtcp2_tstamp now) {
  if (ep_.block_direct() || !d.sock || p.route.is_relay() || p.route.addr != d.addr) return;
  if (d.probing != 0) {
    if (now - d.probe_sent < ns(kSizeProbeWait)) return;
    std::size_t size = d.probing;
    d.probing = 0;
    if (++d.probe_fails >= kProbeTries) {
      d.probe_fails = 0;
      d.ceiling = size;
      d.ceiling_at = now;
      if (size <= d.mtu) {
        // The proven size stopped passing: back to the minimum, and climb again.
        lib_log(LogLevel::kDebug, kLogOrigin, "путь больше не пропускает пакеты размера",
                {{"peer", p.id.short_hex()}, {"addr", socket_addr_text(d.addr)},
                 {"bytes", std::to_string(size)}});
        d.mtu = kBaseUdpPayload;
        d.mtu_confirmed = 0;
        // Copies the lowered mtu into p.route.max_payload. Without this the route would keep the
        // size that no longer passes until some later reselect().
        reselect(p);
      }
    }
  }
  if (d.ceiling != 0 && now - d.ceiling_at >= ns(kCeilingLife)) d.ceiling = 0;
  for (std::size_t size : kProbeSizes) {
    if (size <= d.mtu || (d.ceiling != 0 && size >= d.ceiling)) continue;
    send_ping(p, d, size);
    return;
  }
  if (d.mtu > kBaseUdpPayload && now - d.mtu_confirmed >= ns(kConfirmEvery)) send_ping(p, d, d.mtu);
}

void PathManager::punch(Peer& p, Direct& d) {
  if (ep_.block_direct() || !d.sock) return;
  if (p.pending.size() >= kMaxPending) p.pending.erase(p.pending.begin());
  relay::TxId tx = new_tx();
  ngtcp2_tstamp now = now_ns();
  // It is a real ping: on a local network it arrives and is answered.
  p.pending[tx] = Pending{false, d.addr, now};
  std::vector<uint8_t> plain{kPing};
  plain.insert(plain.end(), tx.begin(), tx.end());
  auto bytes = seal(p, plain);
  d.sock->send_hops(d.addr, bytes.data(), bytes.size(), kPunchHops);
  // Backdates last_ping so that the 1 s interval in tick() runs out after kPunchLead: punched at
  // 10000 ms, it becomes 9500 and the full ping is due at 10500. While another address is selected
  // the 5 s idle interval applies instead. The comparison keeps the unsigned subtraction from
  // wrapping when the clock is near zero.
  d.last_ping = now > ns(kProbeEvery) - ns(kPunchLead) ? now - (ns(kProbeEvery) - ns(kPunchLead)) : 0;
}

// The round trip measured here is shown by publish(). reselect() does not look at it, and an
// unanswered relay ping does not take the relay out of use.
void PathManager::send_relay_ping(Peer& p) {
  if (!p.relay_url || !ep_.relay_for(*p.relay_url, false)) return;
  if (p.pending.size() >= kMaxPending) p.pending.erase(p.pending.begin());
  relay::TxId tx = new_tx();
  ngtcp2_tstamp now = now_ns();
  p.pending[tx] = Pending{true, {}, now};
  p.last_relay_ping = now;
  std::vector<uint8_t> plain{kPing};
  plain.insert(plain.end(), tx.begin(), tx.end());
  Route r;
  r.relay_url = *p.relay_url;
  r.relay_peer = p.id;
  send_sealed(p, r, plain);
}

void PathManager::send_candidates(Peer& p, bool want_answer) {
  p.last_candidates = now_ns();
  std::vector<uint8_t> plain{want_answer ? kCandidates : kCandidatesAnswer};
  relay::TxId tx = new_tx();
  plain.insert(plain.end(), tx.begin(), tx.end());
  std::string url = ep_.home_relay().value_or("");
  plain.push_back(uint8_t(url.size() >> 8));
  plain.push_back(uint8_t(url.size()));
  plain.insert(plain.end(), url.begin(), url.end());
  std::vector<SocketAddr> mine = ep_.observed_addrs();
  for (const auto& a : ep_.local_addrs()) {
    if (std::find(mine.begin(), mine.end(), a) == mine.end()) mine.push_back(a);
  }
  // Observed addresses stand first, so the cut drops local ones before them: 3 observed and 7
  // further local addresses make 10, and the last 2 local ones are left out.
  if (mine.size() > kMaxCandidates) mine.resize(kMaxCandidates);
  plain.push_back(uint8_t(mine.size()));
  for (const auto& a : mine) relay::append_addr(plain, a);
  send_sealed(p, p.route, plain);
}

// ---------------------------------------------------------------------------------------
// Selection.

void PathManager::reselect(Peer& p) {
  // Prefers a live direct address, then the relay, then the origin. A live current address stays
  // unless another one is at least a fifth faster: with 50 ms in use, the other must be below 40
  // ms. Once the current one is no longer live, the fastest live address wins without that margin.
  ngtcp2_tstamp now = now_ns();
  auto live = [&](const Direct& d) { return d.last_pong != 0 && now - d.last_pong < ns(kDeadAfter); };
  // An address without a measurement sorts as 1e6 ms. It can be chosen while nothing measured is
  // live, and gives way to the first one with a real round trip.
  auto rtt = [](const Direct& d) { return d.rtt_ms.value_or(1e6); };
  std::optional<SocketAddr> before = p.selected;
  Direct* cur = p.selected ? find_direct(p, *p.selected) : nullptr;
  if (cur && !live(*cur)) cur = nullptr;
  Direct* best = nullptr;
  for (auto& d : p.direct) {
    if (live(d) && (!best || rtt(d) < rtt(*best))) best = &d;
  }
  // A better path must be clearly better, so that two close ones do not take turns.
  if (best && (!cur || rtt(*best) < 0.8 * rtt(*cur))) cur = best;
  if (cur) {
    p.selected = cur->addr;
  } else {
    p.selected.reset();
  }

  Route r;
  if (cur) {
    r.sock = cur->sock;
    r.addr = cur->addr;
    r.max_payload = cur->mtu;
  } else if (p.relay_url && ep_.relay_for(*p.relay_url, false)) {
    r.relay_url = *p.relay_url;
    r.relay_peer = p.id;
    r.max_payload = kRelayUdpPayload;
  } else if (p.origin) {
    r = *p.origin;
    r.max_payload = kBaseUdpPayload;
  }
  // A new max_payload on the same path is stored in the route, but is not a change worth logging
  // or publishing.
  bool changed = r.relay_url != p.route.relay_url || r.sock != p.route.sock || r.addr != p.route.addr;
  p.route = std::move(r);
  if (changed || before != p.selected) {
    lib_log(LogLevel::kDebug, kLogOrigin, "путь выбран",
            {{"peer", p.id.short_hex()},
             {"path", p.route.is_relay() ? "relay " + p.route.relay_url : socket_addr_text(p.route.addr)}});
    publish(p);
  }
}

void PathManager::publish(Peer& p) {
  ngtcp2_tstamp now = now_ns();
  std::vector<PathInfo> out;
  // The route in use is always listed, and as the selected one.
  std::optional<std::string> relay = p.relay_url;
  if (p.route.is_relay()) relay = p.route.relay_url;
  if (relay) {
    PathInfo r{PathInfo::Relay{*relay}, p.route.is_relay(), p.relay_rtt_ms};
    out.push_back(std::move(r));
  }
  // Tells whether the route in use already has its entry. A relay route got one above, and a route
  // without a socket has nothing to show. What remains is a direct origin that is not in p.direct,
  // which is added after the loop.
  bool listed = p.route.is_relay() || !p.route.sock;
  SocketAddr in_use = normalised(p.route.addr);
  for (const auto& d : p.direct) {
    bool carries = !p.route.is_relay() && in_use == d.addr;
    bool live = d.last_pong != 0 && now - d.last_pong < ns(kDeadAfter);
    if (!carries && !live) continue;
    listed = listed || carries;
    out.push_back(PathInfo{PathInfo::Direct{d.addr}, carries, d.rtt_ms});
  }
  if (!listed) out.push_back(PathInfo{PathInfo::Direct{in_use}, true, std::nullopt});
  for (uint64_t serial : p.conns) {
    Conn* c = ep_.find(serial);
    if (!c) continue;
    // The status is written under its own mutex, one connection at a time. While the relay carries
    // the packets, remote keeps its earlier value.
    std::lock_guard lock(c->status()->mu);
    c->status()->paths = out;
    if (!p.route.is_relay() && p.route.sock) c->status()->remote = p.route.addr;
  }
}

// armed_ allows one wait at a time. Without peers the timer is not set again, and the next
// attach() starts it. A cancelled wait returns before touching the object.
void PathManager::arm() {
  if (armed_ || stopped_ || peers_.empty()) return;
  armed_ = true;
  timer_.expires_after(kTick);
  timer_.async_wait([this](asio::error_code ec) {
    if (ec) return;
    armed_ = false;
    tick();
  });
}

// Stale pings and addresses go first, then new pings are sent. reselect() runs for each peer even
// if nothing has arrived, because silence brings no event of its own: this is where a path that
// has been quiet for 3.5 s is noticed and replaced.
void PathManager::tick() {
  if (stopped_) return;
  ngtcp2_tstamp now = now_ns();
  std::erase_if(echoes_, [&](const auto& e) { return now - e.second.sent > kPendingLife; });
  for (auto& [id, pp] : peers_) {
    Peer& p = *pp;
    std::erase_if(p.pending, [&](const auto& e) { return now - e.second.sent > kPendingLife; });
    std::erase_if(p.direct, [&](const Direct& d) {
      return d.last_pong == 0 && now - d.added > kUnansweredLife && !(p.selected && *p.selected == d.addr);
    });
    for (auto& d : p.direct) {
      bool in_use = p.selected && *p.selected == d.addr;
      auto every = (!p.selected || in_use) ? kProbeEvery : kProbeIdleEvery;
      if (now - d.last_ping >= ns(every)) send_ping(p, d);
      if (in_use) probe_size(p, d, now);
    }
    if (p.relay_url && now - p.last_relay_ping >= kRelayPingEvery) send_relay_ping(p);
    auto every = p.selected ? ns(kCandidatesIdleEvery) : ns(kCandidatesEvery);
    if (now - p.last_candidates >= every) send_candidates(p, true);
    reselect(p);
  }
  arm();
}

// ---------------------------------------------------------------------------------------
// Our public addresses.

void PathManager::on_relay_connected(RelayClient& r) {
  auto target = r.echo_target();
  if (!target || stopped_) return;
  // A NAT may map each local socket to a different outside port, so each socket of the target's
  // family asks for itself, and on_echo_answer() accepts the answer on that same socket.
  for (const auto& s : ep_.sockets()) {
    if (s->is_v6() != target->address().is_v6()) continue;
    if (echoes_.size() >= kMaxEchoes) echoes_.erase(echoes_.begin());
    relay::TxId tx = new_tx();
    echoes_[tx] = Echo{s.get(), now_ns()};
    auto req = relay::echo_request(tx);
    s->send(reinterpret_cast<const sockaddr*>(target->data()), static_cast<socklen_t>(target->size()), req.data(),
            req.size(), req.size());
  }
}

void PathManager::on_echo_answer(UdpSocket& sock, const relay::EchoAnswer& a) {
  auto it = echoes_.find(a.tx);
  if (it == echoes_.end() || it->second.sock != &sock) return;
  echoes_.erase(it);
  SocketAddr seen = normalised(a.seen);
  if (!usable_candidate(seen)) return;
  lib_log(LogLevel::kDebug, kLogOrigin, "relay видит адрес", {{"addr", socket_addr_text(seen)}});
  ep_.add_observed(seen);
}

// last_pong is kept, so the current path stays in use until it fails to answer. The reselect() at
// the end puts the minimum size back into the route, and larger packets wait until a probe has
// proven them again.
void PathManager::refresh() {
  for (auto& [id, p] : peers_) {
    send_candidates(*p, true);
    for (auto& d : p->direct) {
      // The way to the same address may now cross other links.
      d.mtu = kBaseUdpPayload;
      d.ceiling = 0;
      d.probing = 0;
      d.probe_fails = 0;
      send_ping(*p, d);
    }
    reselect(*p);
  }
  arm();
}

}  // namespace korvel::p2p::internal
