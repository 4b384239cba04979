// Internals of the endpoint shared by its source files.
//
// Everything below the handles lives on the endpoint's I/O thread: the sockets, the QUIC
// connections (Conn), their streams and the waiting operations. Handles reach it only by
// posting work through EndpointCore::post. A waiting operation is an IoOp, completed once
// on the I/O thread and delivered to the waiter's own executor.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/execution.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/ssl/context.hpp>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "platform/p2p/endpoint.h"

namespace korvel {
class TaskSet;
class Notify;
}  // namespace korvel

namespace korvel::p2p {
class DiscoveryClient;
class NetworkMonitor;
class PortMapper;
struct AddressRecord;
}  // namespace korvel::p2p

namespace korvel::p2p::internal {

inline constexpr std::size_t kCidLen = 16;

// Monotonic nanoseconds, the time base of the QUIC state.
ngtcp2_tstamp now_ns();

Error closed_endpoint_error();  // «конечная точка закрыта»
Error cancelled_op_error();     // «операция отменена»

// ---------------------------------------------------------------------------------------
// Waiting operations.

template <typename X>
class IoOp {
 public:
  using Deliver = std::move_only_function<void(asio::error_code, Result<X>)>;
  explicit IoOp(Deliver d) : deliver_(std::move(d)) {}
  IoOp(const IoOp&) = delete;
  IoOp& operator=(const IoOp&) = delete;
  // An operation dropped without an answer (its owner went away) fails, so that no
  // waiter is left hanging.
  ~IoOp() {
    if (!done_) deliver_({}, std::unexpected(closed_endpoint_error()));
  }

  bool done() const { return done_; }
  void complete(Result<X> r) {
    if (done_) return;
    done_ = true;
    on_cancel = nullptr;
    auto d = std::move(deliver_);
    d({}, std::move(r));
  }
  // Runs the owner's clean-up, then completes with operation_aborted.
  void cancel() {
    if (done_) return;
    if (on_cancel) {
      auto f = std::move(on_cancel);
      on_cancel = nullptr;
      f();
    }
    if (done_) return;
    done_ = true;
    auto d = std::move(deliver_);
    d(asio::error::operation_aborted, std::unexpected(cancelled_op_error()));
  }

  // Set by the owner; run on the I/O thread when the waiter is cancelled.
  std::move_only_function<void()> on_cancel;

 private:
  bool done_ = false;
  Deliver deliver_;
};

template <typename X>
using IoOpPtr = std::shared_ptr<IoOp<X>>;

// Completes ops of a queue that are still waiting, skipping cancelled ones.
template <typename X>
IoOpPtr<X> pop_waiter(std::deque<IoOpPtr<X>>& q) {
  while (!q.empty()) {
    auto op = std::move(q.front());
    q.pop_front();
    if (!op->done()) return op;
  }
  return nullptr;
}

// Something that runs functions on the I/O thread.
class IoPoster {
 public:
  virtual ~IoPoster() = default;
  // False (and `fn` dropped) once the endpoint has stopped.
  virtual bool post(std::move_only_function<void()> fn) = 0;
};

// Runs start(op) on the I/O thread and waits for op to complete; resumes on the caller's
// executor. Cancelling the caller cancels op on the I/O thread.
//
// Not a coroutine itself, and `start` is type-erased before any coroutine frame holds it:
// g++ 12 relocates lambda objects held in coroutine frames bitwise, which breaks captured
// strings.
template <typename X>
asio::awaitable<Result<X>> io_call(std::shared_ptr<IoPoster> io,
                                   std::move_only_function<void(IoOpPtr<X>)> start) {
  auto init = [](auto handler, std::shared_ptr<IoPoster> io,
                 std::shared_ptr<std::move_only_function<void(IoOpPtr<X>)>> start) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    // The tracked work travels inside the posted completion and ends on the caller's
    // thread: held here, on the I/O thread, it could outlive a caller context that the
    // completion itself let finish (block_on's) and touch freed memory.
    auto ex = asio::get_associated_executor(handler);
    auto target = asio::prefer(ex, asio::execution::outstanding_work.untracked);
    auto work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
    auto op = std::make_shared<IoOp<X>>(
        [h = std::move(handler), target = std::move(target), work = std::move(work)](
            asio::error_code ec, Result<X> r) mutable {
          asio::post(target, [h = std::move(h), work = std::move(work), ec, r = std::move(r)]() mutable {
            asio::get_associated_cancellation_slot(h).clear();
            std::move(h)(ec, std::move(r));
          });
        });
    if (slot.is_connected()) {
      std::weak_ptr<IoOp<X>> weak = op;
      slot.assign([weak, io](asio::cancellation_type) {
        io->post([weak] {
          if (auto o = weak.lock()) o->cancel();
        });
      });
    }
    if (!io->post([op, start]() mutable { (*start)(op); })) {
      op->complete(std::unexpected(closed_endpoint_error()));
    }
  };
  return asio::async_initiate<const asio::use_awaitable_t<>, void(asio::error_code, Result<X>)>(
      init, asio::use_awaitable, std::move(io),
      std::make_shared<std::move_only_function<void(IoOpPtr<X>)>>(std::move(start)));
}

