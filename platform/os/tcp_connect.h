// A TCP connection to the first of several addresses that answers: the addresses are
// tried in their order, one at a time, and the first accepted connection is kept with
// Nagle's delay off. Its socket is close-on-exec. When none answers, the error of the
// last try (kIo) is the result; an empty list is kInvalid.
// The caller bounds the whole with its own deadline (with_timeout cancels the try under
// way).
//
// Thread safety: a coroutine on the caller's executor; it shares nothing.
#pragma once

#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "base/error.h"

namespace korvel {

asio::awaitable<Result<asio::ip::tcp::socket>> tcp_connect_first(std::vector<asio::ip::tcp::endpoint> targets);

}  // namespace korvel
