// The streams of a connection (I/O thread): their send queues and buffers, what the QUIC
// state reports of them, and the operations of the stream handles.
#include <algorithm>
#include <cstring>

#include "platform/p2p/connection_internal.h"
#include "platform/p2p/endpoint_internal.h"
#include "platform/p2p/handles_internal.h"

namespace korvel::p2p::internal {

namespace {

// Moves stream bytes between the handles and ngtcp2 and keeps the per-stream state both sides
// depend on. Outgoing bytes arrive through stream_write() or a shared SendStage, sit in chunks
// until on_acked() releases them, and are offered to the packet writer through send_queue_.
// Incoming bytes gather in rchunks until serve_reader() hands them over and returns flow-control
// credit. The on_* methods are QUIC events; the rest mostly serve handle operations, which
// complete at once or park a waiter for a later event. A stream's entry goes only when QUIC, the
// handles and the internal queues have all let go of it.
constexpr std::size_t kRecvChunk = 64 << 10;
constexpr std::size_t kPoolBuffers = 32;  // per direction and connection
// Send buffers smaller than this are not kept for reuse: they are cheap to allocate, and
// a pool of them would push out the large ones that writes fill.
constexpr std::size_t kPoolSendMin = 64 << 10;
// Staged pieces up to this size are copied onto the stream's last chunk (or a new one up
// to kShareChunk, twice the last one's bytes) instead of each holding a buffer of its own.
constexpr std::size_t kSharePiece = 16 << 10;
constexpr std::size_t kShareChunk = 64 << 10;

Error stream_closed_error() { return Error(ErrorKind::kClosed, "поток закрыт"); }

// The most specific cause wins: our own reset first, then the code the peer gave, then a stop
// without a known code.
Error stream_send_error(const Stream& s) {
  if (s.locally_reset) return stream_reset_error();
  if (s.stop_code) return Error::make(ErrorKind::kClosed, "узел остановил поток (код {})", *s.stop_code);
  return Error(ErrorKind::kClosed, "узел остановил поток");
}

// Appends the small staged `piece` to the unacknowledged bytes of `s` in its last chunk,
// or in a new chunk that later small pieces share; false when it is better kept as it is.
// A chunk never moves once its bytes may have been sent: only its unused capacity fills.
bool share_chunk(Stream& s, std::vector<uint8_t>& piece) {
  if (piece.size() > kSharePiece || s.chunks.empty()) return false;
  auto& tail = s.chunks.back();
  // The piece must fit into the free capacity: growing the vector would move bytes that QUIC may
  // still need for a retransmission.
  if (tail.capacity() - tail.size() >= piece.size()) {
    // The packet writer may have gone past the last chunk, sent in full: it looks again.
    if (s.scan_index == s.chunks.size()) {
      // With 3 chunks and scan_index 3, the index goes back to 2 and the offset to the start of
      // that last chunk, so the added bytes are found.
      --s.scan_index;
      s.scan_offset -= tail.size();
    }
    tail.insert(tail.end(), piece.begin(), piece.end());
    s.end += piece.size();
    return true;
  }
  // A 10 KiB tail and a 4 KiB piece give a 20 KiB chunk; a 40 KiB tail gives 64 KiB, the cap.
  // Doubling keeps streams with little data small while busy ones soon need few chunks.
  const std::size_t capacity = std::min(kShareChunk, std::max(piece.size(), 2 * tail.size()));
  // The piece already has a buffer that large, so the caller moves it in without a copy and later
  // pieces can fill its spare room.
  if (piece.capacity() >= capacity) return false;
  std::vector<uint8_t> chunk;
  chunk.reserve(capacity);
  chunk.insert(chunk.end(), piece.begin(), piece.end());
  s.end += chunk.size();
  s.chunks.push_back(std::move(chunk));
  return true;
}

}  // namespace

Error stream_reset_error() { return Error(ErrorKind::kClosed, "поток сброшен"); }

// ---------------------------------------------------------------------------------------
// Streams.

Stream& Conn::add_stream(int64_t id, bool local) {
  // A one-way stream has one usable side: sending if we opened it, receiving if the peer did.
  Stream& s = streams_[id];
  s.id = id;
  s.local = local;
  bool bidi = ngtcp2_is_bidi_stream(id);
  s.can_send = bidi || local;
  s.can_recv = bidi || !local;
  return s;
}

Stream* Conn::find_stream(int64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : &it->second;
}

void Conn::maybe_erase_stream(int64_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  Stream& s = it->second;
  // ngtcp2 0.12 never reports a stream the peer opened for sending only as closed, so
  // its credit would never return: it counts as closed once its end was read (or the
  // reader left after the last byte), it was reset, or we stopped it.
  if (!s.local && !ngtcp2_is_bidi_stream(id) && !s.quic_closed &&
      (s.recv_stopped || s.reset_code || (s.fin_received && s.rbytes == 0 && (s.end_read || !s.recv_handle)))) {
    s.quic_closed = true;
  }
  // Ids still listed in send_queue_, dirty_ or incoming_ hold the entry as well, through queued,
  // dirty and unaccepted.
  if (!s.quic_closed || s.send_handle || s.recv_handle || s.unaccepted || s.queued || s.dirty) {
    return;
  }
  // Copied out because s dangles after the erase.
  bool local = s.local;
  bool bidi = ngtcp2_is_bidi_stream(id);
  streams_.erase(it);
  // A peer's stream counts against its limit until our side has let go of it too.
  if (!local && conn_ && (state_ == State::kOpen)) {
    if (bidi) {
      ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
    } else {
      ngtcp2_conn_extend_max_streams_uni(conn_, 1);
    }
    schedule_write();
  }
}

void Conn::queue_send(Stream& s) {
  // The flag keeps a stream in send_queue_ at most once, however many writes come before the
  // packet writer gets to it.
  if (s.queued || !has_pending(s)) return;
  s.queued = true;
  send_queue_.push_back(s.id);
}

// QUIC events note the stream here instead of serving its reader on the spot; the flag keeps its
// id from being listed twice.
void Conn::mark_dirty(Stream& s) {
  if (s.dirty) return;
  s.dirty = true;
  dirty_.push_back(s.id);
}

void Conn::wake_writer(Stream& s) {
  if (s.send_done && s.stage) {
    // What the writer stages from now on goes nowhere: its next write or finish fails.
    std::lock_guard lock(s.stage->mu);
    if (!s.stage->error) s.stage->error = stream_send_error(s);
    s.stage->pieces.clear();
  }
  if (!s.write_waiter) return;
  if (s.send_done) {
    // The slot is emptied before the operation completes, so whatever the completion sets off
    // finds no stale waiter.
    auto w = std::move(s.write_waiter);
    w->complete(std::unexpected(stream_send_error(s)));
    return;
  }
  // Unacknowledged bytes, sent or not, count against the limit. The writer resumes as soon as they
  // are down to it, with a recycled buffer for its next chunk.
  if (s.end - s.acked <= ep_.config().limits.send_buffer) {
    auto w = std::move(s.write_waiter);
    w->complete(take_send_buffer());
  }
}

std::vector<uint8_t> Conn::take_send_buffer() {
  // An empty vector is a valid answer: the writer then allocates for itself.
  if (send_pool_.empty()) return {};
  auto b = std::move(send_pool_.back());
  send_pool_.pop_back();
  return b;
}

std::vector<uint8_t> Conn::take_recv_buffer() {
  std::vector<uint8_t> b;
  if (!recv_pool_.empty()) {
    b = std::move(recv_pool_.back());
    recv_pool_.pop_back();
  }
  b.reserve(kRecvChunk);
  return b;
}

void Conn::keep_buffer(Buffers& pool, std::vector<uint8_t> b, std::size_t min_capacity) {
  // A full pool or a small buffer means the memory is freed here. clear() below keeps the
  // capacity, which is what the pool is for.
  if (pool.size() >= kPoolBuffers || b.capacity() < min_capacity) return;
  b.clear();
  pool.push_back(std::move(b));
}

// The order of the checks decides what a reader sees. A stop or reset hides everything else, but
// buffered data and a received end come before the connection's own error, so bytes that arrived
// before a close can still be read.
void Conn::serve_reader(Stream& s) {
  if (!s.read_waiter || s.read_waiter->done()) {
    s.read_waiter = nullptr;
    return;
  }
  auto& w = s.read_waiter;
  if (s.recv_stopped) {
    std::exchange(w, nullptr)->complete(std::unexpected(Error(ErrorKind::kClosed, "поток остановлен")));
    return;
  }
  if (s.reset_code) {
    std::exchange(w, nullptr)->complete(std::unexpected(
        Error::make(ErrorKind::kClosed, "поток сброшен узлом (код {})", *s.reset_code)));
    return;
  }
  if (!s.rchunks.empty()) {
    ReadChunk out;
    out.data.reserve(s.rchunks.size());
    for (auto& ch : s.rchunks) out.data.push_back(std::move(ch));
    s.rchunks.clear();
    std::size_t n = s.rbytes;
    s.rbytes = 0;
    // The end travels with the last data when it is already known, which saves the reader an extra
    // empty read.
    out.fin = s.fin_received;
    if (out.fin) s.end_read = true;
    if (conn_ && (state_ == State::kOpen)) {
      // Credit goes back only when the reader takes the data, for the stream and the connection
      // alike, so a slow reader holds the peer back instead of growing the buffers.
      ngtcp2_conn_extend_max_stream_offset(conn_, s.id, n);
      ngtcp2_conn_extend_max_offset(conn_, n);
      schedule_write();
    }
    std::exchange(w, nullptr)->complete(std::move(out));
    return;
  }
  if (s.fin_received) {
    s.end_read = true;
    std::exchange(w, nullptr)->complete(ReadChunk{{}, true});
    return;
  }
  if (reason_) {
    std::exchange(w, nullptr)->complete(std::unexpected(closed_error()));
  }
}

int Conn::on_recv_stream_data(uint32_t flags, int64_t id, const uint8_t* data, std::size_t len) {
  Stream* s = find_stream(id);
  if (!s) return 0;
  if (s->recv_stopped || s->reset_code) {
    ngtcp2_conn_extend_max_offset(conn_, len);  // discarded, but the window moves on
    return 0;
  }
  if (len > 0) {
    // Chunks are filled only within their capacity and so never reallocate. With 65000 bytes in a
    // 65536-byte buffer, 1200 more would make 66200, so they start a new one.
    if (s->rchunks.empty() || s->rchunks.back().size() + len > s->rchunks.back().capacity()) {
      s->rchunks.push_back(take_recv_buffer());
      s->rchunks.back().reserve(len);
    }
    auto& back = s->rchunks.back();
    back.insert(back.end(), data, data + len);
    s->rbytes += len;
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin_received = true;
  mark_dirty(*s);
  return 0;
}

int Conn::on_acked(int64_t id, uint64_t offset, uint64_t len) {
  Stream* s = find_stream(id);
  if (!s) return 0;
  // The maximum keeps the mark from ever moving back.
  s->acked = std::max(s->acked, offset + len);
  std::vector<std::vector<uint8_t>> emptied;
  // Only whole chunks are released. With chunks of 1000 and 500 bytes and 1200 acknowledged, the
  // first goes and base_offset becomes 1000; the second stays until 1500.
  while (!s->chunks.empty() && s->base_offset + s->chunks.front().size() <= s->acked) {
    s->base_offset += s->chunks.front().size();
    // Removing the front chunk shifts the others down by one, so the writer's index follows to
    // stay on the same chunk.
    if (s->scan_index > 0) --s->scan_index;
    // Buffers of the stage's piece size go back to the writer through its spare list, others to
    // the connection's pool. They are gathered first so that the stage's lock is taken once, for a
    // short time.
    if (s->stage && s->chunks.front().capacity() == kStagePiece) {
      emptied.push_back(std::move(s->chunks.front()));
    } else {
      keep_buffer(send_pool_, std::move(s->chunks.front()), kPoolSendMin);
    }
    s->chunks.pop_front();
  }
  if (s->stage) {
    std::lock_guard lock(s->stage->mu);
    s->stage->acked.store(s->acked, std::memory_order_release);
    for (auto& b : emptied) {
      if (s->stage->spare.size() >= kStageSpare) break;
      b.clear();
      s->stage->spare.push_back(std::move(b));
    }
  }
  wake_writer(*s);
  // Everything including the end was sent and acknowledged, so those waiting for a stop learn, by
  // an empty value, that none came.
  if (s->fin_sent && s->acked >= s->end) {
    while (auto w = pop_waiter(s->stopped_waiters)) w->complete(std::optional<uint64_t>{});
  }
  return 0;
}

int Conn::on_stream_open(int64_t id) {
  bool bidi = ngtcp2_is_bidi_stream(id);
  add_stream(id, false);
  if (auto w = pop_waiter(accept_waiters_[bidi])) {
    Stream& s = streams_[id];
    // The handle flags are set before the operation completes, or the stream could look abandoned
    // to maybe_erase_stream().
    s.recv_handle = true;
    s.send_handle = bidi;
    w->complete(id);
  } else {
    // Kept until accepted, even once QUIC is done with it: a short stream may have
    // arrived in full already, and it holds the peer's stream credit meanwhile.
    streams_[id].unaccepted = true;
    incoming_[bidi].push_back(id);
  }
  return 0;
}

int Conn::on_stream_close(uint32_t flags, int64_t id, uint64_t code) {
  Stream* s = find_stream(id);
  if (!s) return 0;
  s->quic_closed = true;
  bool with_code = flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET;
  // The stream closed with bytes or its end unacknowledged, so sending failed; a stream that
  // finished properly or that we reset keeps its own outcome.
  if (s->can_send && !s->locally_reset && !(s->fin_sent && s->acked >= s->end)) {
    s->send_done = true;
    if (with_code) s->stop_code = code;
  }
  if (s->can_send) {
    wake_writer(*s);
    std::optional<uint64_t> stop = s->stop_code;
    while (auto w = pop_waiter(s->stopped_waiters)) w->complete(stop);
  }
  if (s->can_recv && !s->fin_received && !s->reset_code && !s->recv_stopped) {
    // Closed before its end arrived: the reader must get an error, not a clean end. Without a code
    // from the peer, 0 stands in.
    s->reset_code = with_code ? code : 0;
  }
  mark_dirty(*s);
  return 0;
}

int Conn::on_stream_reset(int64_t id, uint64_t code) {
  Stream* s = find_stream(id);
  if (!s) return 0;
  s->reset_code = code;
  // Unread bytes still occupy the connection's window. Their credit is returned as they are
  // dropped, or the other streams would slowly lose room.
  if (s->rbytes > 0) ngtcp2_conn_extend_max_offset(conn_, s->rbytes);
  s->rchunks.clear();
  s->rbytes = 0;
  mark_dirty(*s);
  return 0;
}

int Conn::on_extend_max_streams(bool bidi) {
  while (auto w = pop_waiter(open_waiters_[bidi])) {
    int64_t id;
    int rv = bidi ? ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr)
                  : ngtcp2_conn_open_uni_stream(conn_, &id, nullptr);
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) {
      // Put back at the front, so that waiting opens are still served in the order they came.
      open_waiters_[bidi].push_front(w);
      break;
    }
    if (rv != 0) {
      w->complete(std::unexpected(Error::make(ErrorKind::kOther, "поток не открыт: {}", ngtcp2_strerror(rv))));
      continue;
    }
    Stream& s = add_stream(id, true);
    s.send_handle = true;
    s.recv_handle = bidi;
    w->complete(id);
  }
  return 0;
}