// ---------------------------------------------------------------------------------------
// TLS.

// What the TLS layer asks of a connection.
class TlsPeer {
 public:
  virtual ~TlsPeer() = default;
  // The key the peer presented (its possession is proven by the handshake itself). False
  // refuses the handshake.
  virtual bool on_peer_key(const NodeId& key) = 0;
  // Server: the registered ALPNs, in preference order.
  virtual const std::vector<std::string>& server_alpns() const = 0;
  virtual ngtcp2_crypto_conn_ref* conn_ref() = 0;
};

// The certificate and key of this node, shared by all sessions of an endpoint.
class TlsIdentity {
 public:
  static Result<std::unique_ptr<TlsIdentity>> create(const SecretKey& key,
                                                     const std::optional<NodeId>& impersonate);
  ~TlsIdentity();
  gnutls_certificate_credentials_t credentials() const { return cred_; }

 private:
  TlsIdentity() = default;
  gnutls_certificate_credentials_t cred_ = nullptr;
};

Result<gnutls_session_t> tls_client_session(const TlsIdentity& id, const std::string& alpn,
                                            TlsPeer* peer);
Result<gnutls_session_t> tls_server_session(const TlsIdentity& id, TlsPeer* peer);
// The negotiated ALPN (empty when none).
std::string tls_selected_alpn(gnutls_session_t s);

// ---------------------------------------------------------------------------------------
// UDP.

class EndpointCore;

class UdpSocket {
 public:
  UdpSocket(EndpointCore& ep, asio::io_context& ioc);
  ~UdpSocket();
  Status open(const SocketAddr& bind);
  const SocketAddr& local() const { return local_; }
  const sockaddr* local_sa() const { return reinterpret_cast<const sockaddr*>(&local_sa_); }
  socklen_t local_sa_len() const { return local_sa_len_; }
  bool is_v6() const { return local_.address().is_v6(); }
  void start_receive();
  // Sends `len` bytes holding packets of `seg` bytes each (the last may be shorter) to
  // `to` in as few system calls as the kernel allows.
  void send(const sockaddr* to, socklen_t to_len, const uint8_t* data, std::size_t len,
            std::size_t seg);
  // One packet with a small hop limit (IPv4 TTL or IPv6 hop limit).
  void send_hops(const SocketAddr& to, const uint8_t* data, std::size_t len, int hops);
  void close();

 private:
  void wait_readable();
  void on_readable();
  void send_one(const sockaddr* to, socklen_t to_len, const uint8_t* data, std::size_t len);

  EndpointCore& ep_;
  asio::ip::udp::socket sock_;
  SocketAddr local_;
  sockaddr_storage local_sa_{};
  socklen_t local_sa_len_ = 0;
  bool gso_ = true;
  bool gro_ = false;
  // Not zero-filled: the kernel writes what it receives, so a socket that only ever gets
  // small packets keeps only a few pages of it resident.
  std::unique_ptr<uint8_t[]> rbuf_;
  bool closed_ = false;
};

// ---------------------------------------------------------------------------------------
// Routes: how a packet reaches a peer. A QUIC connection runs over one virtual path (its
// ngtcp2 path never changes); each packet it writes leaves over the peer's selected real
// route, a UDP address on one of our sockets or a relay.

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

class RelayClient;

