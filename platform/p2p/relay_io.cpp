#include "platform/p2p/relay_io.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>

#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace korvel::p2p::relay {

namespace {

Error io_error(const asio::error_code& ec) {
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
    return Error(ErrorKind::kClosed, "relay закрыл соединение");
  }
  if (ec == asio::error::operation_aborted) return Error(ErrorKind::kCancelled, "операция отменена");
  return Error::make(ErrorKind::kIo, "обмен с relay прерван: {}", ec.message());
}

}  // namespace

constexpr std::size_t kReadPiece = 256 << 10;
constexpr std::size_t kFirstBuffer = 16 << 10;
constexpr std::size_t kFullBuffer = kReadPiece + kFrameHeader + kMaxFramePayload;

Result<std::optional<FrameView>> FrameReader::next() {
  std::size_t have = end_ - start_;
  if (have < kFrameHeader) return std::optional<FrameView>{};
  auto head = parse_frame_header(std::span<const uint8_t, kFrameHeader>(buf_.data() + start_, kFrameHeader));
  if (!head) return fail(head.error());
  if (have < kFrameHeader + head->second) return std::optional<FrameView>{};
  FrameView v{head->first, std::span<const uint8_t>(buf_.data() + start_ + kFrameHeader, head->second)};
  start_ += kFrameHeader + head->second;
  return std::optional<FrameView>{v};
}

void FrameReader::make_room() {
  if (start_ == end_) start_ = end_ = 0;
  if (buf_.empty()) buf_.resize(kFirstBuffer);
  // A partial frame whose header is in: the buffer must hold all of it.
  std::size_t need = kFrameHeader;
  if (end_ - start_ >= kFrameHeader) {
    auto head = parse_frame_header(std::span<const uint8_t, kFrameHeader>(buf_.data() + start_, kFrameHeader));
    if (head) need = kFrameHeader + head->second;
  }
  if (buf_.size() - start_ >= need && buf_.size() > end_) return;
  if (start_ > 0) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (buf_.size() < need || buf_.size() == end_) buf_.resize(std::max(need, kFullBuffer));
}

std::vector<uint8_t> FrameReader::take(std::vector<uint8_t> spare) {
  // The same size, so that the read pattern (and the room make_room keeps) does not change.
  if (spare.size() != buf_.size()) spare.resize(buf_.size());
  std::memcpy(spare.data(), buf_.data() + start_, end_ - start_);
  end_ -= start_;
  start_ = 0;
  std::swap(spare, buf_);
  return spare;
}

