// The peer-to-peer endpoint: QUIC connections between nodes identified by their keys.
//
// An Endpoint owns UDP sockets (IPv4 and IPv6) and a dedicated I/O thread on which all
// QUIC state lives. Every handle here (Endpoint, Connection, SendStream, RecvStream,
// Router) is safe to use from any thread; awaitables complete on the caller's executor.
// A cancelled operation completes with asio::error::operation_aborted (thrown by
// use_awaitable), as asio's own operations do, and leaves no state behind.
//
// Identity: both sides prove their Ed25519 key in the TLS 1.3 handshake. A client checks
// that the server's key equals the id it dialled; a server takes the client's id from the
// key the client proved. Every "own devices only" rule above this layer rests on that.
// Before any of it, a client over UDP proves its address: its first Initial is answered
// with a Retry, and only an Initial carrying that Retry's token (bound to the address,
// valid for 10 s) gets a connection slot. Relayed clients are known to the relay already.
//
// Lifetimes: the endpoint runs while an Endpoint handle exists; the last one gone drops
// every connection without a word to the peers (close() says goodbye first, and waits for
// the handlers' tasks); either way the port mapping is removed (bounded). A connection
// stays open while a Connection or one of its stream handles exists; when the last one is
// gone it is closed with code 0. Errors are short Russian texts.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "base/error.h"
#include "platform/p2p/identity.h"
#include "platform/p2p/portmap.h"
#include "platform/p2p/ticket.h"

namespace korvel::p2p {

namespace internal {
class EndpointCore;
struct ConnHandle;
struct StreamHandle;
struct RouterCore;
struct Access;
}  // namespace internal

// The build's relay and discovery services, overridden by the environment variables
// KORVEL_RELAY_URL and KORVEL_DISCOVERY_URL; an empty value means none.
std::optional<std::string> default_relay_url();
std::optional<std::string> default_discovery_url();

struct EndpointLimits {
  std::size_t max_connections = 1024;           // all connections, handshakes included
  std::size_t max_connections_per_remote = 16;  // authenticated connections of one node
  // Accepted connections of nodes that the admission check does not know (strangers; a
  // node's id costs nothing), in all and from one source: one IPv4 address, one IPv6 /64
  // or one relay. Known nodes are never counted nor held back.
  std::size_t max_unknown_connections = 32;
  std::size_t max_unknown_per_source = 8;
  // Incoming handshakes in progress from one source (the id is not known before the end).
  std::size_t max_handshakes_per_source = 64;
  uint64_t max_streams_bidi = 100;              // concurrent streams a peer may open
  uint64_t max_streams_uni = 100;
  uint64_t stream_window = 4 << 20;            // initial receive window of a stream
  uint64_t connection_window = 8 << 20;        // initial receive window of a connection
  uint64_t max_stream_window = 32 << 20;       // the windows grow up to these
  uint64_t max_connection_window = 64 << 20;
  std::size_t send_buffer = 8 << 20;           // unacknowledged bytes a stream may hold
  std::size_t datagram_queue = 256;            // received datagrams kept for read_datagram
};

// Discovery: with a service URL the endpoint publishes its signed address record there at
// bind, again before the record's TTL runs out and whenever its addresses change, and an
// id-only connect looks the node up there (after the address book's addresses had their
// turn).
struct DiscoveryConfig {
  std::optional<std::string> dns_url;  // publish and look up address records here
  bool dht = false;                    // publish and look up on the mainline DHT too (dht.h)
  std::chrono::seconds record_ttl{3600};            // of published records (1 s … 24 h)
  std::chrono::milliseconds lookup_timeout{5000};   // one request to the service
};

struct EndpointConfig {
  SecretKey secret_key = SecretKey::generate();
  // Relays in order of preference (https URLs); the endpoint keeps a connection to each,
  // and the first is the home relay that its node address names.
  std::vector<std::string> relay_urls;
  DiscoveryConfig discovery;
  // Map the IPv4 UDP port on the home router (PCP, NAT-PMP, UPnP); the mapped address
  // joins node_addr() and the direct candidates.
  bool port_mapping = false;
  // Settings of the mapping; its internal_port is the endpoint's own. The gateway and
  // UPnP overrides are for tests.
  PortMapConfig port_map;
  // Watch the network (netlink) and act on a change as network_changed() does.
  bool watch_network = true;
  // UDP addresses to bind; the default is 0.0.0.0:0 and [::]:0. A family that cannot be
  // bound is skipped; the bind fails only when none can.
  std::vector<SocketAddr> bind_addrs;
  // The stable port: a file holding the UDP port of the last run (decimal text). An
  // address above with port 0 is bound to that port first, so that the tickets other
  // devices stored still reach this node after a restart; only when it is taken does the
  // node take a new one, and the file then records that. Empty: a new port every run.
  std::filesystem::path port_file;
  std::chrono::milliseconds max_idle_timeout{30000};
  std::chrono::milliseconds keep_alive{10000};       // 0 = none
  std::chrono::milliseconds handshake_timeout{20000};
  EndpointLimits limits;
  // Test hook: present this node's certificate while signing with our own key, to show
  // that a peer refuses a certificate without the matching key.
  std::optional<NodeId> test_impersonate;
  // Test hook: a PEM file of one more trust anchor for relay and discovery certificates
  // (a relay's self-signed certificate). The system's anchors stay, and the chain and host name are
  // checked as always.
  std::string test_relay_ca_file;
  // Test hook: start with direct UDP to and from peers blocked (see
  // Endpoint::test_block_direct).
  bool test_block_direct = false;
};

struct RelayStatus {
  std::string url;
  bool connected = false;
  bool operator==(const RelayStatus&) const = default;
};

// Why a connection ended.
struct ApplicationClosed {
  uint64_t code = 0;
  std::string reason;
  bool operator==(const ApplicationClosed&) const = default;
};
struct TransportError {
  uint64_t code = 0;
  std::string reason;
  bool operator==(const TransportError&) const = default;
};
struct TimedOut {
  bool operator==(const TimedOut&) const = default;
};
struct Reset {
  bool operator==(const Reset&) const = default;
};
struct LocallyClosed {
  bool operator==(const LocallyClosed&) const = default;
};
using CloseReason = std::variant<ApplicationClosed, TransportError, TimedOut, Reset, LocallyClosed>;

// A short Russian phrase, e.g. "узел закрыл соединение (код 1: stealth)".
std::string close_reason_text(const CloseReason& reason);

struct PathInfo {
  struct Direct {
    SocketAddr addr;
  };
  struct Relay {
    std::string url;
  };
  std::variant<Direct, Relay> kind;
  bool selected = false;
  std::optional<double> rtt_ms;
};

// The sending half of a stream. Move-only; one task writes at a time. Dropping it without
// finish() or reset() finishes the stream.
class SendStream {
 public:
  SendStream(SendStream&&) noexcept;
  SendStream& operator=(SendStream&&) noexcept;
  ~SendStream();