// The thread that carries the TLS streams of an endpoint's relay clients: their
// encryption and system calls run beside the endpoint's own thread, which keeps QUIC.
class RelayIo {
 public:
  RelayIo() = default;
  ~RelayIo() { join(std::chrono::milliseconds(0)); }
  RelayIo(const RelayIo&) = delete;
  RelayIo& operator=(const RelayIo&) = delete;
  asio::io_context& ioc() { return ioc_; }
  // Starts the thread once. REQUIRES: not after join().
  void start();
  // Lets what still runs there end by itself within `limit`, then stops the context and
  // joins the thread. Idempotent.
  void join(std::chrono::milliseconds limit);

 private:
  asio::io_context ioc_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable idle_;
  bool ran_out_ = false;  // under mu_: run() returned
};
class PathManager;

// ---------------------------------------------------------------------------------------
// Connections and streams (I/O thread).

class Conn;

struct Unit {};

// Buffers travel between the I/O thread and a stream's task and come back for reuse, so
// that memory is not allocated on one thread and freed on the other for every chunk.
using Buffers = std::vector<std::vector<uint8_t>>;

// Everything received and not yet handed over, given to a reader in one go.
struct ReadChunk {
  Buffers data;  // in order; none at the end
  bool fin = false;
};

struct Stream {
  int64_t id = 0;
  bool local = false;
  bool can_send = false;
  bool can_recv = false;

  // Sending: chunks[0] starts at base_offset; [acked, sent, end) are offsets.
  std::deque<std::vector<uint8_t>> chunks;
  uint64_t base_offset = 0;
  uint64_t acked = 0;
  uint64_t sent = 0;
  uint64_t end = 0;
  bool fin_wanted = false;
  bool fin_sent = false;
  bool send_done = false;          // reset, stopped or closed: nothing more goes out
  std::optional<uint64_t> stop_code;  // the peer stopped the stream
  bool locally_reset = false;
  bool queued = false;             // in Conn::send_queue_
  bool blocked = false;            // flow control of the stream
  IoOpPtr<std::vector<uint8_t>> write_waiter;  // answered with a buffer to fill next
  std::deque<IoOpPtr<std::optional<uint64_t>>> stopped_waiters;

  // Receiving.
  std::deque<std::vector<uint8_t>> rchunks;
  std::size_t rbytes = 0;
  bool fin_received = false;
  bool end_read = false;           // a reader was told of the end
  std::optional<uint64_t> reset_code;
  bool recv_stopped = false;
  IoOpPtr<ReadChunk> read_waiter;

  bool dirty = false;         // in Conn::dirty_: a reader may be served
  bool quic_closed = false;   // QUIC no longer knows the stream
  bool send_handle = false;   // a SendStream exists
  bool recv_handle = false;   // a RecvStream exists
  bool unaccepted = false;    // a peer's stream in Conn::incoming_, not yet accepted
};

// The thread-safe face of a connection that handles read without the I/O thread.
struct ConnStatus {
  NodeId remote_id;
  std::string alpn;
  std::atomic<bool> closed{false};
  std::atomic<uint64_t> rtt_us{0};
  std::atomic<std::size_t> max_datagram{0};
  mutable std::mutex mu;
  std::optional<CloseReason> reason;  // under mu
  SocketAddr remote;                  // under mu
  std::vector<PathInfo> paths;        // under mu
};

// What a Connection handle points to. The last handle gone closes the connection.
struct ConnHandle {
  ConnHandle(std::shared_ptr<EndpointCore> e, uint64_t s, std::shared_ptr<ConnStatus> st)
      : ep(std::move(e)), serial(s), status(std::move(st)) {}
  ~ConnHandle();
  std::shared_ptr<EndpointCore> ep;
  uint64_t serial;
  std::shared_ptr<ConnStatus> status;
};

struct StreamHandle {
  StreamHandle(std::shared_ptr<ConnHandle> c, int64_t i, bool send) : conn(std::move(c)), id(i), is_send(send) {}
  ~StreamHandle();
  std::shared_ptr<ConnHandle> conn;
  int64_t id;
  bool is_send;
};

