#include "platform/os/tcp_connect.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace korvel {

using asio::ip::tcp;

asio::awaitable<Result<tcp::socket>> tcp_connect_first(std::vector<tcp::endpoint> targets) {
  // With no address the loop below would leave `ec` clear and "fail" with "Success".
  if (targets.empty()) co_return fail(Error(ErrorKind::kInvalid, "нет адреса для соединения"));
  auto executor = co_await asio::this_coro::executor;
  asio::error_code ec;
  for (const tcp::endpoint& e : targets) {
    // Close-on-exec from the start (asio opens without it): a program started meanwhile
    // must not hold the connection open.
    const int fd = ::socket(e.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, e.protocol().protocol());
    if (fd < 0) {
      ec = asio::error_code(errno, asio::system_category());
      continue;
    }
    tcp::socket s(executor);
    s.assign(e.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      continue;
    }
    co_await s.async_connect(e, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      s.set_option(tcp::no_delay(true), ec);
      co_return std::move(s);
    }
  }
  co_return fail(Error(ErrorKind::kIo, ec.message()));
}

}  // namespace korvel
