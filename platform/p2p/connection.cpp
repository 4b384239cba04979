// One QUIC connection on the I/O thread: the ngtcp2 state, datagrams, the write loop with
// packet trains and pacing, timers and the close states. Its streams are in stream.cpp.
#include <sodium.h>

#include <algorithm>
#include <cstring>

#include <ngtcp2/ngtcp2_crypto.h>

#include "base/logging.h"
#include "platform/p2p/connect_internal.h"
#include "platform/p2p/connection_internal.h"
#include "platform/p2p/endpoint_internal.h"
#include "platform/p2p/handles_internal.h"
#include "platform/p2p/path.h"
#include "platform/p2p/relay_client.h"
#include "platform/p2p/router_internal.h"
#include "platform/p2p/udp_internal.h"

namespace korvel::p2p::internal {

namespace {

constexpr std::string_view kLogOrigin = "korvel_p2p::conn";
// With 1200 bytes of stream data per packet a turn ends after the 55th packet: 54 give 64800
// bytes, still below 65536.
constexpr std::size_t kStreamTurn = 64 << 10;
constexpr std::size_t kMaxTrain = 64;          // packets per system call
constexpr std::size_t kMaxTrainBytes = 65000;  // what one segmented send may carry
// At this count write() stops and posts itself again, so other work on the I/O thread gets to run
// between two bursts.
constexpr std::size_t kMaxPacketsPerWrite = 128;
// Counted in datagrams, not bytes; send_datagram() drops the oldest one when the queue is full.
constexpr std::size_t kDgramOutQueue = 1024;
constexpr std::size_t kCloseReasonMax = 1024;
constexpr uint64_t kConnectionRefused = 0x2;

// Valid only for the pointer handed to ngtcp2_conn_client_new() and ngtcp2_conn_server_new(),
// which is a plain Conn*. The pointer in ref_ has another type, see get_conn().
Conn* conn_of(void* user_data) { return static_cast<Conn*>(user_data); }

void fill_random(uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
  randombytes_buf(dest, len);
}

// These callbacks run inside an ngtcp2 call, mostly ngtcp2_conn_read_pkt(). A nonzero result makes
// that call fail, and on_packet() then passes the error to on_error(), which closes the
// connection.
int cb_handshake_completed(ngtcp2_conn*, void* ud) { return conn_of(ud)->on_handshake_completed(); }
int cb_recv_stream_data(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data,
                        size_t len, void* ud, void*) {
  return conn_of(ud)->on_recv_stream_data(flags, id, data, len);
}
int cb_acked(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* ud, void*) {
  return conn_of(ud)->on_acked(id, offset, len);
}
int cb_stream_open(ngtcp2_conn*, int64_t id, void* ud) { return conn_of(ud)->on_stream_open(id); }
int cb_stream_close(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* ud, void*) {
  return conn_of(ud)->on_stream_close(flags, id, code);
}
int cb_stream_reset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* ud, void*) {
  return conn_of(ud)->on_stream_reset(id, code);
}
int cb_extend_bidi(ngtcp2_conn*, uint64_t, void* ud) { return conn_of(ud)->on_extend_max_streams(true); }
int cb_extend_uni(ngtcp2_conn*, uint64_t, void* ud) { return conn_of(ud)->on_extend_max_streams(false); }
int cb_extend_stream_data(ngtcp2_conn*, int64_t id, uint64_t, void* ud, void*) {
  return conn_of(ud)->on_extend_max_stream_data(id);
}
int cb_recv_datagram(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len, void* ud) {
  return conn_of(ud)->on_recv_datagram(data, len);
}
int cb_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud) {
  return conn_of(ud)->on_new_cid(cid, token, cidlen);
}
int cb_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  return conn_of(ud)->on_remove_cid(cid);
}
int cb_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* ud) {
  return conn_of(ud)->on_stateless_reset();
}

// The user data here was stored as a TlsPeer*, so it must be cast back to TlsPeer* first and only
// then down to Conn*. A direct cast from void* to Conn* would be wrong wherever the base does not
// lie at the start of the object.
ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<Conn*>(static_cast<TlsPeer*>(ref->user_data))->quic();
}

// The two roles differ only in how the first keys come about: a server derives them from the
// client's Initial packet, while a client makes them up front and must also be able to start over
// after a Retry. The rest of the table is shared.
ngtcp2_callbacks make_callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = fill_random;
  cb.handshake_completed = cb_handshake_completed;
  cb.recv_stream_data = cb_recv_stream_data;
  cb.acked_stream_data_offset = cb_acked;
  cb.stream_open = cb_stream_open;
  cb.stream_close = cb_stream_close;
  cb.stream_reset = cb_stream_reset;
  cb.extend_max_local_streams_bidi = cb_extend_bidi;
  cb.extend_max_local_streams_uni = cb_extend_uni;
  cb.extend_max_stream_data = cb_extend_stream_data;
  cb.recv_datagram = cb_recv_datagram;
  cb.get_new_connection_id = cb_new_cid;
  cb.remove_connection_id = cb_remove_cid;
  cb.recv_stateless_reset = cb_stateless_reset;
  return cb;
}

ngtcp2_duration to_ns(std::chrono::milliseconds d) {
  return static_cast<ngtcp2_duration>(d.count()) * NGTCP2_MILLISECONDS;
}

// What the packet writers return to be called again: nothing was written, and more may be.
constexpr ngtcp2_ssize kWriteAgain = NGTCP2_ERR_WRITE_MORE;