// A connect in progress: one or more attempts at the candidate addresses.
struct ConnectJob {
  NodeId target;
  std::string alpn;
  std::optional<std::string> relay_url;  // where the target is reachable by relay
  std::vector<Route> candidates;
  std::size_t next = 0;
  std::vector<uint64_t> attempts;  // serials of live attempts
  IoOpPtr<Connection> op;
  std::unique_ptr<asio::steady_timer> stagger;
  std::optional<Error> error;      // the most telling failure so far
  int error_rank = -1;
  bool done = false;
  // An id-only connect asks discovery once the other candidates had their turn.
  bool lookup_wanted = false;
  bool lookup_started = false;
  bool lookup_pending = false;
  // More to try: a candidate not yet started or a lookup not yet asked.
  bool has_more() const { return next < candidates.size() || (lookup_wanted && !lookup_started); }
};

class Conn : public TlsPeer {
 public:
  enum class State { kHandshake, kOpen, kClosing, kDraining, kGone };

  Conn(EndpointCore& ep, uint64_t serial, bool server, Route origin);
  ~Conn() override;

  Status init_client(const NodeId& expected, const std::string& alpn);
  // `odcid`: the connection id the client first used, when it came back with our Retry
  // token (then hd.dcid is the id the Retry gave it).
  Status init_server(const ngtcp2_pkt_hd& hd, const ngtcp2_cid* odcid = nullptr);
  // Binds the TLS session to the connection, arms keep-alive and registers `scid`.
  Status attach_tls(Result<gnutls_session_t> tls, const ngtcp2_cid& scid);

  uint64_t serial() const { return serial_; }
  ngtcp2_conn* quic() const { return conn_; }
  bool touched = false;  // in the endpoint's list of connections to serve after input
  bool is_server() const { return server_; }
  State state() const { return state_; }
  const std::shared_ptr<ConnStatus>& status() const { return status_; }
  // The route of the first packet (the dialled one, or the one the peer came in on).
  const Route& origin() const { return origin_; }
  std::shared_ptr<ConnectJob> job;  // client attempts
  std::optional<std::string> relay_hint;  // client: the target's relay URL
  bool attached = false;  // known to the path manager
  bool unknown = false;   // server: accepted under the caps for unknown nodes

  // Input from a socket or a relay; the caller calls after_input() once per batch.
  void on_packet(const uint8_t* data, std::size_t len);
  void after_input();
  // Writes what can go now and arms the timer.
  void write();
  // Posts one write() soon; repeated calls before it runs coalesce.
  void schedule_write();

  // Operations of the handles.
  void open_stream(bool bidi, IoOpPtr<int64_t> op);
  void accept_stream(bool bidi, IoOpPtr<int64_t> op);
  // Answers with an emptied buffer of an acknowledged chunk (or none) for the next write.
  void stream_write(int64_t id, std::vector<uint8_t> chunk, IoOpPtr<std::vector<uint8_t>> op);
  Status stream_finish(int64_t id);
  void stream_reset(int64_t id, uint64_t code);
  void stream_stopped(int64_t id, IoOpPtr<std::optional<uint64_t>> op);
  // Hands the reader every received chunk, whole; the reader keeps what does not fit and
  // gives back the buffers it emptied (`spent`).
  void stream_read(int64_t id, Buffers spent, IoOpPtr<ReadChunk> op);
  void stream_stop(int64_t id, uint64_t code);
  void stream_handle_gone(int64_t id, bool send);
  Status send_datagram(std::vector<uint8_t> data);
  void read_datagram(IoOpPtr<std::vector<uint8_t>> op);
  void wait_closed(IoOpPtr<CloseReason> op);
  // Application close: the peer sees ApplicationClosed{code, reason}.
  void close_app(uint64_t code, std::string_view reason);
  // Drops the connection without a packet (endpoint gone, attempt abandoned).
  void drop(CloseReason reason);
  // Ends a client attempt with `why` as its failure.
  void fail_attempt(Error why);

  // TlsPeer
  bool on_peer_key(const NodeId& key) override;
  const std::vector<std::string>& server_alpns() const override;
  ngtcp2_crypto_conn_ref* conn_ref() override { return &ref_; }
  // Sends written packets over the peer's route.
  void transmit(const uint8_t* data, std::size_t len, std::size_t seg);
  // The peer's route is a relay whose queue is backlogged (a write follows its drain).
  bool relay_backlogged();
  // The largest packet the peer's route takes now.
  std::size_t max_payload() const;

