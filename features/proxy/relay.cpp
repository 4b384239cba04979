#include "features/proxy/relay.h"

#include <vector>

#include <asio/buffer.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace korvel {
namespace {

using tcp = asio::ip::tcp;

constexpr std::size_t kBulkChunk = 256 * 1024;
constexpr uint64_t kTurnEvery = 4 * 1024 * 1024;

bool not_ready(const asio::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

}  // namespace

asio::awaitable<uint64_t> tcp_bulk_copy(tcp::socket& from, tcp::socket& to, std::atomic<uint64_t>& counter) {
  std::vector<uint8_t> buf(kCopyChunk);
  uint64_t total = 0, since_turn = 0;
  asio::error_code ec;
  from.non_blocking(true, ec);
  if (!ec) to.non_blocking(true, ec);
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
    if ((since_turn += n) >= kTurnEvery) {
      since_turn = 0;
      auto executor = co_await asio::this_coro::executor;
      co_await asio::post(executor, asio::use_awaitable);
    }
  }
  copy_shutdown_send(to);
  co_return total;
}

}  // namespace korvel