// The data of `s` not sent yet, in at most four pieces of its chunks; `fin` when they reach
// its end and it is to be finished.
std::size_t unsent_data(Stream& s, ngtcp2_vec (&vec)[4], bool& fin) {
  // The scan position is a cache kept between calls, so that a long chunk list is not walked from
  // its start for every packet. When it points past the list or before the first chunk still held,
  // it is stale and the scan restarts at base_offset.
  if (s.scan_index > s.chunks.size() || s.scan_offset < s.base_offset) {
    s.scan_index = 0;
    s.scan_offset = s.base_offset;
  }
  // Chunks sent in full stay skipped: what was sent only grows.
  while (s.scan_index < s.chunks.size() && s.scan_offset + s.chunks[s.scan_index].size() <= s.sent) {
    s.scan_offset += s.chunks[s.scan_index].size();
    ++s.scan_index;
  }
  std::size_t nvec = 0;
  // Example: chunks of 100, 200 and 50 bytes from offset 0 with 150 sent. The first is skipped, so
  // off starts at 100; the second gives its last 150 bytes, the third all 50, and off ends at 350.
  uint64_t off = s.scan_offset;
  for (std::size_t i = s.scan_index; i < s.chunks.size(); ++i) {
    auto& ch = s.chunks[i];
    uint64_t ch_end = off + ch.size();
    std::size_t skip = s.sent > off ? static_cast<std::size_t>(s.sent - off) : 0;
    vec[nvec++] = {ch.data() + skip, ch.size() - skip};
    off = ch_end;
    if (nvec == 4) break;
  }
  // With a fifth chunk left over, off stops short of the end and fin stays false. With all data
  // sent, no piece is returned but off equals the end, so a bare FIN can still go out.
  fin = s.fin_wanted && off == s.end;
  return nvec;
}

bool same_addr(const ngtcp2_addr& a, const sockaddr_storage& b, socklen_t blen) {
  return a.addrlen == blen && std::memcmp(a.addr, &b, blen) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------

namespace {

// The virtual path of a connection that began on a relay: addresses of the discard
// prefix, which never appear on a wire.
sockaddr_in6 relay_virtual_addr(uint16_t last) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr.s6_addr[0] = 0x01;
  a.sin6_addr.s6_addr[15] = static_cast<uint8_t>(last);
  a.sin6_port = htons(1);
  return a;
}

}  // namespace

// ngtcp2 sees one fixed address pair for the whole life of the connection, taken from the route of
// the first packet or made up for a relay. Real routes may change beneath it: transmit() picks
// them for each send.
Conn::Conn(EndpointCore& ep, uint64_t serial, bool server, Route origin)
    : ep_(ep),
      serial_(serial),
      server_(server),
      origin_(std::move(origin)),
      status_(std::make_shared<ConnStatus>()),
      timer_(ep.ioc()) {
  if (origin_.is_relay()) {
    auto l = relay_virtual_addr(0);
    auto r = relay_virtual_addr(1);
    std::memcpy(&local_sa_, &l, sizeof l);
    local_len_ = sizeof l;
    std::memcpy(&remote_sa_, &r, sizeof r);
    remote_len_ = sizeof r;
    status_->remote = SocketAddr(asio::ip::address_v4::any(), 0);
    // Until the path manager takes over, the route of the first packet is the path.
    status_->paths = {PathInfo{PathInfo::Relay{origin_.relay_url}, true, std::nullopt}};
  } else {
    std::memcpy(&local_sa_, origin_.sock->local_sa(), origin_.sock->local_sa_len());
    local_len_ = origin_.sock->local_sa_len();
    std::memcpy(&remote_sa_, origin_.addr.data(), origin_.addr.size());
    remote_len_ = static_cast<socklen_t>(origin_.addr.size());
    status_->remote = origin_.addr;
    status_->paths = {PathInfo{PathInfo::Direct{origin_.addr}, true, std::nullopt}};
  }
  // path_ points into this object's own address buffers, so a Conn must stay where it was built; a
  // copied or moved one would refer to the old object's memory.
  path_.local.addr = reinterpret_cast<sockaddr*>(&local_sa_);
  path_.local.addrlen = local_len_;
  path_.remote.addr = reinterpret_cast<sockaddr*>(&remote_sa_);
  path_.remote.addrlen = remote_len_;
  ref_.get_conn = get_conn;
  ref_.user_data = static_cast<TlsPeer*>(this);
}

Conn::~Conn() {
  // Unregister the ids first, so the endpoint no longer maps them to this object. The QUIC state
  // goes before the TLS session because it holds that session's handle. Either pointer is null if
  // initialisation failed early.
  for (const auto& cid : cids_) ep_.remove_cid(cid);
  if (conn_) ngtcp2_conn_del(conn_);
  if (tls_) gnutls_deinit(tls_);
}

void Conn::setup_common(ngtcp2_settings& s, ngtcp2_transport_params& p) {
  const auto& cfg = ep_.config();
  ngtcp2_settings_default(&s);
  // Times given to ngtcp2 later must come from this same clock; arm_timer() also reads its expiry
  // times as steady_clock nanoseconds.
  s.initial_ts = now_ns();
  s.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  s.max_window = cfg.limits.max_connection_window;
  s.max_stream_window = cfg.limits.max_stream_window;
  s.handshake_timeout = to_ns(cfg.handshake_timeout);
  // The packet size follows what the path manager proved for the route in use (write()
  // passes it as the buffer size); QUIC's own discovery stops short of jumbo frames.
  // Congestion control counts in this largest size.
  s.max_tx_udp_payload_size = kMaxUdpPayload;
  // Without this ngtcp2 would hold packets to its own idea of the path's size and ignore a larger
  // buffer passed by write().
  s.no_tx_udp_payload_size_shaping = 1;
  s.no_pmtud = 1;
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = cfg.limits.stream_window;
  p.initial_max_stream_data_bidi_remote = cfg.limits.stream_window;
  p.initial_max_stream_data_uni = cfg.limits.stream_window;
  p.initial_max_data = cfg.limits.connection_window;
  p.initial_max_streams_bidi = cfg.limits.max_streams_bidi;
  p.initial_max_streams_uni = cfg.limits.max_streams_uni;
  p.max_idle_timeout = to_ns(cfg.max_idle_timeout);
  // has_reset_token() has room for 16 ids and gives up when more are active, so a larger limit
  // here needs a larger array there.
  p.active_connection_id_limit = 4;
  // A nonzero value is what tells the peer that it may send datagrams at all.
  p.max_datagram_frame_size = 65535;
}