int Conn::on_extend_max_stream_data(int64_t id) {
  if (Stream* s = find_stream(id)) {
    s->blocked = false;
    queue_send(*s);
  }
  return 0;
}

// ---------------------------------------------------------------------------------------
// Operations of the handles.

void Conn::open_stream(bool bidi, IoOpPtr<int64_t> op) {
  if (reason_ || state_ != State::kOpen) {
    op->complete(std::unexpected(closed_error()));
    return;
  }
  // When others already wait for stream credit, a newcomer joins the queue rather than overtaking
  // them.
  if (open_waiters_[bidi].empty()) {
    int64_t id;
    int rv = bidi ? ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr)
                  : ngtcp2_conn_open_uni_stream(conn_, &id, nullptr);
    if (rv == 0) {
      Stream& s = add_stream(id, true);
      s.send_handle = true;
      s.recv_handle = bidi;
      op->complete(id);
      return;
    }
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) {
      op->complete(std::unexpected(Error::make(ErrorKind::kOther, "поток не открыт: {}", ngtcp2_strerror(rv))));
      return;
    }
  }
  open_waiters_[bidi].push_back(std::move(op));
}

void Conn::accept_stream(bool bidi, IoOpPtr<int64_t> op) {
  while (!incoming_[bidi].empty()) {
    int64_t id = incoming_[bidi].front();
    incoming_[bidi].pop_front();
    Stream* s = find_stream(id);
    // The stream may be gone by now; its id is skipped and the next one is tried.
    if (!s) continue;
    s->unaccepted = false;
    s->recv_handle = true;
    s->send_handle = bidi;
    op->complete(id);
    return;
  }
  // Checked after the queue, so streams that arrived before the connection ended can still be
  // accepted.
  if (reason_) {
    op->complete(std::unexpected(closed_error()));
    return;
  }
  accept_waiters_[bidi].push_back(std::move(op));
}

