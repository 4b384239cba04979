// One QUIC connection (connection.cpp), on the I/O thread: the ngtcp2 state, its streams,
// datagrams and close states. The handles reach it through the endpoint core by serial.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/steady_timer.hpp>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "platform/p2p/endpoint.h"
#include "platform/p2p/io_op_internal.h"
#include "platform/p2p/route_internal.h"
#include "platform/p2p/stream_internal.h"
#include "platform/p2p/tls_internal.h"

namespace korvel::p2p::internal {

inline constexpr std::size_t kCidLen = 16;

class EndpointCore;
struct ConnStatus;
struct ConnectJob;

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
  // Moves what the writer staged onto the stream's send queue; a stream that can no longer
  // send keeps the error in the stage for the writer's next call.
  void stream_take_stage(int64_t id, const std::shared_ptr<SendStage>& stage);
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
  // One packet of at most `max_udp` bytes into `dest`, for write(): its length (0: nothing
  // to send), NGTCP2_ERR_WRITE_MORE to be called again, or another error once on_error ran.
  ngtcp2_ssize write_datagram_packet(ngtcp2_path* path, uint8_t* dest, std::size_t max_udp, ngtcp2_tstamp ts);
  ngtcp2_ssize write_stream_packet(ngtcp2_path* path, uint8_t* dest, std::size_t max_udp, ngtcp2_tstamp ts);
  // The stream at the front of send_queue_ with something to send; those without leave it.
  Stream* next_send_stream();
  // The stream at the front of send_queue_ leaves it, and its turn ends.
  void end_turn(Stream& s);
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

}  // namespace korvel::p2p::internal
