// The endpoint's connection to one relay (wire format in relay_protocol.h). Lives on the
// endpoint's I/O thread: connects, proves the node key, forwards packets both ways and
// reconnects after a failure with a growing pause (0.5 s doubling up to 30 s), until
// stop(). The relay's certificate is checked against the system's CAs (plus, for tests,
// EndpointConfig::test_relay_ca_file) and the URL's host name or address.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "platform/p2p/endpoint_internal.h"
#include "platform/p2p/relay_io.h"

namespace korvel::p2p::internal {

class RelayClient : public std::enable_shared_from_this<RelayClient> {
 public:
  RelayClient(EndpointCore& ep, std::string url);
  ~RelayClient();

  void start();
  void stop();
  // Cuts the pause before the next attempt short; ends a live session first when
  // `restart`.
  void reconnect(bool restart);

  const std::string& url() const { return url_; }
  bool connected() const { return connected_; }
  // Queues a packet for `dst`; false when it was dropped (not connected, queue full).
  bool send_packet(const NodeId& dst, std::span<const uint8_t> data);
  // True while the queue is backlogged; the connection `serial` then gets a write
  // scheduled once it drains. Waiting beats dropping: a drop costs QUIC a loss and
  // halves its congestion window, and the relay path has no other signal.
  bool backlogged(uint64_t serial);
  // The relay's UDP echo address, once connected to a relay that offers one.
  std::optional<asio::ip::udp::endpoint> echo_target() const { return echo_; }
  // The address of our TCP connection as the relay saw it.
  std::optional<SocketAddr> observed_tcp() const { return observed_tcp_; }
  // The last failure, for the log.
  const std::optional<Error>& last_error() const { return last_error_; }

 private:
  struct Session;
  static asio::awaitable<void> run(std::shared_ptr<RelayClient> self);
  asio::awaitable<Status> session(std::shared_ptr<Session> s);
  static asio::awaitable<void> keep_alive(std::shared_ptr<RelayClient> self, std::shared_ptr<Session> s);
  static asio::awaitable<void> writer(std::shared_ptr<RelayClient> self, std::shared_ptr<Session> s);
  void set_connected(bool c);

  EndpointCore& ep_;
  std::string url_;
  relay::FrameQueue queue_;
  asio::steady_timer pause_;
  std::shared_ptr<Session> live_;
  bool stopped_ = false;
  bool connected_ = false;
  bool hurry_ = false;
  std::optional<asio::ip::udp::endpoint> echo_;
  std::optional<SocketAddr> observed_tcp_;
  std::optional<Error> last_error_;
  std::vector<uint64_t> drain_waiters_;  // connections that stopped writing
  NodeIdCache ids_;                      // sources of relayed packets
};

}  // namespace korvel::p2p::internal