void Conn::stream_take_stage(int64_t id, const std::shared_ptr<SendStage>& stage) {
  std::vector<std::vector<uint8_t>> pieces;
  {
    std::lock_guard lock(stage->mu);
    // Cleared under the same lock as the swap: a piece is either in this batch or staged after the
    // flag is down, when a new take can be posted.
    stage->take_posted = false;
    pieces.swap(stage->pieces);
  }
  Stream* s = find_stream(id);
  std::optional<Error> refused;
  if (!s || !s->can_send) {
    refused = stream_closed_error();
  } else if (s->send_done) {
    refused = stream_send_error(*s);
  } else if (reason_) {
    refused = closed_error();
  } else if (s->fin_wanted) {
    refused = Error(ErrorKind::kClosed, "поток уже завершён");
  }
  if (refused) {
    std::lock_guard lock(stage->mu);
    // The staging writer has no operation to complete here, so the refusal is left in the stage.
    // The first error stays, and pieces staged since the swap are dropped too.
    if (!stage->error) stage->error = std::move(*refused);
    stage->pieces.clear();
    return;
  }
  if (!s->stage) {
    s->stage = stage;
    stage->acked.store(s->acked, std::memory_order_release);
  }
  if (pieces.empty()) return;
  for (auto& piece : pieces) {
    if (piece.empty()) continue;
    // base_offset is the stream offset of the front chunk, so it is set anew when a chunk goes
    // into an empty list.
    if (s->chunks.empty()) s->base_offset = s->end;
    if (share_chunk(*s, piece)) continue;
    s->end += piece.size();
    s->chunks.push_back(std::move(piece));
  }
  queue_send(*s);
  schedule_write();
}

