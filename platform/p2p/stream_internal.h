// The state of one QUIC stream of a connection (I/O thread), and what its reader is
// handed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "platform/p2p/io_op_internal.h"

namespace korvel::p2p::internal {

struct SendStage;

// Buffers travel between the I/O thread and a stream's task and come back for reuse, so
// that memory is not allocated on one thread and freed on the other for every chunk.
using Buffers = std::vector<std::vector<uint8_t>>;

// Everything received and not yet handed over, given to a reader in one go.
struct ReadChunk {
  Buffers data;  // in order; none at the end
  bool fin = false;
};

struct Stream {
  int64_t id = 0;
  bool local = false;
  bool can_send = false;
  bool can_recv = false;

  // Sending: chunks[0] starts at base_offset; [acked, sent, end) are offsets.
  std::deque<std::vector<uint8_t>> chunks;
  uint64_t base_offset = 0;
  uint64_t acked = 0;
  uint64_t sent = 0;
  uint64_t end = 0;
  bool fin_wanted = false;
  bool fin_sent = false;
  bool send_done = false;          // reset, stopped or closed: nothing more goes out
  std::optional<uint64_t> stop_code;  // the peer stopped the stream
  bool locally_reset = false;
  bool queued = false;             // in Conn::send_queue_
  bool blocked = false;            // flow control of the stream
  // The first chunk not sent in full, and its offset: the packet writer starts there
  // instead of walking the acknowledged-pending chunks before it for every packet.
  std::size_t scan_index = 0;
  uint64_t scan_offset = 0;
  IoOpPtr<std::vector<uint8_t>> write_waiter;  // answered with a buffer to fill next
  std::shared_ptr<SendStage> stage;  // the writer's staged bytes, once it handed some over
  std::deque<IoOpPtr<std::optional<uint64_t>>> stopped_waiters;

  // Receiving.
  std::deque<std::vector<uint8_t>> rchunks;
  std::size_t rbytes = 0;
  bool fin_received = false;
  bool end_read = false;           // a reader was told of the end
  std::optional<uint64_t> reset_code;
  bool recv_stopped = false;
  IoOpPtr<ReadChunk> read_waiter;

  bool dirty = false;         // in Conn::dirty_: a reader may be served
  bool quic_closed = false;   // QUIC no longer knows the stream
  bool send_handle = false;   // a SendStream exists
  bool recv_handle = false;   // a RecvStream exists
  bool unaccepted = false;    // a peer's stream in Conn::incoming_, not yet accepted
};

// What writes and stopped() fail with once the stream's own writer reset it.
Error stream_reset_error();  // «поток сброшен»

// Data or a FIN the stream may send now.
inline bool has_pending(const Stream& s) {
  return s.can_send && !s.send_done && !s.blocked &&
         (s.sent < s.end || (s.fin_wanted && !s.fin_sent));
}

}  // namespace korvel::p2p::internal
