#include "platform/os/tcp_connect.h"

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
    tcp::socket s(executor);
    ec = {};
    co_await s.async_connect(e, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      s.set_option(tcp::no_delay(true), ec);
      co_return std::move(s);
    }
  }
  co_return fail(Error(ErrorKind::kIo, ec.message()));
}

}  // namespace korvel
