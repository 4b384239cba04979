// Helpers for the endpoint tests: a small thread pool that runs coroutines to their end,
// endpoints on 127.0.0.1 and handlers made from lambdas.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/logging.h"
#include "platform/p2p/endpoint.h"
#include "tests/support/test_util.h"

namespace korvel::p2p::testing {

// KORVEL_P2P_DEBUG=1 prints the endpoint's diagnostic events to stderr.
inline const bool kDebugLog = [] {
  // Only the presence of the variable is tested, so an empty value or 0 turns the output on as
  // well. It is read once, while statics are initialised, so setting it later in a test has no
  // effect.
  if (!std::getenv("KORVEL_P2P_DEBUG")) return false;
  // Static because only its address is handed over below: an automatic object would be gone as
  // soon as this initialiser returns.
  static const LibLogReceiver receiver{
      [](LogLevel, std::string_view) { return true; },
      [](const LogEvent& e) {
        std::string line = fmt::format("[{}] {}: {}", log_level_name(e.level), e.origin, e.message);
        for (const auto& [k, v] : e.fields) line += fmt::format(" {}={}", k, v);
        fprintf(stderr, "%s\n", line.c_str());
      }};
  set_lib_log_receiver(&receiver);
  return true;
}();

class Loop {
 public:
  // The work guard keeps ioc_.run() from returning while no task is queued; without it the threads
  // could end before the first run().
  explicit Loop(int threads = 4) : work_(ioc_.get_executor()) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~Loop() {
    // The guard has to go before the joins, or run() would never return. A coroutine still
    // suspended on this context counts as work too and holds the destructor until it ends.
    work_.reset();
    for (auto& t : threads_) t.join();
  }
  asio::any_io_executor ex() { return ioc_.get_executor(); }

  // Runs `task` on the pool and returns its value; fails the test after `limit` (scaled).
  template <typename T>
  T run(asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto promise = std::make_shared<std::promise<T>>();
    auto fut = promise->get_future();
    // Task and promise are passed as parameters, which the coroutine frame keeps. Captures would
    // live in the temporary lambda object, which may be gone when the body runs on a pool thread.
    asio::co_spawn(
        asio::make_strand(ioc_),
        [](asio::awaitable<T> t, std::shared_ptr<std::promise<T>> p) -> asio::awaitable<void> {
          try {
            if constexpr (std::is_void_v<T>) {
              co_await std::move(t);
              p->set_value();
            } else {
              p->set_value(co_await std::move(t));
            }
          } catch (...) {
            // The exception is rethrown by fut.get() in the calling thread, so a throwing task
            // ends the wait at once.
            p->set_exception(std::current_exception());
          }
        }(std::move(task), promise),
        asio::detached);
    // This blocks the calling thread, so call run() from the test's thread and not from a
    // coroutine on the pool.
    if (fut.wait_for(korvel::testing::scaled(limit)) != std::future_status::ready) {
      ADD_FAILURE() << "task did not end within " << korvel::testing::scaled(limit).count() << " ms";
      // There is no T to return, and the running task may still refer to the caller's locals,
      // which unwinding would destroy under it.
      std::abort();
    }
    return fut.get();
  }

 private:
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

inline EndpointConfig loopback_config() {
  EndpointConfig cfg;
  // Port 0 lets the kernel pick a free port, so several endpoints can live side by side.
  cfg.bind_addrs = {SocketAddr(asio::ip::make_address("127.0.0.1"), 0)};
  return cfg;
}

inline Endpoint bind_endpoint(Loop& loop, EndpointConfig cfg = loopback_config()) {
  auto ep = loop.run(Endpoint::bind(std::move(cfg)));
  if (!ep) {
    ADD_FAILURE() << ep.error().long_text();
    std::abort();
  }
  return std::move(*ep);
}

// A handler whose accept() is a lambda.
class FnHandler : public ProtocolHandler {
 public:
  using Fn = std::function<asio::awaitable<void>(Connection)>;
  FnHandler(std::string name, Fn fn) : name_(std::move(name)), fn_(std::move(fn)) {}
  std::string debug_name() const override { return name_; }
  // Awaiting here keeps this handler's fn_, and with it the lambda's captures, in use until the
  // lambda's coroutine has ended.
  asio::awaitable<void> accept(Connection c) override { co_await fn_(std::move(c)); }

 private:
  std::string name_;
  Fn fn_;
};

inline std::shared_ptr<ProtocolHandler> handler(FnHandler::Fn fn, std::string name = "test") {
  return std::make_shared<FnHandler>(std::move(name), std::move(fn));
}

}  // namespace korvel::p2p::testing
