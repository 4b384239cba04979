// The thread-safe handles: each call posts its work to the I/O thread and waits there.
#include <algorithm>
#include <cstring>

#include "base/runtime.h"
#include "platform/p2p/connection_internal.h"
#include "platform/p2p/endpoint_internal.h"
#include "platform/p2p/handles_internal.h"
#include "platform/p2p/router_internal.h"

namespace korvel::p2p {

using internal::Access;
using internal::Conn;
using internal::ConnHandle;
using internal::IoOpPtr;
using internal::ReadChunk;
using internal::StreamHandle;
using internal::Unit;

namespace {

constexpr std::size_t kWriteChunk = 256 << 10;

Error handle_closed_error(const ConnHandle& h) {
  std::lock_guard lock(h.status->mu);
  if (h.status->reason) return Error(ErrorKind::kClosed, close_reason_text(*h.status->reason));
  return internal::closed_endpoint_error();
}

Error moved_stream_error() { return Error(ErrorKind::kClosed, "поток закрыт"); }

// Runs fn(conn, op) on the I/O thread for the connection of `h`.
template <typename X, typename Fn>
asio::awaitable<Result<X>> on_conn(const std::shared_ptr<ConnHandle>& h, Fn fn) {
  return internal::io_call<X>(
      h->ep, [h, fn = std::move(fn)](IoOpPtr<X> op) mutable {
        Conn* c = h->ep->find(h->serial);
        if (!c) {
          op->complete(std::unexpected(handle_closed_error(*h)));
          return;
        }
        fn(*c, std::move(op));
      });
}

// The operations the coroutines below wait for. They are plain functions on purpose: g++ 12
// mis-compiles lambdas with captures built inside a coroutine body (the captured objects
// are copied bitwise), so every capture is made here, outside any coroutine.
asio::awaitable<Result<int64_t>> op_open(const std::shared_ptr<ConnHandle>& h, bool bidi) {
  return on_conn<int64_t>(h, [bidi](Conn& c, IoOpPtr<int64_t> op) { c.open_stream(bidi, std::move(op)); });
}

asio::awaitable<Result<int64_t>> op_accept(const std::shared_ptr<ConnHandle>& h, bool bidi) {
  return on_conn<int64_t>(h, [bidi](Conn& c, IoOpPtr<int64_t> op) { c.accept_stream(bidi, std::move(op)); });
}

asio::awaitable<Result<std::vector<uint8_t>>> op_write(const std::shared_ptr<ConnHandle>& h, int64_t id,
                                                       std::shared_ptr<internal::SendStage> stage,
                                                       std::vector<uint8_t> chunk) {
  return on_conn<std::vector<uint8_t>>(
      h, [id, stage = std::move(stage), chunk = std::move(chunk)](Conn& c, IoOpPtr<std::vector<uint8_t>> op) mutable {
        // Staged bytes are older than this chunk.
        c.stream_take_stage(id, stage);
        c.stream_write(id, std::move(chunk), std::move(op));
      });
}

// Runs on the I/O thread: the staged bytes go onto the stream's send queue.
void take_stage(const std::shared_ptr<StreamHandle>& h) {
  if (Conn* c = h->conn->ep->find(h->conn->serial)) {
    c->stream_take_stage(h->id, h->stage);
    return;
  }
  std::lock_guard lock(h->stage->mu);
  h->stage->take_posted = false;
  h->stage->pieces.clear();
  if (!h->stage->error) h->stage->error = handle_closed_error(*h->conn);
}

// An empty piece for the next `need` bytes of a write. REQUIRES: st.mu held.
std::vector<uint8_t> new_stage_piece(internal::SendStage& st, std::size_t need) {
  const std::size_t before = st.pieces.empty() ? 0 : st.pieces.back().size();
  const std::size_t capacity = std::min(internal::kStagePiece, std::max(need, 2 * before));
  std::vector<uint8_t> piece;
  if (capacity == internal::kStagePiece && !st.spare.empty()) {
    piece = std::move(st.spare.back());
    st.spare.pop_back();
  }
  piece.reserve(capacity);
  return piece;
}

// Stages as much of `data` as the send buffer has room for, without waiting; the count
// staged. Fails with the stream's error once it can no longer send.
Result<std::size_t> stage_some(const std::shared_ptr<StreamHandle>& h, std::span<const uint8_t> data) {
  internal::SendStage& st = *h->stage;
  const uint64_t limit = h->conn->ep->config().limits.send_buffer;
  bool post = false;
  std::size_t n = 0;
  {
    std::lock_guard lock(st.mu);
    if (st.finished) return fail(ErrorKind::kClosed, "поток уже завершён");
    if (st.error) return fail(*st.error);
    const uint64_t held = st.written - st.acked.load(std::memory_order_acquire);
    if (held >= limit) return std::size_t{0};
    n = static_cast<std::size_t>(std::min<uint64_t>(limit - held, data.size()));
    std::size_t off = 0;
    while (off < n) {
      if (st.pieces.empty() || st.pieces.back().size() == st.pieces.back().capacity()) {
        st.pieces.push_back(new_stage_piece(st, n - off));
      }
      auto& back = st.pieces.back();
      const std::size_t take = std::min(n - off, back.capacity() - back.size());
      back.insert(back.end(), data.begin() + off, data.begin() + off + take);
      off += take;
    }
    st.written += n;
    if (!st.take_posted) post = st.take_posted = true;
  }
  if (post && !h->conn->ep->post([h] { take_stage(h); })) {
    std::lock_guard lock(st.mu);
    st.take_posted = false;
    st.pieces.clear();
    if (!st.error) st.error = internal::closed_endpoint_error();
    return fail(*st.error);
  }
  return n;
}

asio::awaitable<Result<ReadChunk>> op_read(const std::shared_ptr<ConnHandle>& h, int64_t id,
                                           internal::Buffers spent) {
  return on_conn<ReadChunk>(h, [id, spent = std::move(spent)](Conn& c, IoOpPtr<ReadChunk> op) mutable {
    c.stream_read(id, std::move(spent), std::move(op));
  });
}

asio::awaitable<Result<std::optional<uint64_t>>> op_stopped(const std::shared_ptr<ConnHandle>& h,
                                                            int64_t id) {
  return on_conn<std::optional<uint64_t>>(h, [id](Conn& c, IoOpPtr<std::optional<uint64_t>> op) {
    c.stream_stopped(id, std::move(op));
  });
}

asio::awaitable<Result<CloseReason>> op_closed(const std::shared_ptr<ConnHandle>& h) {
  return on_conn<CloseReason>(h, [](Conn& c, IoOpPtr<CloseReason> op) { c.wait_closed(std::move(op)); });
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Connection.

NodeId Connection::remote_node_id() const { return h_->status->remote_id; }
const std::string& Connection::alpn() const { return h_->status->alpn; }

SocketAddr Connection::remote_address() const {
  std::lock_guard lock(h_->status->mu);
  return h_->status->remote;
}

asio::awaitable<Result<BiStream>> Connection::open_bi() {
  auto id = co_await op_open(h_, true);
  if (!id) co_return fail(id.error());
  co_return BiStream(Access::send(std::make_shared<StreamHandle>(h_, *id, true)),
                     Access::recv(std::make_shared<StreamHandle>(h_, *id, false)));
}

asio::awaitable<Result<SendStream>> Connection::open_uni() {
  auto id = co_await op_open(h_, false);
  if (!id) co_return fail(id.error());
  co_return Access::send(std::make_shared<StreamHandle>(h_, *id, true));
}

asio::awaitable<Result<BiStream>> Connection::accept_bi() {
  auto id = co_await op_accept(h_, true);
  if (!id) co_return fail(id.error());
  co_return BiStream(Access::send(std::make_shared<StreamHandle>(h_, *id, true)),
                     Access::recv(std::make_shared<StreamHandle>(h_, *id, false)));
}

asio::awaitable<Result<RecvStream>> Connection::accept_uni() {
  auto id = co_await op_accept(h_, false);
  if (!id) co_return fail(id.error());
  co_return Access::recv(std::make_shared<StreamHandle>(h_, *id, false));
}

Status Connection::send_datagram(std::span<const uint8_t> data) {
  if (h_->status->closed.load()) return fail(handle_closed_error(*h_));
  std::size_t max = h_->status->max_datagram.load();
  if (max == 0) return fail(ErrorKind::kUnsupported, "узел не принимает датаграммы");
  if (data.size() > max) return fail(ErrorKind::kLimit, "датаграмма больше {} байт", max);
  std::vector<uint8_t> copy(data.begin(), data.end());
  bool posted = h_->ep->post([h = h_, copy = std::move(copy)]() mutable {
    // A datagram may be lost on the way anyway; one that cannot go out is such a loss.
    if (Conn* c = h->ep->find(h->serial)) (void)c->send_datagram(std::move(copy));
  });
  if (!posted) return fail(internal::closed_endpoint_error());
  return {};
}

asio::awaitable<Result<std::vector<uint8_t>>> Connection::read_datagram() {
  return on_conn<std::vector<uint8_t>>(
      h_, [](Conn& c, IoOpPtr<std::vector<uint8_t>> op) { c.read_datagram(std::move(op)); });
}

std::size_t Connection::max_datagram_size() const { return h_->status->max_datagram.load(); }

void Connection::close(uint64_t code, std::string_view reason) {
  if (h_->status->closed.load()) return;
  std::string r(reason.substr(0, 1024));
  h_->ep->post([h = h_, code, r = std::move(r)] {
    if (Conn* c = h->ep->find(h->serial)) c->close_app(code, r);
  });
}

bool Connection::is_closed() const { return h_->status->closed.load(); }

std::optional<CloseReason> Connection::close_reason() const {
  std::lock_guard lock(h_->status->mu);
  return h_->status->reason;
}

asio::awaitable<CloseReason> Connection::closed() {
  auto r = co_await op_closed(h_);
  if (r) co_return *r;
  if (auto known = close_reason()) co_return *known;
  co_return LocallyClosed{};
}

std::vector<PathInfo> Connection::paths() const {
  if (is_closed()) return {};
  std::vector<PathInfo> out;
  {
    std::lock_guard lock(h_->status->mu);
    out = h_->status->paths;
  }
  if (out.empty()) {
    PathInfo p;
    p.kind = PathInfo::Direct{remote_address()};
    p.selected = true;
    out.push_back(std::move(p));
  }
  // The selected path carries the QUIC packets, whose round trip is the better figure.
  for (auto& p : out) {
    if (p.selected) {
      if (auto r = rtt()) p.rtt_ms = static_cast<double>(r->count()) / 1000.0;
    }
  }
  return out;
}

std::optional<std::chrono::microseconds> Connection::rtt() const {
  uint64_t us = h_->status->rtt_us.load();
  if (us == 0) return std::nullopt;
  return std::chrono::microseconds(us);
}

// ---------------------------------------------------------------------------------------
// SendStream.

SendStream::SendStream(std::shared_ptr<StreamHandle> h) : h_(std::move(h)) {}
SendStream::SendStream(SendStream&&) noexcept = default;
SendStream& SendStream::operator=(SendStream&&) noexcept = default;
SendStream::~SendStream() = default;

int64_t SendStream::id() const { return h_ ? h_->id : -1; }

asio::awaitable<Status> SendStream::write_all(std::span<const uint8_t> data) {
  if (!h_) co_return fail(moved_stream_error());
  if (h_->conn->status->closed.load()) co_return fail(handle_closed_error(*h_->conn));
  std::size_t off = 0;
  while (off < data.size()) {
    // While the send buffer has room the bytes are staged and the call goes on without
    // waiting for the I/O thread.
    auto staged = stage_some(h_, data.subspan(off));
    if (!staged) co_return fail(staged.error());
    off += *staged;
    if (off == data.size()) break;
    // The buffer is full: the next piece goes with a write that waits for room. The copy
    // is made here, on the caller's thread, so that the I/O thread only moves it; into a
    // buffer that came back from an earlier write where there is one.
    std::size_t n = std::min(kWriteChunk, data.size() - off);
    std::vector<uint8_t> chunk = std::move(spare_);
    chunk.assign(data.begin() + off, data.begin() + off + n);
    {
      std::lock_guard lock(h_->stage->mu);
      h_->stage->written += n;
    }
    auto r = co_await op_write(h_->conn, h_->id, h_->stage, std::move(chunk));
    if (!r) co_return fail(r.error());
    spare_ = std::move(*r);
    off += n;
  }
  co_return Status{};
}

Result<std::size_t> SendStream::write_now(std::span<const uint8_t> data) {
  if (!h_) return fail(moved_stream_error());
  if (h_->conn->status->closed.load()) return fail(handle_closed_error(*h_->conn));
  return stage_some(h_, data);
}

asio::awaitable<Status> SendStream::write_all(std::string_view data) {
  co_return co_await write_all(std::span<const uint8_t>(
      reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

Status SendStream::finish() {
  if (!h_) return fail(moved_stream_error());
  if (h_->conn->status->closed.load()) return fail(handle_closed_error(*h_->conn));
  {
    // Not the stage's error: a peer that answered and stopped reading before this call
    // must still let the caller go on to read its answer, as a finish did before writes
    // were staged.
    std::lock_guard lock(h_->stage->mu);
    h_->stage->finished = true;
  }
  // Runs on the I/O thread, after the staged bytes; a finish that fails there (the peer
  // stopped the stream meanwhile) shows in the next write or in stopped().
  bool posted = h_->conn->ep->post([h = h_] {
    if (Conn* c = h->conn->ep->find(h->conn->serial)) {
      c->stream_take_stage(h->id, h->stage);
      (void)c->stream_finish(h->id);
    }
  });
  if (!posted) return fail(internal::closed_endpoint_error());
  return {};
}

void SendStream::reset(uint64_t code) {
  if (!h_) return;
  {
    // Writes made after this call fail at once, as they did when every write went to the
    // I/O thread behind the reset; what was staged before is taken ahead of it.
    std::lock_guard lock(h_->stage->mu);
    if (!h_->stage->error) h_->stage->error = internal::stream_reset_error();
  }
  h_->conn->ep->post([h = h_, code] {
    if (Conn* c = h->conn->ep->find(h->conn->serial)) c->stream_reset(h->id, code);
  });
}

asio::awaitable<Result<std::optional<uint64_t>>> SendStream::stopped() {
  if (!h_) co_return fail(moved_stream_error());
  co_return co_await op_stopped(h_->conn, h_->id);
}

// ---------------------------------------------------------------------------------------
// RecvStream.

RecvStream::RecvStream(std::shared_ptr<StreamHandle> h) : h_(std::move(h)) {}
RecvStream::RecvStream(RecvStream&&) noexcept = default;
RecvStream& RecvStream::operator=(RecvStream&&) noexcept = default;
RecvStream::~RecvStream() = default;

int64_t RecvStream::id() const { return h_ ? h_->id : -1; }

asio::awaitable<Result<std::size_t>> RecvStream::read_some(std::span<uint8_t> out) {
  if (!h_) co_return fail(moved_stream_error());
  if (out.empty()) co_return std::size_t{0};
  while (pending_index_ >= pending_.size()) {
    if (end_) co_return std::size_t{0};
    for (auto& b : pending_) spent_.push_back(std::move(b));
    pending_.clear();
    pending_index_ = 0;
    pending_pos_ = 0;
    auto r = co_await op_read(h_->conn, h_->id, std::exchange(spent_, {}));
    if (!r) co_return fail(r.error());
    pending_ = std::move(r->data);
    std::erase_if(pending_, [](const std::vector<uint8_t>& b) { return b.empty(); });
    end_ = r->fin;
  }
  // Fills `out` across chunks: one call may take everything handed over.
  std::size_t n = 0;
  while (n < out.size() && pending_index_ < pending_.size()) {
    const auto& chunk = pending_[pending_index_];
    std::size_t take = std::min(out.size() - n, chunk.size() - pending_pos_);
    std::memcpy(out.data() + n, chunk.data() + pending_pos_, take);
    n += take;
    pending_pos_ += take;
    if (pending_pos_ >= chunk.size()) {
      ++pending_index_;
      pending_pos_ = 0;
    }
  }
  co_return n;
}

asio::awaitable<Status> RecvStream::read_exact(std::span<uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    auto n = co_await read_some(out.subspan(got));
    if (!n) co_return fail(n.error());
    if (*n == 0) {
      co_return fail(ErrorKind::kClosed, "stream finished early ({} bytes read)", got);
    }
    got += *n;
  }
  co_return Status{};
}

asio::awaitable<Result<std::vector<uint8_t>>> RecvStream::read_exact(std::size_t n) {
  std::vector<uint8_t> out(n);
  auto ok = co_await read_exact(std::span<uint8_t>(out));
  if (!ok) co_return fail(ok.error());
  co_return out;
}

asio::awaitable<Result<std::vector<uint8_t>>> RecvStream::read_to_end(std::size_t limit) {
  std::vector<uint8_t> out;
  uint8_t buf[64 << 10];
  for (;;) {
    auto n = co_await read_some(std::span<uint8_t>(buf, sizeof buf));
    if (!n) co_return fail(n.error());
    if (*n == 0) co_return out;
    if (out.size() + *n > limit) {
      stop(0);
      co_return fail(ErrorKind::kLimit, "поток длиннее {} байт", limit);
    }
    out.insert(out.end(), buf, buf + *n);
  }
}

void RecvStream::stop(uint64_t code) {
  if (!h_) return;
  end_ = true;
  pending_.clear();
  pending_index_ = 0;
  pending_pos_ = 0;
  h_->conn->ep->post([h = h_, code] {
    if (Conn* c = h->conn->ep->find(h->conn->serial)) c->stream_stop(h->id, code);
  });
}

namespace internal {

ConnHandle::~ConnHandle() {
  if (status->closed.load()) return;
  ep->post([ep = ep, serial = serial] {
    if (Conn* c = ep->find(serial)) c->close_app(0, {});
  });
}

StreamHandle::~StreamHandle() {
  conn->ep->post([conn = conn, id = id, send = is_send, stage = std::move(stage)] {
    if (Conn* c = conn->ep->find(conn->serial)) {
      // Bytes staged before the last handle went still go, ahead of the end.
      if (stage) c->stream_take_stage(id, stage);
      c->stream_handle_gone(id, send);
    }
  });
}

std::shared_ptr<EndpointCore> Access::core_ptr(const Endpoint& ep) {
  return ep.core().shared_from_this();
}

}  // namespace internal

// ---------------------------------------------------------------------------------------
// Router.

SocketAddr Incoming::remote_address() const { return conn_.remote_address(); }
NodeId Incoming::remote_node_id() const { return conn_.remote_node_id(); }
const std::string& Incoming::alpn() const { return conn_.alpn(); }
asio::awaitable<Result<Connection>> Incoming::accept() { co_return conn_; }

asio::awaitable<Result<Connection>> ProtocolHandler::on_connecting(Incoming incoming) {
  co_return co_await incoming.accept();
}

namespace internal {

namespace {

asio::awaitable<void> run_handler(std::shared_ptr<ProtocolHandler> h, Connection conn) {
  // Named, not a temporary in the co_await expression: g++ 12 may destroy such a
  // temporary twice.
  Incoming incoming = Access::incoming(conn);
  auto accepted = co_await h->on_connecting(std::move(incoming));
  if (!accepted) {
    conn.close(0, "отклонено");
    co_return;
  }
  co_await h->accept(std::move(*accepted));
}

}  // namespace

void RouterCore::dispatch(Connection conn) const {
  auto it = handlers.find(conn.alpn());
  if (it == handlers.end()) {
    conn.close(0, "нет обработчика");
    return;
  }
  // The task set gives each task a strand of its own, so that its cancellation never
  // races its completions.
  std::string name = "обработчик " + it->second->debug_name();
  tasks->spawn(ex, run_handler(it->second, std::move(conn)), std::move(name));
}

RouterCore::RouterCore() : tasks(std::make_unique<TaskSet>()) {}
RouterCore::~RouterCore() = default;

void RouterCore::shutdown_all() const {
  for (const auto& a : alpns) handlers.at(a)->shutdown();
}

}  // namespace internal

Router::Builder::Builder(Endpoint ep, asio::any_io_executor ex) : ep_(std::move(ep)), ex_(std::move(ex)) {}

Router::Builder& Router::Builder::accept(std::string alpn, std::shared_ptr<ProtocolHandler> handler) {
  handlers_.emplace_back(std::move(alpn), std::move(handler));
  return *this;
}

Result<Router> Router::Builder::spawn() {
  auto core = std::make_shared<internal::RouterCore>();
  core->ex = ex_;
  for (auto& [alpn, h] : handlers_) {
    if (alpn.empty() || alpn.size() > 255) {
      return fail(ErrorKind::kInvalid, "недопустимое имя протокола «{}»", alpn);
    }
    if (!h) return fail(ErrorKind::kInvalid, "нет обработчика для «{}»", alpn);
    if (!core->handlers.emplace(alpn, h).second) {
      return fail(ErrorKind::kInvalid, "протокол «{}» зарегистрирован дважды", alpn);
    }
    core->alpns.push_back(alpn);
  }
  if (auto ok = Access::core(ep_).set_router(core); !ok) return fail(ok.error());
  return Access::router(std::move(core));
}

Router::Builder Router::builder(Endpoint endpoint, asio::any_io_executor handler_executor) {
  return Access::builder(std::move(endpoint), std::move(handler_executor));
}

std::shared_ptr<ProtocolHandler> Router::handler(std::string_view alpn) const {
  auto it = core_->handlers.find(std::string(alpn));
  return it == core_->handlers.end() ? nullptr : it->second;
}

std::vector<std::string> Router::alpns() const { return core_->alpns; }

}  // namespace korvel::p2p