void Conn::stream_write(int64_t id, std::vector<uint8_t> chunk, IoOpPtr<std::vector<uint8_t>> op) {
  Stream* s = find_stream(id);
  if (!s || !s->can_send) {
    op->complete(std::unexpected(stream_closed_error()));
    return;
  }
  if (s->send_done) {
    op->complete(std::unexpected(stream_send_error(*s)));
    return;
  }
  if (reason_) {
    op->complete(std::unexpected(closed_error()));
    return;
  }
  if (s->fin_wanted) {
    op->complete(std::unexpected(Error(ErrorKind::kClosed, "поток уже завершён")));
    return;
  }
  if (s->chunks.empty()) s->base_offset = s->end;
  s->end += chunk.size();
  s->chunks.push_back(std::move(chunk));
  queue_send(*s);
  schedule_write();
  // The chunk is accepted either way; the limit only delays the completion. With a limit of 1024
  // KiB and 900 KiB unacknowledged, a 200 KiB write makes 1100 and completes once 76 KiB are
  // acknowledged.
  if (s->end - s->acked <= ep_.config().limits.send_buffer) {
    op->complete(take_send_buffer());
  } else {
    s->write_waiter = std::move(op);
  }
}

Status Conn::stream_finish(int64_t id) {
  Stream* s = find_stream(id);
  if (!s || !s->can_send) return fail(stream_closed_error());
  if (s->send_done) return fail(stream_send_error(*s));
  if (reason_) return fail(closed_error());
  // Success means only that the end is queued, not that it was sent or acknowledged. From here on,
  // further writes are refused.
  s->fin_wanted = true;
  queue_send(*s);
  schedule_write();
  return {};
}

