// The discovery service: address records in memory, served over HTTP/1.1 (plain or TLS).
//
// Records are checked as a client checks them (AddressRecord::parse_verified) before they
// are kept: a bad signature, a record for another id than the path names, an expired one,
// or one whose seq is below the stored one is refused. An identical record sent again is
// accepted; a different one with the same seq is refused. At most `max_records` are kept;
// expired ones are dropped first, and when none has expired a new node is refused (503).
//
// Threading: handle() is thread-safe. The listener runs its connections as tasks on the
// given executor, each bounded in time and size; stop() ends them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "platform/p2p/discovery_http.h"

namespace asio::ssl {
class context;
}

namespace korvel {
class TaskSet;
}

namespace korvel::p2p {

struct DiscoveryServerOptions {
  std::size_t max_records = 100000;
  std::size_t max_connections = 256;           // served at once; more wait in the backlog
  std::chrono::milliseconds request_timeout{10000};
  std::shared_ptr<Clock> clock;                // nullptr: the process default clock
};

struct HttpAnswer {
  int status = 200;
  std::string body;          // text/plain for errors, the record (application/json) for 200 GET
  std::string content_type = "text/plain; charset=utf-8";
};

class DiscoveryServer {
 public:
  explicit DiscoveryServer(DiscoveryServerOptions options = {});
  ~DiscoveryServer();
  DiscoveryServer(const DiscoveryServer&) = delete;
  DiscoveryServer& operator=(const DiscoveryServer&) = delete;

  // Answers one request whose target is relative to the service's base ("/node/<hex>",
  // query and fragment not allowed). For a program that parses HTTP itself (the relay).
  HttpAnswer handle(std::string_view method, std::string_view target, std::string_view body);
  // The whole HTTP response to a request read under `base_path` ("" or "/disc"); a request
  // that could not be read (kLimit, kParse) is answered 413 or 400.
  std::string respond(const Result<http::Message>& request, std::string_view base_path);

  // Listens on `addr` and serves requests under `base_path` ("" or "/disc"). With `tls`
  // the connections are TLS (the context holds the certificate); REQUIRES: it outlives the
  // server. Returns the bound address (port 0 picks one).
  Result<asio::ip::tcp::endpoint> listen(asio::any_io_executor ex, asio::ip::tcp::endpoint addr,
                                         std::string base_path = "",
                                         asio::ssl::context* tls = nullptr);
  // Closes the listener and every open connection. Idempotent; also run by the destructor.
  void stop();

  // The records kept now (expired ones are dropped first).
  std::size_t record_count() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
  std::unique_ptr<TaskSet> tasks_;  // the listener and its connections
};

}  // namespace korvel::p2p