  // Queues all of `data`, waiting while the stream holds more than its send buffer of
  // unacknowledged bytes (flow control of the peer included); what fits is queued without
  // waiting for the endpoint's thread. Fails when the peer stopped the stream, the stream
  // was reset or the connection ended (learned after bytes were queued: at the next write).
  asio::awaitable<Status> write_all(std::span<const uint8_t> data);
  asio::awaitable<Status> write_all(std::string_view data);
  // Queues as much of `data` as the send buffer has room for now, without waiting: the
  // count queued (0 when the buffer is full). Fails as write_all does.
  Result<std::size_t> write_now(std::span<const uint8_t> data);
  // Ends the stream after the queued bytes. Fails only when the stream can no longer send.
  Status finish();
  // Abandons the stream; the peer's reads fail with `code`.
  void reset(uint64_t code);
  // Resolves when the peer no longer reads: the code it stopped with, or nullopt once a
  // finished stream was received in full. Fails when the connection ended first.
  asio::awaitable<Result<std::optional<uint64_t>>> stopped();
  int64_t id() const;

 private:
  friend struct internal::Access;
  explicit SendStream(std::shared_ptr<internal::StreamHandle> h);
  std::shared_ptr<internal::StreamHandle> h_;
  std::vector<uint8_t> spare_;  // a buffer the I/O thread gave back, filled by the next write
};

// The receiving half of a stream. Move-only; one task reads at a time. Dropping it before
// the end stops the stream with code 0.
class RecvStream {
 public:
  RecvStream(RecvStream&&) noexcept;
  RecvStream& operator=(RecvStream&&) noexcept;
  ~RecvStream();

