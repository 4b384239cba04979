// Watching the network for changes, and the local addresses that make direct candidates.
//
// NetworkMonitor reads a netlink route socket (links, IPv4/IPv6 addresses and routes)
// through Asio and calls back "network changed" once per burst: every event pushes the
// call `quiet` further out, but never more than `max_delay` after the first event of the
// burst, so a flapping link cannot starve the caller. A lost event (the kernel's queue
// overflowed) counts as a change. The socket belongs to the network namespace of the
// thread that calls start().
//
// Threading: start() and stop() may be called from any thread. The callback runs on the
// given executor, never two at once; after stop() no new call begins (one already running
// ends normally). The waits run on the clock bound to the executor's context.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/ip/address.hpp>

#include "base/error.h"
#include "platform/p2p/ticket.h"

namespace korvel {
class TaskSet;
}

namespace korvel::p2p {

struct NetworkMonitorOptions {
  std::chrono::milliseconds quiet{300};       // no event for this long ends a burst
  std::chrono::milliseconds max_delay{2000};  // a burst is reported at the latest after this
};

class NetworkMonitor {
 public:
  using Callback = std::function<void()>;

  // Opens the netlink socket and starts reading. Fails (kind kIo, errno kept) when the
  // socket cannot be opened or bound.
  static Result<std::shared_ptr<NetworkMonitor>> start(asio::any_io_executor ex, Callback on_change,
                                                       NetworkMonitorOptions options = {});
  ~NetworkMonitor();
  NetworkMonitor(const NetworkMonitor&) = delete;
  NetworkMonitor& operator=(const NetworkMonitor&) = delete;

  // Closes the socket and drops a pending call. Idempotent. Called off the threads of the
  // executor's context, it also waits (bounded) until the tasks have ended; on them it
  // cannot, and the owner runs the context until idle() before ending it.
  void stop();
  bool idle() const;
  // The number of callbacks made so far.
  std::uint64_t changes_reported() const;
  // The change messages read so far (a lost batch or a failed read counts as one), counted
  // as each arrives, before any burst wait: whoever read the interfaces at the same count
  // has seen no change since, except one the kernel has not delivered yet.
  std::uint64_t events_seen() const;

  // Test hooks: counts as one netlink event; the events the burst timer has taken in so far
  // (each one has moved the end of its burst when the count changes).
  void test_inject_event();
  std::uint64_t test_events_taken() const;

  struct State;

 private:
  explicit NetworkMonitor(std::shared_ptr<State> s);
  std::shared_ptr<State> s_;
  std::unique_ptr<TaskSet> tasks_;  // the reader and the burst timer
};

// The addresses of the interfaces that are up, without loopback (unless asked), link-local
// IPv6 addresses and addresses of interfaces without a carrier. IPv4 first, each family in
// the kernel's order, no duplicates.
std::vector<asio::ip::address> local_addresses(bool include_loopback = false);

// Every address of every interface of this host, whatever its state or scope (loopback,
// link-local, interfaces that are down), read from the kernel at the call, so always
// current: what a connection to "this host" can reach.
std::vector<asio::ip::address> host_addresses();

// Direct candidates for sockets bound to the wildcard address: every local address of the
// family with the socket's port. A socket bound to a specific address gives itself.
std::vector<SocketAddr> direct_candidates(const std::vector<SocketAddr>& bound,
                                          const std::vector<asio::ip::address>& local);

}  // namespace korvel::p2p