  // Callbacks of the QUIC state (public for the C trampolines).
  int on_handshake_completed();
  int on_recv_stream_data(uint32_t flags, int64_t id, const uint8_t* data, std::size_t len);
  int on_acked(int64_t id, uint64_t offset, uint64_t len);
  int on_stream_open(int64_t id);
  int on_stream_close(uint32_t flags, int64_t id, uint64_t code);
  int on_stream_reset(int64_t id, uint64_t code);
  int on_extend_max_streams(bool bidi);
  int on_extend_max_stream_data(int64_t id);
  int on_recv_datagram(const uint8_t* data, std::size_t len);
  int on_new_cid(ngtcp2_cid* cid, uint8_t* token, std::size_t cidlen);
  int on_remove_cid(const ngtcp2_cid* cid);
  int on_stateless_reset();

  // Whether `token` (NGTCP2_STATELESS_RESET_TOKENLEN bytes) is the reset token the peer
  // gave for a connection id this connection sends to.
  bool has_reset_token(const uint8_t* token) const;

  bool id_mismatch() const { return id_mismatch_; }
  const std::optional<CloseReason>& reason() const { return reason_; }

 private:
  void setup_common(ngtcp2_settings& s, ngtcp2_transport_params& p);
  Stream& add_stream(int64_t id, bool local);
  Stream* find_stream(int64_t id);
  void maybe_erase_stream(int64_t id);
  void queue_send(Stream& s);
  void wake_writer(Stream& s);
  void serve_reader(Stream& s);
  void fail_stream_ops(Stream& s, const Error& e);
  void mark_dirty(Stream& s);
  void on_error(int liberr);
  void send_close(const ngtcp2_connection_close_error& ccerr, CloseReason local_reason);
  void finish(CloseReason reason);
  void arm_timer();
  void on_timer();
  void update_status();
  void flush(const ngtcp2_addr& to, const uint8_t* data, std::size_t len, std::size_t seg);
  void on_established();
  void drain_dirty();
  Error closed_error() const;
  std::vector<uint8_t> take_send_buffer();
  std::vector<uint8_t> take_recv_buffer();
  void keep_buffer(Buffers& pool, std::vector<uint8_t> b, std::size_t min_capacity);

  EndpointCore& ep_;
  uint64_t serial_;
  bool server_;
  Route origin_;
  sockaddr_storage local_sa_{};  // the virtual path
  socklen_t local_len_ = 0;
  sockaddr_storage remote_sa_{};
  socklen_t remote_len_ = 0;
  ngtcp2_path path_{};
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  ngtcp2_crypto_conn_ref ref_{};
  std::shared_ptr<ConnStatus> status_;
  State state_ = State::kHandshake;
  std::optional<CloseReason> reason_;
  std::vector<std::string> server_alpns_;

  std::optional<NodeId> expected_id_;  // client
  std::optional<NodeId> peer_key_;
  bool id_mismatch_ = false;
  bool just_established_ = false;
  bool reset_seen_ = false;
  std::optional<Error> attempt_error_;  // set by fail_attempt
  std::string alpn_;                   // client: requested

  asio::steady_timer timer_;
  ngtcp2_tstamp armed_ = UINT64_MAX;
  bool write_posted_ = false;
  std::size_t turn_bytes_ = 0;  // sent by the stream at the front of send_queue_
  bool in_input_ = false;
  std::vector<uint8_t> close_pkt_;
  std::size_t close_resends_ = 0;
  std::size_t packets_since_close_ = 0;

  std::map<int64_t, Stream> streams_;
  std::deque<int64_t> send_queue_;
  std::vector<int64_t> dirty_;
  std::deque<int64_t> incoming_[2];             // [uni, bidi], not yet accepted
  std::deque<IoOpPtr<int64_t>> accept_waiters_[2];
  std::deque<IoOpPtr<int64_t>> open_waiters_[2];
  std::deque<std::vector<uint8_t>> dgram_out_;
  std::deque<std::vector<uint8_t>> dgram_in_;
  std::deque<IoOpPtr<std::vector<uint8_t>>> dgram_waiters_;
  std::deque<IoOpPtr<CloseReason>> closed_waiters_;
  std::vector<ngtcp2_cid> cids_;  // registered with the endpoint
  Buffers send_pool_;  // emptied chunks of acknowledged data
  Buffers recv_pool_;  // buffers readers gave back
};

