#include "features/proxy/relay.h"

#include <cerrno>
#include <vector>

#include <asio/buffer.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/os/splice.h"

namespace korvel {
namespace {

using tcp = asio::ip::tcp;

constexpr std::size_t kBulkChunk = 256 * 1024;
constexpr uint64_t kTurnEvery = 4 * 1024 * 1024;

// The pipe between the sockets of one direction of a direct tunnel.
constexpr std::size_t kSplicePipe = 1024 * 1024;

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
      if (m < 0) {
        ec = asio::error_code(errno, asio::system_category());
        break;
      }
      total += static_cast<uint64_t>(m);
      counter.fetch_add(static_cast<uint64_t>(m), std::memory_order_relaxed);
    }
    if (!ec) co_await take_turn(static_cast<uint64_t>(n), since_turn);
  }
  co_return total;
}

}  // namespace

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
    if (n == buf.size() && buf.size() < kBulkChunk) buf.resize(kBulkChunk);
    co_await take_turn(n, since_turn);
  }
  copy_shutdown_send(to);
  co_return total;
}

}  // namespace korvel
