// The endpoint core (EndpointCore), on its I/O thread: the sockets, the connections by
// serial and by connection id, connect attempts, relays and the background services.
// Handles reach it only by posting work through EndpointCore::post. Each other part of the
// endpoint has its own internal header: waiting operations (io_op_internal.h), TLS
// (tls_internal.h), UDP sockets (udp_internal.h), routes (route_internal.h), streams
// (stream_internal.h), connections (connection_internal.h), connect attempts
// (connect_internal.h), the handles (handles_internal.h), the router (router_internal.h)
// and the address book (address_book_internal.h).
#pragma once

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ssl/context.hpp>
#include <ngtcp2/ngtcp2.h>

#include "platform/p2p/address_book_internal.h"
#include "platform/p2p/endpoint.h"
#include "platform/p2p/io_op_internal.h"
#include "platform/p2p/relay_client.h"
#include "platform/p2p/route_internal.h"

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

class Conn;
struct ConnHandle;
struct ConnectJob;
class PathManager;
struct RouterCore;
class TlsIdentity;
class UdpSocket;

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

}  // namespace korvel::p2p::internal
