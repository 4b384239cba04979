// Reading and writing relay frames on a TLS stream, shared by the relay server and the
// endpoint's relay client. Everything here runs on one thread (the owner's io_context)
// and reports errors as values; nothing throws.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/steady_timer.hpp>

#include "base/error.h"
#include "platform/p2p/relay_protocol.h"

namespace korvel::p2p::relay {

using TlsStream = asio::ssl::stream<asio::ip::tcp::socket>;

struct Frame {
  FrameType type{};
  std::vector<uint8_t> payload;
};

struct FrameView {
  FrameType type{};
  std::span<const uint8_t> payload;  // valid until the reader's next fill()
};

// Reads frames in large pieces, so that a burst of packets costs few reads and reaches
// the consumer as one batch. The buffer is allocated at the first read and starts small;
// it grows to its full size (about 320 KiB) only for a peer that keeps it full, so idle
// and handshaking connections cost little.
class FrameReader {
 public:
  // The next complete frame already read, nullopt when more bytes are needed, an error
  // for a malformed header or an oversized payload.
  Result<std::optional<FrameView>> next();
  // Reads what the stream has (at least one byte), and what more is already there
  // without waiting. Fails on a closed connection.
  asio::awaitable<Status> fill(TlsStream& s);
  // Reads until one frame is complete.
  asio::awaitable<Result<Frame>> read(TlsStream& s);
  std::size_t capacity() const { return buf_.size(); }
  // Where the next frame begins; the frames next() returned since an earlier value lie
  // between the two.
  std::size_t position() const { return start_; }
  // Hands the buffer over with the frames in [from, position()) and carries on in
  // `spare`, which takes the partial frame after them. The returned buffer's bytes
  // outside that range mean nothing.
  std::vector<uint8_t> take(std::vector<uint8_t> spare);

 private:
  // Room for at least one whole frame after end_.
  void make_room();
  std::vector<uint8_t> buf_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};
// The HTTP head up to the blank line, at most kMaxHttpHead bytes.
asio::awaitable<Result<std::string>> read_http_head(TlsStream& s);
asio::awaitable<Status> write_all(TlsStream& s, std::span<const uint8_t> data);

// The TLS exporter value the auth signature covers.
Result<std::array<uint8_t, 32>> tls_exporter(TlsStream& s);

// Outgoing frames of one connection: appended to one buffer that a single writer task
// drains, so many small frames leave in few TLS records. Bounded: a frame that does not
// fit is dropped (relayed packets are QUIC datagrams, which tolerate loss). Producers
// that can wait should: backlogged() tells when the buffer passed a quarter of its
// bound, and on_drained runs once the writer took it again (on the queue's thread, or on
// the thread that calls close()).
// push(), backlogged(), pending() and close() may be called from any thread; the rest on
// the queue's executor.
class FrameQueue {
 public:
  FrameQueue(asio::any_io_executor ex, std::size_t max_bytes);
  bool backlogged() const;
  std::function<void()> on_drained;
  // False when the frame was dropped (full or closed).
  bool push(FrameType type, std::span<const uint8_t> a, std::span<const uint8_t> b = {});
  // Writes to `s` until close(), end_writer() or a write error. REQUIRES: `s` outlives
  // the call; one writer at a time.
  asio::awaitable<Status> run(TlsStream& s);
  // Ends the running writer and drops what is queued; the queue takes frames again for
  // the next writer.
  void end_writer();
  void close();
  std::size_t pending() const;

 private:
  // What producers on other threads touch; a wake-up they post holds it.
  struct Shared {
    explicit Shared(asio::any_io_executor ex) : wake(ex) {}
    mutable std::mutex mu;
    std::vector<uint8_t> pending;
    bool closed = false;
    bool writer_waits = false;
    asio::steady_timer wake;
  };
  std::size_t max_;
  asio::any_io_executor ex_;
  std::shared_ptr<Shared> sh_;
  uint64_t generation_ = 0;  // under sh_->mu
  std::vector<uint8_t> writing_;
};

// Closes a TCP socket at a deadline unless disarmed: bounds every wait of a task that
// reads or writes it without a timeout of its own. Moving the deadline later is cheap (no
// timer change), so a reader may re-arm it before every read.
class Watchdog {
 public:
  Watchdog(asio::any_io_executor ex, asio::ip::tcp::socket& s);
  void arm(std::chrono::steady_clock::duration d);
  void disarm();
  // The socket moved (into a TLS stream): watch it there.
  void retarget(asio::ip::tcp::socket& s) { s_ = &s; }
  bool fired() const { return fired_; }

 private:
  void start(std::chrono::steady_clock::time_point at);
  asio::ip::tcp::socket* s_;
  asio::steady_timer timer_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  bool running_ = false;
  bool fired_ = false;
  std::shared_ptr<char> alive_ = std::make_shared<char>();
};

}  // namespace korvel::p2p::relay
