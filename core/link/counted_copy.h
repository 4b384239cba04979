// Relaying one direction of a connection while counting its bytes.
//
// counted_copy reads from one stream and writes what it read to another, through one
// buffer of 32 KiB allocated per call. A chunk is added to the counter (one atomic
// addition, nothing per byte) only once it was written in full, so a counter never holds
// bytes the far side was not given. At the end of the source, or at the first read or
// write failure, the writer's sending direction is shut down (its outcome ignored) and the
// number of bytes copied is returned: a failure ends the copy and is never reported. The
// halves stay the caller's; it drops them when both directions of its relay have ended.
//
// Halves: an asio TCP socket (read from one, written to another) and the endpoint's QUIC
// stream halves; other types take part through overloads of copy_read_some,
// copy_write_all and copy_shutdown_send, found by argument-dependent lookup.
//
// Threading: the two copies of a relayed TCP connection use each socket from both sides
// (one reads it, the other writes it). REQUIRES: both run on one strand, as asio allows one
// read and one write in flight on a socket only from handlers that never overlap.
// Cancellation: a QUIC half throws operation_aborted as usual; a TCP half ends the copy as
// a failed read or write does (the writer is shut down), and the caller's next co_await
// throws.
//
// `on_chunk` runs after each counted chunk (an exit relay marks its client as active
// there). Compiler trap (base/runtime.h): bind a capturing lambda to a named local before
// passing it in a co_await expression.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "platform/p2p/endpoint.h"

namespace korvel {

inline constexpr std::size_t kCopyChunk = 32'768;

// Up to buf.size() bytes, at least one; 0 at the end of the stream or on a read failure.
asio::awaitable<std::size_t> copy_read_some(asio::ip::tcp::socket& from, std::span<uint8_t> buf);
asio::awaitable<std::size_t> copy_read_some(p2p::RecvStream& from, std::span<uint8_t> buf);
// Writes all of `data`; false on a write failure.
asio::awaitable<bool> copy_write_all(asio::ip::tcp::socket& to, std::span<const uint8_t> data);
asio::awaitable<bool> copy_write_all(p2p::SendStream& to, std::span<const uint8_t> data);
// Ends the sending direction (TCP shutdown, QUIC finish), ignoring the outcome.
void copy_shutdown_send(asio::ip::tcp::socket& to);
void copy_shutdown_send(p2p::SendStream& to);

struct NoChunkHook {
  void operator()() const {}
};

template <typename Reader, typename Writer, typename OnChunk = NoChunkHook>
asio::awaitable<uint64_t> counted_copy(Reader& reader, Writer& writer, std::atomic<uint64_t>& counter,
                                       OnChunk on_chunk = {}) {
  std::vector<uint8_t> buf(kCopyChunk);
  uint64_t total = 0;
  for (;;) {
    const std::size_t n = co_await copy_read_some(reader, std::span<uint8_t>(buf));
    if (n == 0) break;
    if (!co_await copy_write_all(writer, std::span<const uint8_t>(buf.data(), n))) break;
    total += n;
    counter.fetch_add(n, std::memory_order_relaxed);
    on_chunk();
  }
  copy_shutdown_send(writer);
  co_return total;
}

}  // namespace korvel