// ---------------------------------------------------------------------------------------
// Router.

struct RouterCore {
  RouterCore();
  ~RouterCore();
  asio::any_io_executor ex;
  std::vector<std::string> alpns;  // registration order
  std::unordered_map<std::string, std::shared_ptr<ProtocolHandler>> handlers;
  // The handlers' tasks, one per accepted connection; the endpoint's close() waits for
  // them, and they are cancelled when the router goes.
  std::unique_ptr<TaskSet> tasks;
  // Starts the handler's task for an accepted connection.
  void dispatch(Connection conn) const;
  void shutdown_all() const;
};

// ---------------------------------------------------------------------------------------
// The endpoint.

class AddressBook {
 public:
  void add(const NodeId& id, const SocketAddr& addr);
  std::vector<SocketAddr> get(const NodeId& id) const;
  void set_relay(const NodeId& id, const std::string& url);
  std::optional<std::string> relay(const NodeId& id) const;

 private:
  static constexpr std::size_t kPerNode = 8;
  static constexpr std::size_t kNodes = 4096;
  mutable std::mutex mu_;
  std::unordered_map<NodeId, std::vector<SocketAddr>> map_;  // most recent first
  std::deque<NodeId> order_;                                 // insertion order, for eviction
  std::unordered_map<NodeId, std::string> relays_;
};

class EndpointCore : public IoPoster, public std::enable_shared_from_this<EndpointCore> {
 public:
  explicit EndpointCore(EndpointConfig cfg);
  ~EndpointCore() override;

  Status start();
  bool post(std::move_only_function<void()> fn) override;
  // Stops the I/O thread; with `graceful` every connection is closed with code 0 first.
  void shutdown(bool graceful);
  bool on_io_thread() const { return std::this_thread::get_id() == thread_id_; }

  const EndpointConfig& config() const { return cfg_; }
  const NodeId& id() const { return id_; }
  const TlsIdentity& tls() const { return *tls_; }
  asio::io_context& ioc() { return ioc_; }
  AddressBook& book() { return book_; }
  const AddressBook& book() const { return book_; }
  std::vector<SocketAddr> local_addrs() const;
  // local_addresses(), from the watcher's cache when it runs (any thread).
  std::vector<asio::ip::address> interface_addrs() const;
  // Public addresses seen by relays and peers (any thread).
  std::vector<SocketAddr> observed_addrs() const;
  void add_observed(const SocketAddr& a);
  // Every direct address peers may reach us at: observed, port-mapped, then local (any
  // thread).
  std::vector<SocketAddr> direct_addrs() const;
  // The node address as published and as node_addr() shows it (any thread).
  NodeAddr own_addr() const;
  // The network changed (I/O thread): reconnect relays, re-probe paths, map the port
  // again and republish. Unless `forced`, only when the local addresses or the default
  // gateway differ from the last time: other namespaces' and interfaces' events reach
  // the watcher too, and each reconnect of a relay costs its connections a stall.
  void on_network_change(bool forced);
  bool stopped() const { return stopped_flag_.load(); }
  std::vector<RelayStatus> relay_report() const;
  bool home_relay_connected() const;
  bool block_direct() const { return block_direct_.load(std::memory_order_relaxed); }
  void set_block_direct(bool b) { block_direct_.store(b); }

  // I/O thread.
  Conn* find(uint64_t serial);
  void add_cid(const ngtcp2_cid& cid, Conn* c);
  void remove_cid(const ngtcp2_cid& cid);
  void remove_conn_later(uint64_t serial);
  void touch(Conn* c);
  void on_datagram(UdpSocket& sock, const sockaddr* from, socklen_t from_len,
                   const uint8_t* data, std::size_t len);
  void after_batch();
  uint8_t* send_buffer() { return sendbuf_.data(); }
  std::size_t send_buffer_size() const { return sendbuf_.size(); }
  const std::array<uint8_t, 32>& reset_secret() const { return reset_secret_; }
  std::size_t conns_of(const NodeId& id) const;
  // Server side, on establishing: whether `c` may stay (a known node, or an unknown one
  // within its caps, then marked unknown).
  bool admit(Conn& c);
  void set_admission(Endpoint::AdmissionCheck known);
  const std::shared_ptr<const RouterCore>& router() const { return router_; }
  // Any thread: the router once set, for the handlers' shutdown.
  std::shared_ptr<const RouterCore> router_for_shutdown() const;
  Status set_router(std::shared_ptr<const RouterCore> r);