  // Up to out.size() bytes, at least one; 0 means the peer finished the stream.
  asio::awaitable<Result<std::size_t>> read_some(std::span<uint8_t> out);
  // Exactly out.size() bytes. A stream that ends first fails with
  // "stream finished early (N bytes read)".
  asio::awaitable<Status> read_exact(std::span<uint8_t> out);
  asio::awaitable<Result<std::vector<uint8_t>>> read_exact(std::size_t n);
  // Everything up to the end; fails once more than `limit` bytes arrived.
  asio::awaitable<Result<std::vector<uint8_t>>> read_to_end(std::size_t limit);
  // Tells the peer to stop sending; later reads fail.
  void stop(uint64_t code);
  int64_t id() const;

 private:
  friend struct internal::Access;
  explicit RecvStream(std::shared_ptr<internal::StreamHandle> h);
  std::shared_ptr<internal::StreamHandle> h_;
  std::vector<std::vector<uint8_t>> pending_;  // handed over but not yet read, in order
  std::size_t pending_index_ = 0;                // the chunk being read
  std::size_t pending_pos_ = 0;                  // read bytes of that chunk
  std::vector<std::vector<uint8_t>> spent_;     // emptied, given back with the next read
  bool end_ = false;
};

using BiStream = std::pair<SendStream, RecvStream>;

// A QUIC connection to an authenticated node. A cheap shared handle.
class Connection {
 public:
  NodeId remote_node_id() const;
  const std::string& alpn() const;
  SocketAddr remote_address() const;

  // A new stream; waits while the peer's stream limit is reached.
  asio::awaitable<Result<BiStream>> open_bi();
  asio::awaitable<Result<SendStream>> open_uni();
  // The next stream the peer opened; fails once the connection has ended.
  asio::awaitable<Result<BiStream>> accept_bi();
  asio::awaitable<Result<RecvStream>> accept_uni();

  // Unreliable datagrams. send_datagram fails at once when the datagram exceeds
  // max_datagram_size(), the peer takes none, or the connection has ended.
  Status send_datagram(std::span<const uint8_t> data);
  asio::awaitable<Result<std::vector<uint8_t>>> read_datagram();
  std::size_t max_datagram_size() const;

  // Closes at once; the peer sees ApplicationClosed{code, reason}. The reason is cut to
  // 1024 bytes.
  void close(uint64_t code, std::string_view reason);
  bool is_closed() const;
  std::optional<CloseReason> close_reason() const;
  // Resolves with the reason once the connection has ended.
  asio::awaitable<CloseReason> closed();

  // The real paths to the peer: its relay (when known) and the direct addresses that
  // answered probes lately; `selected` marks the one carrying the packets now. Empty
  // before the handshake completed.
  std::vector<PathInfo> paths() const;
  std::optional<std::chrono::microseconds> rtt() const;

  bool operator==(const Connection& o) const { return h_ == o.h_; }

 private:
  friend struct internal::Access;
  explicit Connection(std::shared_ptr<internal::ConnHandle> h) : h_(std::move(h)) {}
  std::shared_ptr<internal::ConnHandle> h_;
};

class Endpoint {
 public:
  // Binds the sockets and starts the I/O thread. Fails when no socket could be bound.
  static asio::awaitable<Result<Endpoint>> bind(EndpointConfig config);

  NodeId node_id() const;
  // The id, relay and known direct addresses: public addresses relays saw, the address
  // mapped on the router, and the bound addresses (for a wildcard bind the addresses of
  // the local interfaces other than loopback).
  NodeAddr node_addr() const;
  // "id …, relay …, поиск: …", for the log line at link start.
  std::string describe() const;
  // The configured relays in their order, each with whether its connection is up now.
  std::vector<RelayStatus> relay_report() const;
  // True once the endpoint is online: the home relay is connected, or with no relay
  // configured, a usable local address exists. False when `timeout` runs out first.
  asio::awaitable<bool> wait_online(std::chrono::milliseconds timeout);
  // The network changed: reconnect the relays at once, map the port again, republish the
  // address record and probe the paths of every connection again (the relay carries them
  // until a direct path answers). The endpoint's network watcher calls it by itself.
  void network_changed();