// Both ids are random: scid is ours and gets registered in attach_tls(), dcid only serves until
// the server names its own. The expected key is checked later, in on_peer_key(), when TLS presents
// the peer's key.
Status Conn::init_client(const NodeId& expected, const std::string& alpn) {
  expected_id_ = expected;
  alpn_ = alpn;
  ngtcp2_cid dcid, scid;
  dcid.datalen = scid.datalen = kCidLen;
  randombytes_buf(dcid.data, kCidLen);
  randombytes_buf(scid.data, kCidLen);
  ngtcp2_settings s;
  ngtcp2_transport_params p;
  setup_common(s, p);
  ngtcp2_callbacks cb = make_callbacks(false);
  if (int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path_, NGTCP2_PROTO_VER_V1, &cb,
                                      &s, &p, nullptr, this);
      rv != 0) {
    // The destructor deletes whatever conn_ holds, so it must be null after a failed creation.
    conn_ = nullptr;
    return fail(ErrorKind::kOther, "QUIC: {}", ngtcp2_strerror(rv));
  }
  return attach_tls(tls_client_session(ep_.tls(), alpn, this), scid);
}

// Takes over the TLS session, which the destructor then frees, and registers scid so that packets
// addressed to it reach this connection. A failed session returns before anything is registered.
// conn_ must exist already.
Status Conn::attach_tls(Result<gnutls_session_t> tls, const ngtcp2_cid& scid) {
  if (!tls) return fail(tls.error());
  tls_ = *tls;
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  // A keep_alive of zero skips the call, which leaves keep-alive packets off.
  if (ep_.config().keep_alive.count() > 0) {
    ngtcp2_conn_set_keep_alive_timeout(conn_, to_ns(ep_.config().keep_alive));
  }
  ep_.add_cid(scid, this);
  cids_.push_back(scid);
  return {};
}

// hd is the header of the client's Initial packet. odcid is given only if the client comes back
// after a Retry, and is the id it used in its very first packet.
Status Conn::init_server(const ngtcp2_pkt_hd& hd, const ngtcp2_cid* odcid) {
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  randombytes_buf(scid.data, kCidLen);
  ngtcp2_settings s;
  ngtcp2_transport_params p;
  setup_common(s, p);
  // The client checks these ids against the ones it saw and aborts on a difference. Without a
  // Retry its first id is hd.dcid. After one, hd.dcid is the id our Retry handed out, so it goes
  // to retry_scid and the first id comes from odcid.
  p.original_dcid = hd.dcid;
  if (odcid) {
    p.original_dcid = *odcid;
    p.retry_scid = hd.dcid;
    p.retry_scid_present = 1;
    s.token = hd.token;
  }
  p.stateless_reset_token_present = 1;
  // The token is computed from the endpoint's secret and the id alone, so it can be produced again
  // for a packet whose connection no longer exists. on_new_cid() derives its tokens in the same
  // way.
  ngtcp2_crypto_generate_stateless_reset_token(p.stateless_reset_token,
                                               ep_.reset_secret().data(),
                                               ep_.reset_secret().size(), &scid);
  ngtcp2_callbacks cb = make_callbacks(true);
  if (int rv = ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path_, hd.version, &cb, &s, &p,
                                      nullptr, this);
      rv != 0) {
    conn_ = nullptr;
    return fail(ErrorKind::kOther, "QUIC: {}", ngtcp2_strerror(rv));
  }
  // A copy taken when the connection begins: later changes to the router's list do not reach this
  // handshake. It is filled before the TLS session is made, which gets this object as its peer.
  server_alpns_ = ep_.router()->alpns;
  TRY(attach_tls(tls_server_session(ep_.tls(), this), scid));
  // Until the client has learned scid from our reply it keeps addressing packets to the id in hd,
  // so that one must lead here too.
  ep_.add_cid(hd.dcid, this);
  cids_.push_back(hd.dcid);
  return {};
}

const std::vector<std::string>& Conn::server_alpns() const { return server_alpns_; }

// Returning false rejects the key and leaves peer_key_ unset, and on_handshake_completed() fails
// without it. A client compares with the node it meant to reach and notes a mismatch, so that
// finish() can tell the caller why. A server accepts whatever key a direct client presents.
bool Conn::on_peer_key(const NodeId& key) {
  if (!server_ && expected_id_ && key != *expected_id_) {
    id_mismatch_ = true;
    return false;
  }
  // Answers to a relayed client go to the node the relay named; another key there would
  // send them to someone else.
  if (server_ && origin_.is_relay() && key != origin_.relay_peer) return false;
  peer_key_ = key;
  return true;
}

// ---------------------------------------------------------------------------------------
// Input.

void Conn::on_packet(const uint8_t* data, std::size_t len) {
  // Example: with close_resends_ at 3, the close is repeated after 8 more packets and the count
  // rises to 4, so the next repeat takes 16. The shift stops growing at 10, that is at 1024
  // packets.
  if (state_ == State::kClosing) {
    // Answer a peer that keeps sending with our close again, less and less often.
    if (++packets_since_close_ >= (std::size_t{1} << std::min<std::size_t>(close_resends_, 10))) {
      packets_since_close_ = 0;
      ++close_resends_;
      transmit(close_pkt_.data(), close_pkt_.size(), close_pkt_.size());
    }
    return;
  }
  // In kDraining and kGone packets are ignored: the peer has closed or the connection is over, and
  // nothing may be sent in reply.
  if (state_ != State::kHandshake && state_ != State::kOpen) return;
  ngtcp2_pkt_info pi{};
  // Always the virtual path: which real route brought the packet is the path manager's
  // business, never a migration for QUIC.
  int rv = ngtcp2_conn_read_pkt(conn_, &path_, &pi, data, len, now_ns());
  if (rv != 0) {
    on_error(rv);
    return;
  }
  // Done here and not in the handshake callback, because on_established() may write a close packet
  // and start handlers, which must not happen while ngtcp2 is still inside read_pkt.
  if (just_established_) {
    just_established_ = false;
    on_established();
  }
  ep_.touch(this);
}