  void connect(NodeAddr addr, std::string alpn, IoOpPtr<Connection> op);
  // Client attempt outcome (from Conn).
  void on_attempt_done(Conn& c, std::optional<Error> error);
  // The discovery answer for an id-only connect.
  void on_lookup(const std::shared_ptr<ConnectJob>& job, Result<AddressRecord> r);

  std::shared_ptr<ConnHandle> make_handle(Conn& c);
  std::size_t test_connection_count() const { return conns_.size(); }

  // Routes and relays (I/O thread).
  void send_route(const Route& r, const uint8_t* data, std::size_t len, std::size_t seg);
  UdpSocket* socket_for(const SocketAddr& a) const;
  const std::vector<std::unique_ptr<UdpSocket>>& sockets() const { return sockets_; }
  // The client of `url`: a configured one, else a new one (when `create` and fewer than
  // a few exist), else nullptr.
  RelayClient* relay_for(const std::string& url, bool create);
  bool is_known_relay(const std::string& url) const { return relays_.count(url) > 0; }
  PathManager& paths() { return *paths_; }
  const std::optional<std::string>& home_relay() const { return home_relay_; }
  void on_relay_state(RelayClient& r);
  void on_relay_packet(RelayClient& r, const NodeId& src, std::span<const uint8_t> data);
  void on_relay_peer_gone(RelayClient& r, const NodeId& id);
  // Every relay client starts its next attempt now (after a network change).
  void reconnect_relays();
  // The system's roots are read on the first relay connection, not at start: parsing the
  // whole bundle holds about 2 MiB, which an endpoint without relays never needs.
  asio::ssl::context& relay_tls() {
    std::call_once(relay_roots_once_, [this] {
      asio::error_code ec;
      relay_tls_->set_default_verify_paths(ec);
    });
    return *relay_tls_;
  }
  RelayIo& relay_io() { return relay_io_; }
  void conn_finished(Conn& c);

 private:
  void start_attempt(const std::shared_ptr<ConnectJob>& job);
  void start_lookup(const std::shared_ptr<ConnectJob>& job);
  // False when no socket fits, the address is known or `cap` candidates exist.
  bool add_direct_candidate(ConnectJob& job, const SocketAddr& a, std::size_t cap);
  // Puts the relay second among the candidates from index `from` on; false for an unusable
  // relay.
  bool add_relay_candidate(ConnectJob& job, const std::string& url, std::size_t from, std::size_t cap);
  // Takes the failure of one source of a connect when it tells more than the one kept.
  static void note_failure(ConnectJob& job, Error e, int rank);
  void start_services();
  void on_port_mapping(const std::optional<PortMapping>& m);
  void accept_new(Route origin, const ngtcp2_pkt_hd& hd, const uint8_t* data, std::size_t len,
                  const ngtcp2_cid* odcid = nullptr);
  // A client's first Initial over UDP: answered with a Retry whose token proves the
  // address on the second; only then a connection. False: drop the packet.
  bool validate_address(UdpSocket& sock, const sockaddr* from, socklen_t from_len, const ngtcp2_pkt_hd& hd,
                        ngtcp2_cid& odcid);
  void end_job(const std::shared_ptr<ConnectJob>& job, Result<Connection> r);
  void maybe_send_reset(UdpSocket& sock, const sockaddr* from, socklen_t from_len,
                        std::size_t len, const ngtcp2_version_cid& vc);
  // The connection a short packet of no known connection id resets: one whose peer gave
  // the packet's last 16 bytes as its reset token. Null when none, or when more packets
  // of this kind came this second than a peer's restart can explain.
  Conn* reset_target(const uint8_t* data, std::size_t len);

  EndpointConfig cfg_;
  NodeId id_;
  std::unique_ptr<TlsIdentity> tls_;
  std::array<uint8_t, 32> reset_secret_{};
  std::array<uint8_t, 32> token_secret_{};  // Retry tokens; new at every start
  AddressBook book_;

