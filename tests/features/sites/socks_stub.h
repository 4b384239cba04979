// A tiny SOCKS5 acceptor on 127.0.0.1 for the bridge tests: no authentication, CONNECT to a
// host name only; it writes the success reply and hands the stream to the node's local
// service "tarni", as the browser proxy does for the bridge host.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <cstdint>
#include <string>
#include <vector>

#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "base/runtime.h"
#include "core/link/node.h"

namespace korvel::testing {

class SocksStub {
 public:
  SocksStub(Runtime& rt, Link node) : loop_(std::make_shared<Loop>(rt.io_context())) {
    loop_->acceptor.open(asio::ip::tcp::v4());
    loop_->acceptor.bind({asio::ip::address_v4::loopback(), 0});
    loop_->acceptor.listen();
    port_ = loop_->acceptor.local_endpoint().port();
    spawn(rt.executor(), accept_loop(loop_, node), "socks stub");
  }
  // The acceptor belongs to the loop's task: it is told to stop by one last connection
  // and closes the acceptor itself, so no other thread touches it meanwhile.
  ~SocksStub() {
    loop_->stop = true;
    asio::io_context io;
    asio::ip::tcp::socket wake(io);
    asio::error_code ignored;
    wake.connect({asio::ip::address_v4::loopback(), port_}, ignored);
    (void)loop_->ended.get_future().wait_for(std::chrono::seconds(30));
  }
  uint16_t port() const { return port_; }

 private:
  struct Loop {
    explicit Loop(asio::io_context& io) : acceptor(io) {}
    asio::ip::tcp::acceptor acceptor;
    std::atomic<bool> stop{false};
    std::promise<void> ended;
  };

  static asio::awaitable<void> accept_loop(std::shared_ptr<Loop> loop, Link node) {
    auto ex = co_await asio::this_coro::executor;
    while (true) {
      asio::error_code ec;
      asio::ip::tcp::socket s = co_await loop->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec || loop->stop) break;
      spawn(ex, serve(std::move(s), node), "socks stub connection");
    }
    asio::error_code ignored;
    loop->acceptor.close(ignored);
    loop->ended.set_value();
  }

  static asio::awaitable<void> serve(asio::ip::tcp::socket s, Link node) {
    auto read = [&](std::size_t n) -> asio::awaitable<std::string> {
      std::string buf(n, '\0');
      co_await asio::async_read(s, asio::buffer(buf), asio::use_awaitable);
      co_return buf;
    };
    std::string hello = co_await read(2);
    co_await read(static_cast<uint8_t>(hello[1]));
    co_await asio::async_write(s, asio::buffer(std::string("\x05\x00", 2)), asio::use_awaitable);
    std::string req = co_await read(5);  // VER CMD RSV ATYP=3 LEN
    std::string host = co_await read(static_cast<uint8_t>(req[4]));
    std::string port = co_await read(2);
    co_await asio::async_write(s, asio::buffer(std::string("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10)),
                               asio::use_awaitable);
    for (const auto& service : node->local_services) {
      if (service.name == "tarni") {
        auto p = static_cast<uint16_t>((static_cast<uint8_t>(port[0]) << 8) | static_cast<uint8_t>(port[1]));
        (void)co_await service.serve(node, std::move(s), host, p);
        co_return;
      }
    }
  }

  std::shared_ptr<Loop> loop_;
  uint16_t port_ = 0;
};

}  // namespace korvel::testing