// on_packet() only reads. Acknowledgements, handshake replies and freed stream data leave with
// this write, so several packets can be taken in before one answer goes out.
void Conn::after_input() { write(); }

void Conn::drain_dirty() {
  // Serving a reader may mark streams dirty again, so each round works on its own batch and the
  // loop ends when no new ids turn up. Streams are looked up by id because an earlier step may
  // have erased them, and the flag is cleared before serving so that a new mark is not lost.
  while (!dirty_.empty()) {
    auto dirty = std::move(dirty_);
    dirty_.clear();
    for (int64_t id : dirty) {
      if (Stream* s = find_stream(id)) {
        s->dirty = false;
        serve_reader(*s);
        maybe_erase_stream(id);
      }
    }
  }
}

int Conn::on_handshake_completed() {
  if (!peer_key_) return NGTCP2_ERR_CALLBACK_FAILURE;
  just_established_ = true;
  return 0;
}

// The order matters: the state turns kOpen and remote_id is filled before paths().attach(), since
// transmit() looks up its route by remote_id. The server's checks come after that, so a refusal
// still goes out as a proper close packet.
void Conn::on_established() {
  if (state_ != State::kHandshake) return;
  lib_log(LogLevel::kDebug, kLogOrigin, "соединение установлено",
          {{"conn", std::to_string(serial_)}, {"server", server_ ? "да" : "нет"},
           {"peer", peer_key_->short_hex()}});
  state_ = State::kOpen;
  status_->remote_id = *peer_key_;
  status_->alpn = tls_selected_alpn(tls_);
  update_status();
  // A relayed connection teaches only the relay's URL, as its addresses are virtual. A direct one
  // teaches the real address, and the relay as well if a hint came with it.
  if (origin_.is_relay()) {
    ep_.book().set_relay(*peer_key_, origin_.relay_url);
  } else {
    ep_.book().add(*peer_key_, origin_.addr);
    if (relay_hint) ep_.book().set_relay(*peer_key_, *relay_hint);
  }
  ep_.paths().attach(*this);
  // A server connection reaches the router only after the limit per node and the endpoint's
  // admission have both passed; each refusal returns at once, because send_close() has already
  // finished the connection. A client reports success to its connect attempt, with nullopt for no
  // error.
  if (server_) {
    auto refuse = [this](std::string_view why) {
      ngtcp2_connection_close_error cc;
      ngtcp2_connection_close_error_set_transport_error(
          &cc, kConnectionRefused, reinterpret_cast<const uint8_t*>(why.data()), why.size());
      send_close(cc, TransportError{kConnectionRefused, std::string(why)});
    };
    if (ep_.conns_of(*peer_key_) > ep_.config().limits.max_connections_per_remote) {
      refuse("слишком много соединений");
      return;
    }
    if (!ep_.admit(*this)) {
      refuse("слишком много соединений незнакомых узлов");
      return;
    }
    ep_.router()->dispatch(Access::connection(ep_.make_handle(*this)));
  } else {
    ep_.on_attempt_done(*this, std::nullopt);
  }
}

// ---------------------------------------------------------------------------------------
// Output.

void Conn::schedule_write() {
  // Calls made before the posted write runs collapse into one.
  if (write_posted_ || (state_ != State::kHandshake && state_ != State::kOpen)) return;
  write_posted_ = true;
  // The handler holds the serial and not this: the connection may be gone by the time it runs, and
  // find() then returns null. The flag is cleared before write(), which may need to post the next
  // round itself.
  asio::post(ep_.ioc(), [ep = &ep_, serial = serial_] {
    if (Conn* c = ep->find(serial)) {
      c->write_posted_ = false;
      c->write();
    }
  });
}

// The address is ignored because it belongs to the virtual path; transmit() chooses the real
// route.
void Conn::flush(const ngtcp2_addr&, const uint8_t* data, std::size_t len, std::size_t seg) {
  transmit(data, len, seg);
}

// data may hold several packets, each seg bytes long except perhaps a shorter last one. Until the
// path manager has a route for the peer, they go back along the route of the first packet.
void Conn::transmit(const uint8_t* data, std::size_t len, std::size_t seg) {
  const Route* r = attached ? ep_.paths().route(status_->remote_id) : nullptr;
  ep_.send_route(r ? *r : origin_, data, len, seg);
}

std::size_t Conn::max_payload() const {
  const Route* r = attached ? ep_.paths().route(status_->remote_id) : nullptr;
  // With no chosen route nothing larger has been proven to get through, so the base size applies.
  if (!r) return kBaseUdpPayload;
  return std::clamp(r->max_payload, kBaseUdpPayload, kMaxUdpPayload);
}

bool Conn::relay_backlogged() {
  const Route* r = attached ? ep_.paths().route(status_->remote_id) : nullptr;
  const Route& route = r ? *r : origin_;
  if (!route.is_relay()) return false;
  RelayClient* relay = ep_.relay_for(route.relay_url, false);
  // A relay with no client counts as not backlogged; write() then goes on and leaves the packets
  // to send_route().
  return relay && relay->backlogged(serial_);
}

