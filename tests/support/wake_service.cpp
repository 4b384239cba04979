/*
 * Runs a p2p node on loopback whose handler reads one JSON request per stream, records it, and
 * answers from settings the test can change at any time. The test's thread and the handler's
 * coroutines meet in one shared State, guarded by its mutex. A "site" request, once a port is set,
 * leaves this path: its stream becomes a two-way byte relay to a local TCP port. Key, port and
 * State outlive stop(), so a restarted node keeps its identity, settings and recorded requests.
 */
#include "tests/support/wake_service.h"

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <utility>

#include <asio/connect.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/link/default_server.h"
#include "core/link/framed.h"
#include "platform/p2p/ticket.h"

namespace korvel::testing {

using Json = nlohmann::json;

// Shared by the test-facing object and the handler, so a coroutine still running there keeps it
// alive. Take `mu` for every field.
struct WakeServiceStandIn::State {
  mutable std::mutex mu;
  std::vector<Json> requests;
  Answer answer = Answer::kAccept;
  bool hold = false;
  std::function<void(const std::string&)> on_wake;
  uint16_t site_port = 0;
};

namespace {

// A read error and an end of stream both end the loop. Shutting down only the sending half tells
// the TCP server that the request is over while its reply can still come back through pump_down.
asio::awaitable<void> pump_up(p2p::RecvStream& from, asio::ip::tcp::socket& to) {
  std::vector<uint8_t> buf(65536);
  for (;;) {
    auto n = co_await from.read_some(buf);
    if (!n || *n == 0) break;
    asio::error_code ec;
    co_await asio::async_write(to, asio::buffer(buf.data(), *n), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  asio::error_code ec;
  to.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
}

asio::awaitable<void> pump_down(asio::ip::tcp::socket& from, p2p::SendStream& to) {
  std::vector<uint8_t> buf(65536);
  for (;;) {
    asio::error_code ec;
    std::size_t n = co_await from.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || n == 0) break;
    if (!co_await to.write_all(std::span<const uint8_t>(buf.data(), n))) break;
  }
  (void)to.finish();
}

// One site stream: the answer, then the bytes both ways until either side ends.
asio::awaitable<void> relay_site(p2p::BiStream bi, uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(ex);
  asio::error_code ec;
  asio::ip::tcp::endpoint target(asio::ip::make_address("127.0.0.1"), port);
  co_await socket.async_connect(target, asio::redirect_error(asio::use_awaitable, ec));
  // The peer gets this JSON before any relayed byte, so it can tell a failed connect from an empty
  // reply.
  Json answer = ec ? Json{{"error", ec.message()}} : Json{{"ok", true}};
  auto sent = co_await send_json(bi.first, answer);
  if (ec || !sent) {
    (void)bi.first.finish();
    co_return;
  }
  using namespace asio::experimental::awaitable_operators;
  // `&&` waits for both directions, so a request side that finishes early does not cut off the
  // reply.
  co_await (pump_up(bi.second, socket) && pump_down(socket, bi.first));
}

// Real time, not the device's clock: a held answer must not depend on a test moving it.
asio::awaitable<void> held_while(WakeServiceStandIn::State& st) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    {
      // The lock ends before the wait below; kept across it, hold_answers(false) could never get
      // in to release the answer.
      std::lock_guard lock(st.mu);
      if (!st.hold) co_return;
    }
    timer.expires_after(std::chrono::milliseconds(10));
    asio::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

class Handler : public p2p::ProtocolHandler {
 public:
  explicit Handler(std::shared_ptr<WakeServiceStandIn::State> st) : st_(std::move(st)) {}
  std::string debug_name() const override { return "wake service stand-in"; }

  asio::awaitable<void> accept(p2p::Connection c) override {
    for (;;) {
      auto bi = co_await c.accept_bi();
      if (!bi) co_return;
      auto req = co_await recv_json(bi->second);
      if (!req) continue;
      Answer answer;
      std::function<void(const std::string&)> on_wake;
      uint16_t site_port;
      {
        std::lock_guard lock(st_->mu);
        st_->requests.push_back(*req);
        answer = st_->answer;
        on_wake = st_->on_wake;
        site_port = st_->site_port;
      }
      // The is_object() test must come first, since value() throws on a JSON array or plain value.
      if (site_port != 0 && req->is_object() && req->value("t", "") == "site") {
        auto ex = co_await asio::this_coro::executor;
        // Spawned, so a long-lived relay does not keep this loop from taking the next stream. `bi`
        // is moved from here, and neither the hold nor the set answer applies.
        spawn(ex, relay_site(std::move(*bi), site_port), "site relay");
        continue;
      }
      co_await held_while(*st_);
      {
        std::lock_guard lock(st_->mu);
        // Read again because the test may have changed it during the hold: kAccept at arrival,
        // then kRefuse before the release, sends the error.
        answer = st_->answer;
      }
      Json out = answer == Answer::kAccept ? Json{{"ok", true}} : Json{{"error", "пара не найдена"}};
      (void)co_await send_json(bi->first, out);
      (void)bi->first.finish();
      // Called without the lock, so the callback may itself use requests() or set_answer(). It is
      // the callback that was set when the request arrived, and it runs after a refusal too.
      if (on_wake && req->is_object() && req->value("t", "") == "wake") on_wake(req->value("id", ""));
    }
  }

 private:
  using Answer = WakeServiceStandIn::Answer;
  std::shared_ptr<WakeServiceStandIn::State> st_;
};

}  // namespace

WakeServiceStandIn::WakeServiceStandIn(Runtime& rt) : rt_(rt), state_(std::make_shared<State>()) {}

WakeServiceStandIn::~WakeServiceStandIn() {
  // The variable outlives stop() and goes only here, so meanwhile a device still finds the address
  // of the stopped node.
  stop();
  ::unsetenv("KORVEL_DEFAULT_SERVER");
}

void WakeServiceStandIn::start() {
  if (endpoint_) return;
  p2p::EndpointConfig cfg;
  if (key_) cfg.secret_key = *key_;
  // The first start keeps the key its config came with, later ones put it back; this must precede
  // the move of `cfg`.
  key_ = cfg.secret_key;
  cfg.bind_addrs = {p2p::SocketAddr(asio::ip::make_address("127.0.0.1"), port_)};
  cfg.watch_network = false;
  auto ep = rt_.block_on(p2p::Endpoint::bind(std::move(cfg)));
  ASSERT_TRUE(ep.has_value()) << ep.error().long_text();
  endpoint_ = *ep;
  auto router = p2p::Router::builder(*endpoint_, rt_.executor())
                    .accept(std::string(kServiceAlpn), std::make_shared<Handler>(state_))
                    .spawn();
  ASSERT_TRUE(router.has_value()) << router.error().long_text();
  router_.emplace(std::move(*router));
  // With port_ at 0 the system picks a port on the first start; the one read here is bound again
  // by the next.
  p2p::SocketAddr direct = endpoint_->node_addr().direct.at(0);
  port_ = direct.port();
  std::string table = fmt::format("svc.test,{},{}", endpoint_->node_id().to_hex(), p2p::socket_addr_text(direct));
  ::setenv("KORVEL_DEFAULT_SERVER", table.c_str(), 1);
}

void WakeServiceStandIn::stop() {
  // Comes before the early return and the close, so held answers are let go and a later start()
  // begins without a hold.
  hold_answers(false);
  if (!endpoint_) return;
  p2p::Endpoint ep = *endpoint_;
  rt_.block_on(ep.close());
  router_.reset();
  endpoint_.reset();
}

void WakeServiceStandIn::set_answer(Answer answer) {
  std::lock_guard lock(state_->mu);
  state_->answer = answer;
}

void WakeServiceStandIn::hold_answers(bool hold) {
  std::lock_guard lock(state_->mu);
  state_->hold = hold;
}

void WakeServiceStandIn::relay_sites_to(uint16_t port) {
  std::lock_guard lock(state_->mu);
  state_->site_port = port;
}

void WakeServiceStandIn::on_wake(std::function<void(const std::string&)> fn) {
  std::lock_guard lock(state_->mu);
  state_->on_wake = std::move(fn);
}

std::vector<Json> WakeServiceStandIn::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

std::vector<Json> WakeServiceStandIn::requests_of(std::string_view t) const {
  std::vector<Json> out;
  // requests() returns a copy taken under the lock, so this loop runs without it; requests that
  // are not objects have no kind and are skipped.
  for (auto& r : requests()) {
    if (r.is_object() && r.value("t", "") == t) out.push_back(r);
  }
  return out;
}

void WakeServiceStandIn::clear() {
  std::lock_guard lock(state_->mu);
  state_->requests.clear();
}

}  // namespace korvel::testing
