#include "features/proxy/relay.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>
#include <vector>

#include <asio/buffer.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/os/splice.h"

namespace korvel {
namespace {

using tcp = asio::ip::tcp;

constexpr uint64_t kTurnEvery = 4 * 1024 * 1024;

// The pipe between the sockets of one direction of a tunnel: that direction's one buffer of
// kCopyChunk (32 KiB), held in the kernel, so that the bytes are never copied into memory
// of ours. A larger pipe was not faster: it only spreads the copy over more cache.
constexpr std::size_t kSplicePipe = kCopyChunk;

bool not_ready(const asio::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

asio::awaitable<void> take_turn(uint64_t moved, uint64_t& since_turn) {
  if ((since_turn += moved) < kTurnEvery) co_return;
  since_turn = 0;
  auto executor = co_await asio::this_coro::executor;
  co_await asio::post(executor, asio::use_awaitable);
}

// The bytes move from socket to socket inside the kernel. Ends, as the buffered copy,
// at the end of `from`'s data or the first failure on either side; `*spliceable` turns
// false when the kernel refuses to splice `from` before any byte moved, so that the
// buffered copy takes over.
asio::awaitable<uint64_t> splice_copy(tcp::socket& from, tcp::socket& to, SplicePipe& pipe,
                                      std::atomic<uint64_t>& counter, asio::error_code& ec, bool* spliceable) {
  uint64_t total = 0, since_turn = 0;
  while (!ec) {
    const ssize_t n = pipe.fill(from.native_handle());
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      co_await from.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    if (n < 0 && errno == EINVAL && total == 0) {
      *spliceable = false;
      co_return 0;
    }
    if (n < 0) ec = asio::error_code(errno, asio::system_category());
    if (n <= 0) break;
    while (pipe.held() > 0 && !ec) {
      const ssize_t m = pipe.drain(to.native_handle());
      if (m < 0 && (errno == EAGAIN || errno == EINTR)) {
        co_await to.async_wait(tcp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      if (m < 0) ec = asio::error_code(errno, asio::system_category());
    }
    if (ec) break;
    // Counted once the whole read is written, as the buffered copy counts.
    total += static_cast<uint64_t>(n);
    counter.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
    co_await take_turn(static_cast<uint64_t>(n), since_turn);
  }
  co_return total;
}

// A place among the node's kMaxRelayThreads, given back when destroyed.
class RelaySlot {
 public:
  explicit RelaySlot(TunnelSet& tunnels) : tunnels_(tunnels), taken_(tunnels.take_relay_thread(kMaxRelayThreads)) {}
  ~RelaySlot() {
    if (taken_) tunnels_.give_relay_thread();
  }
  RelaySlot(const RelaySlot&) = delete;
  RelaySlot& operator=(const RelaySlot&) = delete;
  explicit operator bool() const { return taken_; }

 private:
  TunnelSet& tunnels_;
  bool taken_ = false;
};

// A socket taken out of the executor's reactor, so that its readiness wakes no worker
// while the relay thread moves its bytes; given back when destroyed (closed when the
// reactor does not take it back).
class ReleasedSocket {
 public:
  explicit ReleasedSocket(tcp::socket& s) : s_(s) {
    asio::error_code ec;
    protocol_ = s.local_endpoint(ec).protocol();
    if (!ec) fd_ = s.release(ec);
    if (ec) fd_ = -1;
  }
  ~ReleasedSocket() {
    if (fd_ < 0) return;
    asio::error_code ec;
    s_.assign(protocol_, fd_, ec);
    if (ec) ::close(fd_);
  }
  ReleasedSocket(const ReleasedSocket&) = delete;
  ReleasedSocket& operator=(const ReleasedSocket&) = delete;
  int fd() const { return fd_; }

 private:
  tcp::socket& s_;
  tcp protocol_ = tcp::v4();
  int fd_ = -1;
};

// The thread that relays one tunnel; stopped and joined when destroyed, so that it never
// outlives the sockets it moves bytes between.
class RelayThread {
 public:
  RelayThread() : stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~RelayThread() {
    if (!thread_.joinable()) return;
    const uint64_t one = 1;
    // A thread runs only with a valid eventfd (start), and one write of 1 cannot overflow it.
    (void)!::write(stop_.get(), &one, sizeof one);
    thread_.join();
  }
  RelayThread(const RelayThread&) = delete;
  RelayThread& operator=(const RelayThread&) = delete;

  // False when no thread could start.
  bool start(RelayWay up, RelayWay down, std::shared_ptr<Notify> done) {
    if (!stop_) return false;
    try {
      thread_ = std::thread([up, down, done = std::move(done), stop = stop_.get()] {
        ::pthread_setname_np(::pthread_self(), "korvel-relay");
        (void)relay_in_thread(up, down, stop, kSplicePipe);
        done->notify_one();
      });
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

 private:
  OwnedFd stop_;
  std::thread thread_;
};

}  // namespace

asio::awaitable<void> relay_pair(TunnelSet& tunnels, tcp::socket& a_in, tcp::socket& a_out, tcp::socket& b_in,
                                 tcp::socket& b_out, std::atomic<uint64_t>& up, std::atomic<uint64_t>& down,
                                 NoChunkHook hook) {
  bool relayed = false;
  if (RelaySlot slot(tunnels); slot && &a_in == &a_out && &b_in == &b_out) {
    ReleasedSocket a(a_in), b(b_in);
    auto done = std::make_shared<Notify>();
    RelayThread thread;
    if (a.fd() >= 0 && b.fd() >= 0 && thread.start({a.fd(), b.fd(), &up}, {b.fd(), a.fd(), &down}, done)) {
      relayed = true;
      try {
        co_await done->wait();
      } catch (const std::system_error&) {
        // Cancelled: the thread is stopped and joined on the way out.
      }
    }
  }
  if (relayed) co_return;
  co_await relay_both(a_in, a_out, b_in, b_out, up, down, hook);
}

asio::awaitable<uint64_t> tcp_bulk_copy(tcp::socket& from, tcp::socket& to, std::atomic<uint64_t>& counter) {
  uint64_t total = 0, since_turn = 0;
  asio::error_code ec;
  from.non_blocking(true, ec);
  if (!ec) to.non_blocking(true, ec);
  if (auto pipe = SplicePipe::open(kSplicePipe); pipe && !ec) {
    bool spliceable = true;
    total = co_await splice_copy(from, to, *pipe, counter, ec, &spliceable);
    if (spliceable) {
      copy_shutdown_send(to);
      co_return total;
    }
  }
  std::vector<uint8_t> buf(kCopyChunk);
  while (!ec) {
    const std::size_t n = from.read_some(asio::buffer(buf), ec);
    if (not_ready(ec)) {
      ec = {};
      co_await from.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    if (ec || n == 0) break;
    for (std::size_t at = 0; at < n && !ec;) {
      at += to.write_some(asio::buffer(buf.data() + at, n - at), ec);
      if (not_ready(ec)) {
        ec = {};
        co_await to.async_wait(tcp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
      }
    }
    if (ec) break;
    total += n;
    counter.fetch_add(n, std::memory_order_relaxed);
    co_await take_turn(n, since_turn);
  }
  copy_shutdown_send(to);
  co_return total;
}

}  // namespace korvel