void Conn::stream_reset(int64_t id, uint64_t code) {
  Stream* s = find_stream(id);
  if (!s || !s->can_send || s->send_done || reason_) return;
  // The peer has already acknowledged everything, so there is nothing left to reset.
  if (s->fin_sent && s->acked >= s->end) return;
  ngtcp2_conn_shutdown_stream_write(conn_, id, code);
  // Both flags must be set before wake_writer(), which fails the waiting writer only if send_done
  // is set and picks the error by locally_reset.
  s->send_done = true;
  s->locally_reset = true;
  wake_writer(*s);
  while (auto w = pop_waiter(s->stopped_waiters)) w->complete(std::unexpected(stream_send_error(*s)));
  schedule_write();
}

void Conn::stream_stopped(int64_t id, IoOpPtr<std::optional<uint64_t>> op) {
  Stream* s = find_stream(id);
  if (!s || !s->can_send) {
    op->complete(std::unexpected(stream_closed_error()));
    return;
  }
  // Outcomes already known are answered before reason_ is looked at, so a stop code or a full
  // acknowledgement is reported even after the connection has closed.
  if (s->stop_code) {
    op->complete(s->stop_code);
    return;
  }
  if (s->locally_reset) {
    op->complete(std::unexpected(stream_send_error(*s)));
    return;
  }
  if (s->fin_sent && s->acked >= s->end) {
    op->complete(std::optional<uint64_t>{});
    return;
  }
  // Nothing more goes out and no event will come for it: the stream closed, or the peer
  // stopped it without our hearing its code.
  if (s->send_done || s->quic_closed) {
    op->complete(s->stop_code);
    return;
  }
  if (reason_) {
    op->complete(std::unexpected(closed_error()));
    return;
  }
  s->stopped_waiters.push_back(std::move(op));
}