  // Before the I/O context: relay clients released by its handlers still find theirs.
  RelayIo relay_io_;
  asio::io_context ioc_;
  std::thread thread_;
  std::thread::id thread_id_;
  mutable std::mutex post_mu_;
  bool post_closed_ = false;  // under post_mu_
  std::atomic<bool> stopped_flag_{false};
  std::atomic<bool> router_set_{false};
  mutable std::mutex admission_mu_;
  std::shared_ptr<const Endpoint::AdmissionCheck> admission_;  // guarded by admission_mu_
  std::shared_ptr<const RouterCore> router_copy_;  // under post_mu_

  // I/O thread state.
  std::vector<std::unique_ptr<UdpSocket>> sockets_;
  std::vector<SocketAddr> bound_;
  std::unordered_map<std::string, Conn*> cids_;
  std::unordered_map<uint64_t, std::unique_ptr<Conn>> conns_;
  std::vector<uint64_t> touched_;
  uint64_t next_serial_ = 1;
  std::vector<uint8_t> sendbuf_;
  std::shared_ptr<const RouterCore> router_;
  bool stopping_ = false;
  ngtcp2_tstamp reset_window_start_ = 0;
  std::size_t resets_in_window_ = 0;
  ngtcp2_tstamp check_window_start_ = 0;
  std::size_t checks_in_window_ = 0;

  std::atomic<bool> block_direct_{false};
  std::optional<std::string> home_relay_;
  std::unique_ptr<asio::ssl::context> relay_tls_;
  std::once_flag relay_roots_once_;
  std::map<std::string, std::shared_ptr<RelayClient>> relays_;  // I/O thread
  std::unique_ptr<PathManager> paths_;
  mutable std::mutex status_mu_;
  std::vector<RelayStatus> report_;        // under status_mu_
  std::vector<SocketAddr> observed_;       // under status_mu_, most recent first
  std::optional<SocketAddr> mapped_;       // under status_mu_: the router's mapping
  std::string network_seen_;               // I/O thread: addresses and gateway last acted on

  // Network watcher, port mapping and discovery. Their tasks run on the I/O thread and
  // keep only a weak reference to the core.
  std::shared_ptr<DiscoveryClient> discovery_;
  std::shared_ptr<NetworkMonitor> netmon_;
  // The interfaces' addresses as last read, kept while the watcher runs and read again
  // once it saw a change: getifaddrs is a netlink round trip, and the own address is asked
  // for on every delivery.
  std::atomic<const NetworkMonitor*> iface_watch_{nullptr};
  mutable std::mutex iface_mu_;
  mutable std::optional<std::vector<asio::ip::address>> iface_addrs_;  // under iface_mu_
  mutable std::uint64_t iface_seen_ = 0;                                // under iface_mu_
  std::shared_ptr<PortMapper> portmap_;
  std::shared_ptr<Notify> republish_;
  std::unique_ptr<TaskSet> tasks_;

 public:
  // Removes the port mapping (bounded); before a graceful shutdown. Any thread.
  asio::awaitable<void> stop_port_mapping();
  // Starts `task` on the I/O thread as one of the endpoint's own, which shutdown cancels
  // and lets unwind. I/O thread.
  void spawn_task(asio::awaitable<void> task, std::string name);
};

// Builds handles from internals (the handles' constructors are private).
struct Access {
  static Connection connection(std::shared_ptr<ConnHandle> h) { return Connection(std::move(h)); }
  static const std::shared_ptr<ConnHandle>& handle(const Connection& c) { return c.h_; }
  static SendStream send(std::shared_ptr<StreamHandle> h) { return SendStream(std::move(h)); }
  static RecvStream recv(std::shared_ptr<StreamHandle> h) { return RecvStream(std::move(h)); }
  static Incoming incoming(Connection c) { return Incoming(std::move(c)); }
  static Router router(std::shared_ptr<RouterCore> c) { return Router(std::move(c)); }
  static Router::Builder builder(Endpoint ep, asio::any_io_executor ex) {
    return Router::Builder(std::move(ep), std::move(ex));
  }
  static EndpointCore& core(const Endpoint& ep) { return ep.core(); }
  static std::shared_ptr<EndpointCore> core_ptr(const Endpoint& ep);
};

}  // namespace korvel::p2p::internal