  // Connects to `addr` with one ALPN. The candidates are the NodeAddr's direct addresses
  // and the address book's, tried at once (a new one every 250 ms), and its relay (or the
  // one the address book knows for the node), tried second. For an id-only NodeAddr the
  // discovery service is asked next, and the addresses of its verified record join the
  // attempts. The caller bounds the wait;
  // cancelling aborts every attempt. Once connected, the connection moves between the
  // relay and direct paths by itself (see paths()).
  asio::awaitable<Result<Connection>> connect(NodeAddr addr, std::string alpn);

  // Which remote nodes are known (own devices, contacts, family): they pass the caps for
  // unknown nodes (EndpointLimits). Called on the I/O thread for each accepted
  // connection, so it must be quick and must not call the endpoint. None set: every node
  // is unknown.
  using AdmissionCheck = std::function<bool(const NodeId& remote)>;
  void set_admission(AdmissionCheck known);

  // The address book: addresses seen on authenticated connections, plus those added here.
  void add_node_addr(const NodeAddr& addr);
  std::vector<SocketAddr> known_addrs(const NodeId& id) const;

  // Closes every connection with code 0 and stops the endpoint. Later calls fail.
  asio::awaitable<void> close();

  // Test hook: the connections the I/O thread holds (handshakes and closing ones too).
  asio::awaitable<std::size_t> test_connection_count() const;
  // Test hook: drop every UDP packet to and from peers (QUIC and probes), as a firewall
  // would; the relay and its UDP echo still work.
  void test_block_direct(bool block);
  // Test hook: the I/O thread does nothing else for `d`, as on a loaded machine.
  void test_stall_io(std::chrono::milliseconds d);

  // Handles keep the endpoint; equal handles are the same endpoint.
  bool operator==(const Endpoint& o) const { return owner_ == o.owner_; }

  struct Owner;

 private:
  friend struct internal::Access;
  explicit Endpoint(std::shared_ptr<Owner> o);
  internal::EndpointCore& core() const;
  std::shared_ptr<Owner> owner_;
};

// An incoming connection whose handshake has completed, before its handler takes it.
class Incoming {
 public:
  SocketAddr remote_address() const;
  NodeId remote_node_id() const;
  const std::string& alpn() const;
  asio::awaitable<Result<Connection>> accept();

 private:
  friend struct internal::Access;
  explicit Incoming(Connection c) : conn_(std::move(c)) {}
  Connection conn_;
};

// The server side of one ALPN.
class ProtocolHandler {
 public:
  virtual ~ProtocolHandler() = default;
  virtual std::string debug_name() const = 0;
  // Called first; the default accepts. An error closes the connection with code 0.
  virtual asio::awaitable<Result<Connection>> on_connecting(Incoming incoming);
  // Runs in a task of its own per connection.
  virtual asio::awaitable<void> accept(Connection connection) = 0;
  // Called when the endpoint closes.
  virtual void shutdown() {}
};

// Hands incoming connections to the handler of their ALPN. Until spawn() no connection is
// accepted (new handshakes are dropped and the peer retries); an ALPN without a handler
// is refused in the handshake (no_application_protocol). No handler is added after start.
class Router {
 public:
  class Builder {
   public:
    Builder& accept(std::string alpn, std::shared_ptr<ProtocolHandler> handler);
    // Starts accepting. Fails on a second router for the endpoint, an empty or repeated
    // ALPN, or a closed endpoint.
    Result<Router> spawn();

   private:
    friend struct internal::Access;
    Builder(Endpoint ep, asio::any_io_executor ex);
    Endpoint ep_;
    asio::any_io_executor ex_;
    std::vector<std::pair<std::string, std::shared_ptr<ProtocolHandler>>> handlers_;
  };

  // Handlers run their accept() tasks on `handler_executor`.
  static Builder builder(Endpoint endpoint, asio::any_io_executor handler_executor);

  std::shared_ptr<ProtocolHandler> handler(std::string_view alpn) const;
  std::vector<std::string> alpns() const;

 private:
  friend struct internal::Access;
  explicit Router(std::shared_ptr<internal::RouterCore> c) : core_(std::move(c)) {}
  std::shared_ptr<internal::RouterCore> core_;
};

}  // namespace korvel::p2p