// Gathers packets in the endpoint's send buffer as trains, so that one system call carries many of
// them. Datagrams go before stream data. The loop ends when ngtcp2 has nothing it may send now,
// the relay is backlogged or the packet limit is reached; the timer then covers what has to wait.
void Conn::write() {
  if (state_ != State::kHandshake && state_ != State::kOpen) return;
  drain_dirty();
  // Checked again in case serving the readers has closed the connection.
  if (state_ != State::kHandshake && state_ != State::kOpen) return;
  ngtcp2_tstamp ts = now_ns();
  std::size_t max_udp = max_payload();
  std::size_t bufsize = ep_.send_buffer_size();
  uint8_t* buf = ep_.send_buffer();
  std::size_t quantum = ngtcp2_conn_get_send_quantum(conn_);
  // The quantum is how much congestion control lets out in one burst: 12000 bytes at 1200 a packet
  // make 10 packets. The clamp allows at least one even when the quantum is smaller than a packet.
  std::size_t max_packets =
      std::clamp<std::size_t>(quantum / std::max<std::size_t>(max_udp, 1), 1, kMaxPacketsPerWrite);

  // At 1250 bytes a packet the byte limit gives 65000 / 1250 = 52 packets, below kMaxTrain; at
  // 1000 it would give 65, so kMaxTrain holds it to 64.
  std::size_t train_max = std::max<std::size_t>(1, std::min(kMaxTrain, kMaxTrainBytes / max_udp));

  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  sockaddr_storage train_to{};
  socklen_t train_to_len = 0;
  std::size_t used = 0, seg = 0, train = 0, total = 0;
  bool more = false;

  auto send_train = [&] {
    if (used > 0) {
      ngtcp2_addr to{reinterpret_cast<sockaddr*>(&train_to), train_to_len};
      flush(to, buf, used, seg);
    }
    used = 0;
    train = 0;
  };

  for (;;) {
    // Through a relay, packets wait here rather than be dropped in its full queue; the
    // relay client schedules a write once it drained.
    if (train == 0 && relay_backlogged()) break;
    ngtcp2_ssize nwrite = dgram_out_.empty() ? write_stream_packet(&ps.path, buf + used, max_udp, ts)
                                             : write_datagram_packet(&ps.path, buf + used, max_udp, ts);
    if (nwrite == kWriteAgain) continue;
    if (nwrite < 0) return;  // on_error ran
    if (nwrite == 0) break;

    std::size_t n = static_cast<std::size_t>(nwrite);
    bool other_dest = train > 0 && !same_addr(ps.path.remote, train_to, train_to_len);
    // A segmented send cuts the buffer every seg bytes, so only the last packet may be shorter and
    // none may be longer. A longer packet therefore cannot join the train, nor can one for another
    // address.
    if (train > 0 && (n > seg || other_dest)) {
      // This packet does not fit the train: send the train, start anew with it.
      std::vector<uint8_t> pkt(buf + used, buf + used + n);
      send_train();
      std::memcpy(buf, pkt.data(), n);
    }
    if (train == 0) {
      seg = n;
      std::memcpy(&train_to, ps.path.remote.addr, ps.path.remote.addrlen);
      train_to_len = static_cast<socklen_t>(ps.path.remote.addrlen);
    }
    used += n;
    ++train;
    ++total;
    // A packet shorter than seg must be the train's last. The size check makes sure that the next
    // packet, at up to max_udp bytes, still fits behind the ones already gathered.
    if (n < seg || train >= train_max || used + max_udp > std::min(bufsize, kMaxTrainBytes)) send_train();
    if (total >= max_packets) {
      more = true;
      break;
    }
  }
  send_train();
  // Tells ngtcp2 that the burst is over, from which it computes when pacing allows the next one.
  // It has to come before arm_timer(), whose expiry includes that time.
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  update_status();
  arm_timer();
  if (more) schedule_write();
}

ngtcp2_ssize Conn::write_datagram_packet(ngtcp2_path* path, uint8_t* dest, std::size_t max_udp, ngtcp2_tstamp ts) {
  ngtcp2_pkt_info pi{};
  int accepted = 0;
  ngtcp2_vec dv{dgram_out_.front().data(), dgram_out_.front().size()};
  // The MORE flag leaves the packet open, so further datagrams or stream data can fill it. The
  // datagram leaves the queue only once accepted; if congestion control or lack of room keeps it
  // out, it stays first for a later packet.
  ngtcp2_ssize nwrite = ngtcp2_conn_writev_datagram(conn_, path, &pi, dest, max_udp, &accepted,
                                                    NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &dv, 1, ts);
  if (accepted) dgram_out_.pop_front();
  if (nwrite == NGTCP2_ERR_WRITE_MORE) return kWriteAgain;
  if (nwrite == NGTCP2_ERR_INVALID_ARGUMENT || nwrite == NGTCP2_ERR_INVALID_STATE) {
    dgram_out_.pop_front();  // larger than the peer takes now; datagrams may be lost
    return kWriteAgain;
  }
  if (nwrite < 0) on_error(static_cast<int>(nwrite));
  return nwrite;
}

