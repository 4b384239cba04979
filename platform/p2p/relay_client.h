// The endpoint's connection to one relay (wire format in relay_protocol.h): connects,
// proves the node key, forwards packets both ways and reconnects after a failure with a
// growing pause (0.5 s doubling up to 30 s), until stop(). The relay's certificate is
// checked against the system's CAs (plus, for tests, EndpointConfig::test_relay_ca_file)
// and the URL's host name or address.
//
// Two threads: the session (TLS, reading, writing, reconnecting) runs on the endpoint's
// relay thread (RelayIo); the members below are called on the endpoint's I/O thread,
// which also gets every received frame, in batches, and every change of state.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include "platform/p2p/endpoint.h"
#include "platform/p2p/relay_io.h"

namespace korvel::p2p::internal {

class EndpointCore;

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
  bool connected() const { return connected_; }  // as the I/O thread last heard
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

 private:
  struct Session;
  // A read buffer handed over: whole frames in [begin, end).
  struct Batch {
    std::vector<uint8_t> buf;
    std::size_t begin = 0;
    std::size_t end = 0;
  };
  // Received frames on their way to the I/O thread, bounded in bytes: the relay thread
  // stops reading while the I/O thread is that far behind.
  struct Inbox {
    explicit Inbox(asio::any_io_executor ex) : room(ex) {}
    std::mutex mu;
    std::size_t bytes = 0;         // handed over, not yet taken
    bool reader_waits = false;
    std::vector<std::vector<uint8_t>> spare;  // taken buffers, for the reader's reuse
    asio::steady_timer room;       // relay thread
  };
  static asio::awaitable<void> run(std::shared_ptr<RelayClient> self);
  // `worked` turns true once logged in.
  asio::awaitable<Status> session(std::shared_ptr<Session> s, bool& worked);
  // The steps of a session; each ends it when it was closed meanwhile.
  asio::awaitable<Status> connect_tcp(const std::shared_ptr<Session>& s, const relay::RelayUrl& url,
                                      const std::optional<asio::ip::address>& literal);
  asio::awaitable<Status> tls_handshake(const std::shared_ptr<Session>& s, const relay::RelayUrl& url, bool is_ip);
  asio::awaitable<Status> upgrade(const std::shared_ptr<Session>& s, const relay::RelayUrl& url);
  // Answers the challenge with the node id and a signature; `echo` and `seen` from the
  // relay's answer.
  asio::awaitable<Status> log_in(const std::shared_ptr<Session>& s, std::optional<asio::ip::udp::endpoint>& echo,
                                 SocketAddr& seen);
  // Hands the received frames over to the I/O thread until the session ends.
  asio::awaitable<Status> read_frames(const std::shared_ptr<Session>& s);
  static asio::awaitable<void> keep_alive(std::shared_ptr<RelayClient> self, std::shared_ptr<Session> s);
  static asio::awaitable<void> writer(std::shared_ptr<RelayClient> self, std::shared_ptr<Session> s);
  // Relay thread: tells the I/O thread; I/O thread: applies.
  void post_state(bool connected, std::optional<asio::ip::udp::endpoint> echo, std::optional<SocketAddr> seen);
  void apply_state(bool connected, std::optional<asio::ip::udp::endpoint> echo, std::optional<SocketAddr> seen);
  // Relay thread: hands a batch of frames over, waiting while the inbox is full.
  asio::awaitable<void> hand_over(Batch batch, const std::shared_ptr<Session>& s);
  std::vector<uint8_t> spare_batch();
  // I/O thread: the frames of one batch.
  void take(Batch batch);

  EndpointCore& ep_;
  std::string url_;
  asio::any_io_executor io_;  // the relay thread's
  relay::FrameQueue queue_;
  std::atomic<bool> stopped_{false};

  // Relay thread.
  asio::steady_timer pause_;
  std::shared_ptr<Session> live_;
  bool hurry_ = false;
  Inbox inbox_;

  // I/O thread.
  bool connected_ = false;
  std::optional<asio::ip::udp::endpoint> echo_;
  std::optional<SocketAddr> observed_tcp_;

  std::mutex drain_mu_;
  std::vector<uint64_t> drain_waiters_;  // under drain_mu_: connections that stopped writing
};

}  // namespace korvel::p2p::internal
