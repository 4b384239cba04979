// The relay server: forwards already-encrypted QUIC packets between endpoints that cannot
// reach each other directly, and tells each client the address it is seen from (over
// TCP, and over UDP by an echo port) for direct-path discovery. Wire format in
// relay_protocol.h.
//
// It runs on threads of its own (connections are spread over them); the object is safe
// to query from any thread. A client is known by the node id it proved with its
// signature; a second connection of the same id replaces the first. Bounded: logged-in
// clients, connections not logged in yet (apart, in all and per source, with a short
// login deadline; a connection costs its TLS state and buffers only once it sends
// something), frame sizes and the bytes queued per client; a sender waits a little for a
// backed-up receiver, and a client that reads too slowly loses packets, not the
// connection. Optionally it also answers discovery requests (discovery_server.h) on the
// same listener, one request per connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/ip/tcp.hpp>

#include "base/error.h"
#include "platform/p2p/discovery_server.h"

namespace korvel::p2p {

struct RelayServerConfig {
  asio::ip::tcp::endpoint listen{asio::ip::address_v4::any(), 443};
  // UDP echo on the listen address; port 0 = the TCP port's number when free, else any.
  bool udp_echo = true;
  // PEM files of the certificate chain and its key; both empty = a new self-signed
  // certificate for `self_signed_names` (names or IP addresses).
  std::string cert_file;
  std::string key_file;
  std::vector<std::string> self_signed_names;
  std::size_t max_clients = 4096;  // logged in
  // Connections that have not logged in yet, in all and per source (an IPv4 address or
  // an IPv6 /64); when either is full, the oldest there is closed for the newcomer.
  std::size_t max_pending = 1024;
  std::size_t max_pending_per_source = 16;
  std::size_t client_queue_bytes = 1 << 20;
  // How long a client's reading waits for a destination whose queue is backlogged to
  // take it before going on (and losing packets once that queue is full). Waiting keeps
  // a fast stream free of losses its congestion control would answer with a smaller
  // window; the bound keeps a slow reader from holding up the sender's packets to
  // others for long.
  std::chrono::milliseconds drain_wait{25};
  // From the TCP connection to a checked login.
  std::chrono::milliseconds auth_timeout{5000};
  std::chrono::milliseconds idle_timeout{60000};
  std::chrono::milliseconds keep_alive{20000};
  // Worker threads; 0 = one per core, at most 4.
  std::size_t threads = 0;
  // Also serve the discovery service on the same TLS listener: a request that is not a
  // relay upgrade goes to it when its path is under this base ("/disc"; "" = the root).
  // None = relay only.
  std::optional<std::string> discovery_path;
  DiscoveryServerOptions discovery;
};

class RelayServer {
 public:
  // Listens and starts the thread. Fails when the certificate cannot be loaded or made,
  // or the port cannot be bound.
  static Result<std::unique_ptr<RelayServer>> start(RelayServerConfig config);
  ~RelayServer();

  asio::ip::tcp::endpoint tcp_endpoint() const;
  uint16_t udp_port() const;  // 0 = no echo
  // The certificate it presents (PEM); for a self-signed one, the trust anchor a test
  // hands to its endpoints.
  const std::string& cert_pem() const;
  // "https://<listen address>:<port>"; for a wildcard listen address, 127.0.0.1.
  std::string url() const;
  std::size_t client_count() const;   // authenticated clients
  std::size_t pending_count() const;  // connections not logged in yet
  // url() + the discovery base path; empty when discovery is off.
  std::string discovery_url() const;
  // Ends every connection and the threads. Idempotent.
  void stop();

  struct Impl;

 private:
  explicit RelayServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvel::p2p
