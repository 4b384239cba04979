#include "platform/os/tcp_connect.h"

#include <fcntl.h>

#include <optional>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

namespace korvel {
namespace {

using asio::ip::tcp;

Result<tcp::socket> connect(asio::io_context& io, std::vector<tcp::endpoint> targets) {
  std::optional<Result<tcp::socket>> got;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { got.emplace(co_await tcp_connect_first(std::move(targets))); },
      asio::detached);
  io.run();
  return std::move(*got);
}

// An address that refuses is passed over for the next one that listens; with no address
// at all there is nothing to connect to, which is a failure, not an empty success.
TEST(TcpConnectFirst, TakesTheFirstThatAnswersAndFailsOnNone) {
  asio::io_context io;
  tcp::acceptor listening(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::endpoint closed;
  {
    tcp::acceptor gone(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    closed = gone.local_endpoint();
  }
  auto got = connect(io, {closed, listening.local_endpoint()});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->remote_endpoint().port(), listening.local_endpoint().port());
  // A program started later (a shell, ffmpeg) does not inherit the connection.
  EXPECT_NE(::fcntl(got->native_handle(), F_GETFD) & FD_CLOEXEC, 0);

  io.restart();
  auto refused = connect(io, {closed});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::kIo);

  io.restart();
  auto none = connect(io, {});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind(), ErrorKind::kInvalid);
  EXPECT_FALSE(none.error().message().empty());
}

}  // namespace
}  // namespace korvel