void Conn::stream_read(int64_t id, Buffers spent, IoOpPtr<ReadChunk> op) {
  // The reader's used buffers are taken back first, so they are recycled even when the read itself
  // is refused.
  for (auto& b : spent) keep_buffer(recv_pool_, std::move(b), kRecvChunk);
  Stream* s = find_stream(id);
  if (!s || !s->can_recv) {
    op->complete(std::unexpected(stream_closed_error()));
    return;
  }
  if (s->read_waiter && !s->read_waiter->done()) {
    op->complete(std::unexpected(Error(ErrorKind::kInvalid, "поток уже читается")));
    return;
  }
  s->read_waiter = std::move(op);
  serve_reader(*s);
  // This read may have taken the end of a peer's one-way stream, which is the point where such a
  // stream counts as closed.
  maybe_erase_stream(id);
}

void Conn::stream_stop(int64_t id, uint64_t code) {
  Stream* s = find_stream(id);
  if (!s || !s->can_recv || s->recv_stopped) return;
  s->recv_stopped = true;
  // QUIC is told only while the peer may still send; after the end or a close there is nothing to
  // stop.
  if (!reason_ && !s->quic_closed && !s->fin_received) {
    ngtcp2_conn_shutdown_stream_read(conn_, id, code);
  }
  if (s->rbytes > 0 && !reason_) ngtcp2_conn_extend_max_offset(conn_, s->rbytes);
  s->rchunks.clear();
  s->rbytes = 0;
  // A read still waiting is completed here with the stopped error.
  serve_reader(*s);
  schedule_write();
}

void Conn::stream_handle_gone(int64_t id, bool send) {
  Stream* s = find_stream(id);
  if (!s) return;
  if (send) {
    s->send_handle = false;
    // Dropping the send handle without finishing ends the stream normally: queued bytes still go
    // out, followed by the end.
    if (!s->send_done && !s->fin_wanted && !reason_) {
      s->fin_wanted = true;
      queue_send(*s);
      schedule_write();
    }
  } else {
    s->recv_handle = false;
    // Unless all data and the end have been taken, the rest is unwanted: stopping drops it and
    // returns its connection credit.
    if (!s->fin_received || s->rbytes > 0) stream_stop(id, 0);
  }
  maybe_erase_stream(id);
}

}  // namespace korvel::p2p::internal