asio::awaitable<Status> FrameReader::fill(TlsStream& s) {
  make_room();
  asio::error_code ec;
  std::size_t n = co_await s.async_read_some(asio::buffer(buf_.data() + end_, buf_.size() - end_),
                                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(io_error(ec));
  end_ += n;
  // A peer that keeps the buffer full gets the large one.
  if (end_ == buf_.size() && buf_.size() < kFullBuffer) make_room();
  // Take what already arrived too, up to a piece: one batch for the consumer means fewer
  // wake-ups and fewer answers (QUIC acknowledges per batch).
  std::size_t got = n;
  while (got < kReadPiece && end_ < buf_.size()) {
    SSL* ssl = s.native_handle();
    bool more = SSL_pending(ssl) > 0 || BIO_ctrl_pending(SSL_get_rbio(ssl)) > 0 ||
                s.lowest_layer().available(ec) > 0;
    if (ec || !more) break;
    n = co_await s.async_read_some(asio::buffer(buf_.data() + end_, buf_.size() - end_),
                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;  // reported by the next fill, after this batch
    end_ += n;
    got += n;
  }
  co_return Status{};
}

asio::awaitable<Result<Frame>> FrameReader::read(TlsStream& s) {
  for (;;) {
    auto v = next();
    if (!v) co_return fail(v.error());
    if (*v) {
      Frame f;
      f.type = (*v)->type;
      f.payload.assign((*v)->payload.begin(), (*v)->payload.end());
      co_return f;
    }
    auto ok = co_await fill(s);
    if (!ok) co_return fail(ok.error());
  }
}

asio::awaitable<Result<std::string>> read_http_head(TlsStream& s) {
  // Byte-wise reads through a small buffer would be slow; the head is short and the
  // peer sends nothing after it until we answer, so reading ahead is safe only up to the
  // blank line: read in pieces and stop exactly there.
  std::string head;
  std::array<char, 1> c;
  asio::error_code ec;
  while (head.size() < kMaxHttpHead) {
    co_await asio::async_read(s, asio::buffer(c), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(io_error(ec));
    head.push_back(c[0]);
    if (head.ends_with("\r\n\r\n")) co_return head;
  }
  co_return fail(ErrorKind::kLimit, "заголовок HTTP больше {} байт", kMaxHttpHead);
}

asio::awaitable<Status> write_all(TlsStream& s, std::span<const uint8_t> data) {
  asio::error_code ec;
  co_await asio::async_write(s, asio::buffer(data.data(), data.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(io_error(ec));
  co_return Status{};
}

Result<std::array<uint8_t, 32>> tls_exporter(TlsStream& s) {
  std::array<uint8_t, 32> out;
  if (SSL_export_keying_material(s.native_handle(), out.data(), out.size(), kExporterLabel.data(),
                                 kExporterLabel.size(), nullptr, 0, 0) != 1) {
    return fail(ErrorKind::kCrypto, "TLS: значение для подписи не получено");
  }
  return out;
}

// ---------------------------------------------------------------------------------------

FrameQueue::FrameQueue(asio::any_io_executor ex, std::size_t max_bytes)
    : max_(max_bytes), ex_(ex), sh_(std::make_shared<Shared>(ex)) {
  sh_->wake.expires_at(asio::steady_timer::time_point::max());
}

bool FrameQueue::backlogged() const {
  std::lock_guard lock(sh_->mu);
  return sh_->pending.size() >= max_ / 4;
}

std::size_t FrameQueue::pending() const {
  std::lock_guard lock(sh_->mu);
  return sh_->pending.size();
}

bool FrameQueue::push(FrameType type, std::span<const uint8_t> a, std::span<const uint8_t> b) {
  std::size_t len = kFrameHeader + a.size() + b.size();
  bool wake = false;
  {
    std::lock_guard lock(sh_->mu);
    if (sh_->closed) return false;
    if (!sh_->pending.empty() && sh_->pending.size() + len > max_) return false;
    append_frame(sh_->pending, type, a, b);
    wake = sh_->writer_waits;
    sh_->writer_waits = false;
  }
  // The timer belongs to the writer's thread; the handler keeps it alive.
  if (wake) asio::post(ex_, [sh = sh_] { sh->wake.cancel(); });
  return true;
}

asio::awaitable<Status> FrameQueue::run(TlsStream& s) {
  const uint64_t gen = generation_;
  for (;;) {
    {
      std::lock_guard lock(sh_->mu);
      if (sh_->closed || gen != generation_) break;
      if (sh_->pending.empty()) {
        sh_->writer_waits = true;
      } else {
        writing_.clear();
        std::swap(writing_, sh_->pending);
      }
    }
    if (writing_.empty()) {
      // A push between the unlock and this wait posts its wake-up to this thread, so it
      // runs only once the wait started.
      asio::error_code ec;
      sh_->wake.expires_at(asio::steady_timer::time_point::max());
      co_await sh_->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    // The buffer is free again while this write runs: waiting producers go on now, so
    // the next write finds their frames ready.
    if (on_drained) on_drained();
    auto ok = co_await write_all(s, writing_);
    if (!ok) co_return ok;
    writing_.clear();
    if (writing_.capacity() > 4 * max_) writing_ = {};
  }
  co_return Status{};
}

void FrameQueue::end_writer() {
  {
    std::lock_guard lock(sh_->mu);
    ++generation_;
    sh_->pending.clear();
    sh_->writer_waits = false;
  }
  sh_->wake.cancel();
  if (on_drained) on_drained();
}

void FrameQueue::close() {
  {
    std::lock_guard lock(sh_->mu);
    sh_->closed = true;
    sh_->pending.clear();
    sh_->writer_waits = false;
  }
  // From any thread: the timer belongs to the writer's.
  asio::post(ex_, [sh = sh_] { sh->wake.cancel(); });
  if (on_drained) on_drained();
}

// ---------------------------------------------------------------------------------------

Watchdog::Watchdog(asio::any_io_executor ex, asio::ip::tcp::socket& s) : s_(&s), timer_(ex) {}

void Watchdog::arm(std::chrono::steady_clock::duration d) {
  deadline_ = std::chrono::steady_clock::now() + d;
  // A running timer that fires no later is left alone: it looks at the deadline then.
  if (!running_ || timer_.expiry() > deadline_) start(deadline_);
}

void Watchdog::start(std::chrono::steady_clock::time_point at) {
  running_ = true;
  timer_.expires_at(at);  // cancels an earlier wait, whose handler then returns at once
  timer_.async_wait([this, alive = std::weak_ptr<char>(alive_)](asio::error_code ec) {
    // Cancelled, or completed just before the watchdog went away.
    if (ec || alive.expired()) return;
    if (std::chrono::steady_clock::now() < deadline_) {
      start(deadline_);
      return;
    }
    running_ = false;
    fired_ = true;
    asio::error_code ignored;
    s_->cancel(ignored);
    s_->close(ignored);
  });
}

void Watchdog::disarm() {
  deadline_ = std::chrono::steady_clock::time_point::max();
  running_ = false;
  timer_.cancel();
}

}  // namespace korvel::p2p::relay
