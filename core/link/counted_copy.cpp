#include "core/link/counted_copy.h"

#include <asio/buffer.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace korvel {

asio::awaitable<std::size_t> copy_read_some(asio::ip::tcp::socket& from, std::span<uint8_t> buf) {
  asio::error_code ec;
  std::size_t n = co_await from.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                asio::redirect_error(asio::use_awaitable, ec));
  co_return ec ? 0 : n;
}

asio::awaitable<std::size_t> copy_read_some(p2p::RecvStream& from, std::span<uint8_t> buf) {
  Result<std::size_t> n = co_await from.read_some(buf);
  co_return n ? *n : 0;
}

asio::awaitable<bool> copy_write_all(asio::ip::tcp::socket& to, std::span<const uint8_t> data) {
  asio::error_code ec;
  co_await asio::async_write(to, asio::buffer(data.data(), data.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

asio::awaitable<bool> copy_write_all(p2p::SendStream& to, std::span<const uint8_t> data) {
  Status ok = co_await to.write_all(data);
  co_return ok.has_value();
}

void copy_shutdown_send(asio::ip::tcp::socket& to) {
  asio::error_code ignored;
  to.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

// Fails only on a stream already broken, which the peer sees.
void copy_shutdown_send(p2p::SendStream& to) { (void)to.finish(); }

}  // namespace korvel
