// The copy phase of a tunnel: both directions at once until both have ended, or until
// the tunnel's stop signal fires.
//
// Threads: both directions run on the caller's executor, or, between two TCP sockets, on
// a relay thread of the tunnel's own; the byte counters are atomics that other threads
// may read.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/runtime.h"
#include "core/link/counted_copy.h"
#include "features/proxy/proxy_internal.h"

namespace korvel {

// One direction between two TCP sockets, as counted_copy does it (the same counting, end
// and failure rules) but waiting only when a socket is not ready: the bytes go from socket
// to socket inside the kernel (splice through a pipe of 32 KiB, the direction's one
// buffer), or, where the kernel cannot splice them, through the sockets' own non-blocking
// calls with a 32 KiB buffer. A bulk download then costs no trip through the executor
// per 32 KiB while the sockets are ready. Gives the executor a turn
// after each 4 MiB so that one fast tunnel does not hold it.
asio::awaitable<uint64_t> tcp_bulk_copy(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to,
                                        std::atomic<uint64_t>& counter);

// The copy of one direction: tcp_bulk_copy between two TCP sockets, else counted_copy.
template <typename In, typename Out, typename OnChunk>
asio::awaitable<uint64_t> relay_copy(In& in, Out& out, std::atomic<uint64_t>& counter, OnChunk on_chunk) {
  return counted_copy(in, out, counter, on_chunk);
}
inline asio::awaitable<uint64_t> relay_copy(asio::ip::tcp::socket& in, asio::ip::tcp::socket& out,
                                            std::atomic<uint64_t>& counter, NoChunkHook) {
  return tcp_bulk_copy(in, out, counter);
}

template <typename AIn, typename AOut, typename BIn, typename BOut, typename OnUp>
asio::awaitable<void> relay_both(AIn& a_in, AOut& a_out, BIn& b_in, BOut& b_out, std::atomic<uint64_t>& up,
                                 std::atomic<uint64_t>& down, OnUp on_up) {
  namespace ex = asio::experimental;
  auto executor = co_await asio::this_coro::executor;
  auto group = ex::make_parallel_group(asio::co_spawn(executor, relay_copy(a_in, b_out, up, on_up), ex::deferred),
                                       asio::co_spawn(executor, relay_copy(b_in, a_out, down, NoChunkHook{}), ex::deferred));
  (void)co_await std::move(group).async_wait(ex::wait_for_all(), asio::use_awaitable);
}

// Both directions between two TCP sockets on a relay thread of their own (the sockets
// are taken from the executor's reactor meanwhile and given back before it returns), so
// that a bulk transfer costs no hand-off between the executor's workers; as relay_both
// on the executor when kMaxRelayThreads tunnels of the node hold a thread already or no
// thread can start. Cancellation stops the thread and waits the few microseconds it takes
// to see it.
inline constexpr int kMaxRelayThreads = 32;
asio::awaitable<void> relay_pair(TunnelSet& tunnels, asio::ip::tcp::socket& a_in, asio::ip::tcp::socket& a_out,
                                 asio::ip::tcp::socket& b_in, asio::ip::tcp::socket& b_out,
                                 std::atomic<uint64_t>& up, std::atomic<uint64_t>& down, NoChunkHook);
// Any other pair of streams: relay_both.
template <typename AIn, typename AOut, typename BIn, typename BOut, typename OnUp>
asio::awaitable<void> relay_pair(TunnelSet&, AIn& a_in, AOut& a_out, BIn& b_in, BOut& b_out,
                                 std::atomic<uint64_t>& up, std::atomic<uint64_t>& down, OnUp on_up) {
  return relay_both(a_in, a_out, b_in, b_out, up, down, on_up);
}

// Waits for the stop, then runs `on_stop` before the wait ends, so before the copies are
// cancelled.
template <typename OnStop>
asio::awaitable<void> stop_then(std::shared_ptr<Notify> stop, OnStop on_stop) {
  co_await stop->wait();
  on_stop();
}

// Copies a → b counted in `up` (with `on_up` after each chunk) and b → a counted in
// `down`. Returns true when a stop ended the copies before both directions had ended, or
// came after `since` and left nothing to copy; the caller then closes its streams. On such
// a stop `on_stop` runs first, while both copies still stand: a QUIC far end is reset there,
// before a cancelled copy could finish it, so the far side never takes a cut tunnel for a
// complete one. The tunnel is listed in `tunnels` meanwhile.
// REQUIRES: runs on a strand (both copies share it).
template <typename AIn, typename AOut, typename BIn, typename BOut, typename OnUp = NoChunkHook,
          typename OnStop = NoChunkHook>
asio::awaitable<bool> relay_until_stop(TunnelSet& tunnels, bool via_device, TunnelTicket since, AIn& a_in,
                                       AOut& a_out, BIn& b_in, BOut& b_out, std::atomic<uint64_t>& up,
                                       std::atomic<uint64_t>& down, OnUp on_up = {}, OnStop on_stop = {}) {
  namespace ex = asio::experimental;
  auto stop = std::make_shared<Notify>();
  const std::optional<uint64_t> listed = tunnels.add(via_device, stop, since);
  if (!listed) {
    on_stop();
    co_return true;
  }
  const uint64_t id = *listed;
  auto executor = co_await asio::this_coro::executor;
  auto group = ex::make_parallel_group(
      asio::co_spawn(executor, relay_pair(tunnels, a_in, a_out, b_in, b_out, up, down, on_up), ex::deferred),
      asio::co_spawn(executor, stop_then(stop, on_stop), ex::deferred));
  auto [order, e0, e1] = co_await std::move(group).async_wait(ex::wait_for_one(), asio::use_awaitable);
  tunnels.remove(id);
  co_return order[0] == 1;
}

}  // namespace korvel