// Runs even with no stream to send: id -1 then lets ngtcp2 emit acknowledgements, handshake data
// and other control frames, or finish a packet that a datagram left open. A result of 0 means that
// nothing can be sent now.
ngtcp2_ssize Conn::write_stream_packet(ngtcp2_path* path, uint8_t* dest, std::size_t max_udp, ngtcp2_tstamp ts) {
  Stream* s = next_send_stream();
  ngtcp2_vec vec[4];
  std::size_t nvec = 0;
  int64_t sid = -1;
  uint32_t flags = 0;
  bool fin = false;
  if (s) {
    flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    sid = s->id;
    nvec = unsent_data(*s, vec, fin);
    if (fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
  }
  ngtcp2_pkt_info pi{};
  // Stays -1 if the packet took no stream frame, which differs from 0, a frame with no data such
  // as a bare FIN.
  ngtcp2_ssize ndatalen = -1;
  ngtcp2_ssize nwrite =
      ngtcp2_conn_writev_stream(conn_, path, &pi, dest, max_udp, &ndatalen, flags, sid, vec, nvec, ts);
  if (nwrite < 0) {
    switch (nwrite) {
      case NGTCP2_ERR_WRITE_MORE:
        // The data is in the packet, but the packet is still open. s cannot be null here, since
        // the MORE flag is set only with a stream.
        s->sent += static_cast<uint64_t>(ndatalen);
        turn_bytes_ += static_cast<std::size_t>(ndatalen);
        // ngtcp2 may take less than it was offered and then leaves the FIN out, so the FIN counts
        // as sent only when every byte up to the end went along.
        if (fin && s->sent == s->end) s->fin_sent = true;
        if (!has_pending(*s)) end_turn(*s);
        return kWriteAgain;
      case NGTCP2_ERR_STREAM_DATA_BLOCKED:
        // The stream must leave the queue here: write() calls again at once, and a blocked stream
        // still in front would be tried over and over.
        s->blocked = true;
        end_turn(*s);
        return kWriteAgain;
      case NGTCP2_ERR_STREAM_SHUT_WR:
      case NGTCP2_ERR_STREAM_NOT_FOUND:
        // The peer stopped the stream (QUIC tells its code only once the stream is
        // closed both ways): the writer and stopped() learn it now.
        s->send_done = true;
        end_turn(*s);
        wake_writer(*s);
        while (auto w = pop_waiter(s->stopped_waiters)) w->complete(s->stop_code);
        return kWriteAgain;
      default:
        on_error(static_cast<int>(nwrite));
        return nwrite;
    }
  }
  if (s && ndatalen >= 0) {
    s->sent += static_cast<uint64_t>(ndatalen);
    if (fin && s->sent == s->end) s->fin_sent = true;
    turn_bytes_ += static_cast<std::size_t>(ndatalen);
    // Streams take turns in runs of kStreamTurn bytes: finer turns split every
    // stream's data into slivers the reader then takes one by one.
    if (!has_pending(*s) || turn_bytes_ >= kStreamTurn) {
      end_turn(*s);
      if (has_pending(*s)) queue_send(*s);
    }
  }
  return nwrite;
}

// The stream stays at the front of the queue while its turn lasts, so successive packets continue
// with it. Entries whose stream is gone or has nothing to send are dropped on the way, and the
// turn's byte count starts afresh for the next one.
Stream* Conn::next_send_stream() {
  while (!send_queue_.empty()) {
    Stream* s = find_stream(send_queue_.front());
    if (s && has_pending(*s)) return s;
    if (s) s->queued = false;
    send_queue_.pop_front();
    turn_bytes_ = 0;
  }
  return nullptr;
}

// Call only for the stream at the front of the queue: the front entry is removed without a look at
// whose it is.
void Conn::end_turn(Stream& s) {
  s.queued = false;
  send_queue_.pop_front();
  turn_bytes_ = 0;
}

void Conn::arm_timer() {
  ngtcp2_tstamp exp = ngtcp2_conn_get_expiry(conn_);
  // Moving a timer costs a system call; one set too early only wakes us once for nothing
  // (handle_expiry then does nothing), so it is moved only when it must fire sooner.
  if (exp >= armed_) return;
  armed_ = exp;
  timer_.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(exp)));
  timer_.async_wait([ep = &ep_, serial = serial_](asio::error_code ec) {
    // Moving the timer cancels the previous wait, whose handler then arrives with an error and
    // must do nothing.
    if (ec) return;
    if (Conn* c = ep->find(serial)) c->on_timer();
  });
}

void Conn::on_timer() {
  // No wait is pending now. Without this reset arm_timer() would compare with a time already past
  // and never arm again.
  armed_ = UINT64_MAX;
  if (state_ == State::kClosing || state_ == State::kDraining) {
    state_ = State::kGone;
    ep_.remove_conn_later(serial_);
    return;
  }
  if (state_ != State::kHandshake && state_ != State::kOpen) return;
  if (int rv = ngtcp2_conn_handle_expiry(conn_, now_ns()); rv != 0) {
    on_error(rv);
    return;
  }
  // Expiry handling only updates the QUIC state; retransmissions, probes and paced packets leave
  // through this write, which also arms the timer again.
  write();
}

