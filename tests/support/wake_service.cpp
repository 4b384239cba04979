#include "tests/support/wake_service.h"

#include <cstdlib>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/link/default_server.h"
#include "core/link/framed.h"
#include "platform/p2p/ticket.h"

namespace korvel::testing {

using Json = nlohmann::json;

struct WakeServiceStandIn::State {
  mutable std::mutex mu;
  std::vector<Json> requests;
  Answer answer = Answer::kAccept;
  std::function<void(const std::string&)> on_wake;
};

namespace {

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
      {
        std::lock_guard lock(st_->mu);
        st_->requests.push_back(*req);
        answer = st_->answer;
        on_wake = st_->on_wake;
      }
      Json out = answer == Answer::kAccept ? Json{{"ok", true}} : Json{{"error", "пара не найдена"}};
      (void)co_await send_json(bi->first, out);
      (void)bi->first.finish();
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
  stop();
  ::unsetenv("KORVEL_DEFAULT_SERVER");
}

void WakeServiceStandIn::start() {
  if (endpoint_) return;
  p2p::EndpointConfig cfg;
  if (key_) cfg.secret_key = *key_;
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
  p2p::SocketAddr direct = endpoint_->node_addr().direct.at(0);
  port_ = direct.port();
  std::string table = fmt::format("svc.test,{},{}", endpoint_->node_id().to_hex(), p2p::socket_addr_text(direct));
  ::setenv("KORVEL_DEFAULT_SERVER", table.c_str(), 1);
}

void WakeServiceStandIn::stop() {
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