void Conn::update_status() {

  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(conn_, &st);
  // ngtcp2 counts in nanoseconds, the status in microseconds: 25000000 becomes 25000.
  status_->rtt_us.store(st.smoothed_rtt / 1000, std::memory_order_relaxed);
  const ngtcp2_transport_params* rp = ngtcp2_conn_get_remote_transport_params(conn_);
  // Zero means that no datagram can be sent: the peer's parameters are not known yet, or it does
  // not take datagrams.
  std::size_t dg = 0;
  if (rp && rp->max_datagram_frame_size > 3) {
    // Short header (1 + cid + 4), AEAD tag (16), frame type and length (3).
    std::size_t udp = max_payload();
    // The overhead assumes the longest connection id: 1 + 20 + 4 + 16 + 3 = 44 bytes. A payload of
    // 1200 leaves 1156 for the datagram, unless the peer's own frame limit less 3 is smaller.
    std::size_t room = udp > 1 + NGTCP2_MAX_CIDLEN + 4 + 16 + 3 ? udp - (1 + NGTCP2_MAX_CIDLEN + 4 + 16 + 3) : 0;
    dg = std::min<std::size_t>(room, rp->max_datagram_frame_size - 3);
  }
  status_->max_datagram.store(dg, std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------------------
// Errors and closing.

Error Conn::closed_error() const {
  if (reason_) return Error(ErrorKind::kClosed, close_reason_text(*reason_));
  return Error(ErrorKind::kClosed, "соединение закрыто");
}

// Turns an ngtcp2 error into a close state and a reason. If the peer has closed or the connection
// has timed out, no packet is sent; errors found on our side go through send_close(), which tells
// the peer.
void Conn::on_error(int liberr) {
  if (lib_log_enabled(LogLevel::kDebug, kLogOrigin)) {
    lib_log(LogLevel::kDebug, kLogOrigin, "ошибка соединения",
            {{"conn", std::to_string(serial_)}, {"server", server_ ? "да" : "нет"},
             {"error", ngtcp2_strerror(liberr)},
             {"alert", std::to_string(conn_ ? ngtcp2_conn_get_tls_alert(conn_) : 0)}});
  }
  switch (liberr) {
    case NGTCP2_ERR_DRAINING: {
      ngtcp2_connection_close_error cc;
      ngtcp2_conn_get_connection_close_error(conn_, &cc);
      std::string why(reinterpret_cast<const char*>(cc.reason), cc.reason ? cc.reasonlen : 0);
      CloseReason r;
      if (cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
        r = ApplicationClosed{cc.error_code, std::move(why)};
      } else if (cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE) {
        r = TimedOut{};
      } else {
        r = TransportError{cc.error_code, std::move(why)};
      }
      state_ = State::kDraining;
      finish(std::move(r));
      // QUIC asks for this state to last at least three probe timeouts, so that late packets still
      // find the connection: with a probe timeout of 100 ms it is removed after 300. Setting the
      // expiry also cancels the wait from arm_timer().
      timer_.expires_after(std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(conn_)));
      timer_.async_wait([ep = &ep_, serial = serial_](asio::error_code ec) {
        if (!ec) ep->remove_conn_later(serial);
      });
      return;
    }
    case NGTCP2_ERR_IDLE_CLOSE:
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      state_ = State::kGone;
      finish(TimedOut{});
      ep_.remove_conn_later(serial_);
      return;
    case NGTCP2_ERR_DROP_CONN:
    case NGTCP2_ERR_RETRY:
      state_ = State::kGone;
      finish(TransportError{0, {}});
      ep_.remove_conn_later(serial_);
      return;
    case NGTCP2_ERR_CRYPTO: {
      // The alert that TLS raised is carried to the peer inside the transport error code; finish()
      // reads the same kind of code back when it picks the message for a failed connect.
      uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
      ngtcp2_connection_close_error cc;
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, alert, nullptr, 0);
      send_close(cc, TransportError{cc.error_code, {}});
      return;
    }
    default: {
      ngtcp2_connection_close_error cc;
      ngtcp2_connection_close_error_set_transport_error_liberr(&cc, liberr, nullptr, 0);
      send_close(cc, TransportError{cc.error_code, {}});
      return;
    }
  }
}

// Callers in any state may use this: only a live connection writes a packet, and finish() ignores
// a second reason. The peer gets cc, while local waiters get local_reason.
void Conn::send_close(const ngtcp2_connection_close_error& cc, CloseReason local_reason) {
  if (state_ == State::kHandshake || state_ == State::kOpen) {
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    // The packet is kept after sending, because on_packet() repeats these same bytes while the
    // state is kClosing.
    close_pkt_.resize(NGTCP2_MAX_UDP_PAYLOAD_SIZE);
    ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, close_pkt_.data(),
                                                        close_pkt_.size(), &cc, now_ns());
    if (n > 0) {
      close_pkt_.resize(static_cast<std::size_t>(n));
      transmit(close_pkt_.data(), close_pkt_.size(), close_pkt_.size());
      state_ = State::kClosing;
      timer_.expires_after(std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(conn_)));
      timer_.async_wait([ep = &ep_, serial = serial_](asio::error_code ec) {
        if (!ec) ep->remove_conn_later(serial);
      });
    } else {
      // With no close packet there is nothing to repeat to the peer, so the closing period is
      // skipped.
      state_ = State::kGone;
      ep_.remove_conn_later(serial_);
    }
  }
  finish(std::move(local_reason));
}

void Conn::close_app(uint64_t code, std::string_view reason) {
  if (state_ != State::kHandshake && state_ != State::kOpen) return;
  // The limit is in bytes, so that the reason does not outgrow the close packet.
  reason = reason.substr(0, kCloseReasonMax);
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_set_application_error(
      &cc, code, reinterpret_cast<const uint8_t*>(reason.data()), reason.size());
  send_close(cc, LocallyClosed{});
}

// Ends the connection without a packet, so the peer is not told. finish() still runs on this
// object after remove_conn_later(), which therefore must not delete it at once.
void Conn::drop(CloseReason reason) {
  if (state_ != State::kGone) {
    state_ = State::kGone;
    ep_.remove_conn_later(serial_);
  }
  finish(std::move(reason));
}

void Conn::fail_attempt(Error why) {
  // Set before drop(), because finish() runs inside it and prefers this error to the placeholder
  // reason.
  attempt_error_ = std::move(why);
  drop(TransportError{0, {}});
}

bool Conn::has_reset_token(const uint8_t* token) const {
  if (!conn_) return false;
  // The ids we send to stay within our active_connection_id_limit (4), plus a few retiring.
  ngtcp2_cid_token ids[16];
  // More ids than the array holds counts as no match.
  if (ngtcp2_conn_get_num_active_dcid(conn_) > std::size(ids)) return false;
  const std::size_t n = ngtcp2_conn_get_active_dcid(conn_, ids);
  bool hit = false;
  for (std::size_t i = 0; i < n; ++i) {
    // Compared in constant time: the token is the reset's only proof.
    if (ids[i].token_present && crypto_verify_16(ids[i].token, token) == 0) hit = true;
  }
  return hit;
}

int Conn::on_stateless_reset() {
  // read_pkt then returns DRAINING; remember why.
  reset_seen_ = true;
  return 0;
}

void Conn::finish(CloseReason reason) {
  // The first reason wins, and each waiter is completed once. Errors that follow from the close
  // itself end here.
  if (reason_) return;
  if (reset_seen_) reason = Reset{};
  if (lib_log_enabled(LogLevel::kDebug, kLogOrigin)) {
    lib_log(LogLevel::kDebug, kLogOrigin, "соединение закончено",
            {{"conn", std::to_string(serial_)}, {"server", server_ ? "да" : "нет"},
             {"reason", close_reason_text(reason)}});
  }
  // Set before any waiter completes: an operation begun from a completion then sees the closed
  // connection and fails at once, where it would otherwise join a queue that no one serves again.
  reason_ = reason;
  {
    std::lock_guard lock(status_->mu);
    status_->reason = reason;
  }
  // Stored after the reason, so a thread that sees closed as true also finds the reason in place.
  status_->closed.store(true);
  ep_.conn_finished(*this);
  Error e = closed_error();
  for (auto& [id, s] : streams_) {
    if (s.write_waiter) {
      auto w = std::move(s.write_waiter);
      w->complete(std::unexpected(e));
    }
    while (auto w = pop_waiter(s.stopped_waiters)) w->complete(std::unexpected(e));
    // Readers are not simply failed: serve_reader() decides what each stream's reader gets now
    // that reason_ is set.
    serve_reader(s);
  }
  for (int b = 0; b < 2; ++b) {
    while (auto w = pop_waiter(accept_waiters_[b])) w->complete(std::unexpected(e));
    while (auto w = pop_waiter(open_waiters_[b])) w->complete(std::unexpected(e));
  }
  while (auto w = pop_waiter(dgram_waiters_)) w->complete(std::unexpected(e));
  while (auto w = pop_waiter(closed_waiters_)) w->complete(reason);
  if (job) {
    Error why = e;
    // From the most specific cause to the least. A TLS alert arrives as 0x100 plus its number, so
    // 0x178 has to be tested before the range 0x100 to 0x1ff that contains it. If nothing matches,
    // the caller gets the general closed error.
    if (attempt_error_) {
      why = *attempt_error_;
    } else if (id_mismatch_) {
      why = Error(ErrorKind::kCrypto, "узел предъявил другой ключ");
    } else if (auto* t = std::get_if<TransportError>(&reason); t && t->code == 0x178) {
      why = Error::make(ErrorKind::kUnsupported, "узел не поддерживает протокол «{}»", alpn_);
    } else if (t && t->code >= 0x100 && t->code <= 0x1ff) {
      why = Error(ErrorKind::kCrypto, close_reason_text(reason));
    } else if (std::holds_alternative<TimedOut>(reason)) {
      why = Error(ErrorKind::kTimeout, "узел не отвечает");
    }
    ep_.on_attempt_done(*this, std::move(why));
  }
}

// ---------------------------------------------------------------------------------------
// Datagrams and connection ids, from the QUIC state.

int Conn::on_recv_datagram(const uint8_t* data, std::size_t len) {
  // ngtcp2 lends the bytes only for the length of the callback, so they are copied. A waiting
  // reader gets them directly; the queue fills only when no one waits, so waiters and queued
  // datagrams do not exist together.
  std::vector<uint8_t> d(data, data + len);
  if (auto w = pop_waiter(dgram_waiters_)) {
    w->complete(std::move(d));
    return 0;
  }
  // When the queue is full the oldest datagram gives way to the newest.
  if (dgram_in_.size() >= ep_.config().limits.datagram_queue) dgram_in_.pop_front();
  dgram_in_.push_back(std::move(d));
  return 0;
}

int Conn::on_new_cid(ngtcp2_cid* cid, uint8_t* token, std::size_t cidlen) {
  cid->datalen = cidlen;
  randombytes_buf(cid->data, cidlen);
  if (ngtcp2_crypto_generate_stateless_reset_token(token, ep_.reset_secret().data(),
                                                   ep_.reset_secret().size(), cid) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  // Registered before the peer can use it: the new id goes out in a later packet, and packets that
  // carry it must then lead to this connection.
  ep_.add_cid(*cid, this);
  cids_.push_back(*cid);
  return 0;
}

int Conn::on_remove_cid(const ngtcp2_cid* cid) {
  ep_.remove_cid(*cid);
  // Also taken off the own list, so that the destructor does not unregister an id this connection
  // no longer holds.
  std::erase_if(cids_, [&](const ngtcp2_cid& c) { return ngtcp2_cid_eq(&c, cid); });
  return 0;
}

// ---------------------------------------------------------------------------------------
// Datagrams and the close, for the handles.

Status Conn::send_datagram(std::vector<uint8_t> data) {
  if (reason_) return fail(closed_error());
  if (dgram_out_.size() >= kDgramOutQueue) dgram_out_.pop_front();
  dgram_out_.push_back(std::move(data));
  schedule_write();
  return {};
}

void Conn::read_datagram(IoOpPtr<std::vector<uint8_t>> op) {
  // The queue is looked at before the close reason, so datagrams that arrived before the close can
  // still be read after it.
  if (!dgram_in_.empty()) {
    auto d = std::move(dgram_in_.front());
    dgram_in_.pop_front();
    op->complete(std::move(d));
    return;
  }
  if (reason_) {
    op->complete(std::unexpected(closed_error()));
    return;
  }
  dgram_waiters_.push_back(std::move(op));
}

void Conn::wait_closed(IoOpPtr<CloseReason> op) {
  // A connection already closed answers at once; otherwise finish() completes the operation with
  // the reason that it records.
  if (reason_) {
    op->complete(*reason_);
    return;
  }
  closed_waiters_.push_back(std::move(op));
}

}  // namespace korvel::p2p::internal
