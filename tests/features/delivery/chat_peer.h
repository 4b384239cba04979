// A scripted "korvel/chat/1" peer on 127.0.0.1 for the postman tests: a real endpoint and
// router whose handler answers each framed request with what the test's script returns
// (nothing: the request is never answered). Records every request, in arrival order, and
// the connections it accepted.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/runtime.h"
#include "core/link/framed.h"
#include "platform/p2p/endpoint.h"

namespace korvel::testing {

class ChatPeer {
 public:
  using Json = nlohmann::json;
  using Script = std::function<std::optional<Json>(const Json& request)>;

  struct State {
    std::mutex mu;
    Script script;
    std::vector<Json> requests;
    int connections = 0;
  };

  // `alpn`: the protocol it serves (the boxes' tests script "korvel/box/1" with it).
  explicit ChatPeer(Runtime& rt, std::string alpn = "korvel/chat/1") {
    p2p::EndpointConfig cfg;
    cfg.bind_addrs = {p2p::SocketAddr(asio::ip::make_address("127.0.0.1"), 0)};
    auto ep = rt.block_on(p2p::Endpoint::bind(std::move(cfg)));
    if (!ep) throw std::runtime_error("peer endpoint");
    endpoint_.emplace(std::move(*ep));
    auto router = p2p::Router::builder(*endpoint_, rt.executor())
                      .accept(std::move(alpn), std::make_shared<Handler>(state_, rt.executor()))
                      .spawn();
    if (!router) throw std::runtime_error("peer router");
    router_.emplace(std::move(*router));
    set([](const Json& r) { return answer_ok(r); });
  }
  // What a device of the current version answers: {"ok":true}, and for "here" its status
  // as a plain contact sees it (a "here" answered without one would start a probe).
  static Json answer_ok(const Json& request) {
    if (request.is_object() && request.value("t", "") == "here") {
      return Json{{"ok", true}, {"st", {{"pri", 4}, {"v", "1.0.9"}}}};
    }
    return Json{{"ok", true}};
  }
  // A script's answer that closes the request's connection instead of answering.
  static Json close_instead() { return Json{{"test", "close the connection"}}; }
  // Closes the endpoint; called before the runtime stops.
  void close(Runtime& rt) {
    if (endpoint_) rt.block_on(endpoint_->close());
    router_.reset();
  }

  void set(Script script) {
    std::lock_guard lock(state_->mu);
    state_->script = std::move(script);
  }
  std::vector<Json> requests() const {
    std::lock_guard lock(state_->mu);
    return state_->requests;
  }
  // The "t" of every request, in order.
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const Json& r : requests()) out.push_back(r.value("t", ""));
    return out;
  }
  int connections() const {
    std::lock_guard lock(state_->mu);
    return state_->connections;
  }
  std::string id() const { return endpoint_->node_id().to_hex(); }
  p2p::NodeAddr addr() const { return endpoint_->node_addr(); }

  // Sends one request to `to` as this device, on a connection of its own, and returns
  // the answer (as a contact's device that comes on line speaks to the node).
  Result<Json> ask(Runtime& rt, p2p::NodeAddr to, Json request, std::string alpn = "korvel/chat/1") {
    return rt.block_on([](p2p::Endpoint& ep, p2p::NodeAddr to, Json request, std::string alpn) -> asio::awaitable<Result<Json>> {
      auto conn = co_await ep.connect(std::move(to), std::move(alpn));
      if (!conn) co_return std::unexpected(conn.error());
      auto bi = co_await conn->open_bi();
      if (!bi) co_return std::unexpected(bi.error());
      if (auto sent = co_await send_json_last(bi->first, request); !sent) co_return std::unexpected(sent.error());
      auto answer = co_await recv_json(bi->second);
      conn->close(0, "done");
      co_return answer;
    }(*endpoint_, std::move(to), std::move(request), std::move(alpn)));
  }

 private:
  class Handler final : public p2p::ProtocolHandler {
   public:
    Handler(std::shared_ptr<State> st, Executor ex) : st_(std::move(st)), ex_(std::move(ex)) {}
    std::string debug_name() const override { return "chat peer"; }
    asio::awaitable<void> accept(p2p::Connection conn) override {
      {
        std::lock_guard lock(st_->mu);
        ++st_->connections;
      }
      for (;;) {
        auto bi = co_await conn.accept_bi();
        if (!bi) co_return;
        spawn(ex_, serve(st_, conn, std::move(*bi)), "chat peer stream");
      }
    }

   private:
    static asio::awaitable<void> serve(std::shared_ptr<State> st, p2p::Connection conn, p2p::BiStream bi) {
      auto req = co_await recv_json(bi.second);
      if (!req) co_return;
      Script script;
      {
        std::lock_guard lock(st->mu);
        st->requests.push_back(*req);
        script = st->script;
      }
      std::optional<Json> answer = script(*req);
      if (!answer) {
        // Never answered: the stream stays open until the connection ends.
        (void)co_await conn.closed();
        co_return;
      }
      if (*answer == close_instead()) {
        conn.close(0, "gone");
        co_return;
      }
      (void)co_await send_json(bi.first, *answer);
      (void)bi.first.finish();
    }
    std::shared_ptr<State> st_;
    Executor ex_;
  };

  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::optional<p2p::Endpoint> endpoint_;
  std::optional<p2p::Router> router_;
};

}  // namespace korvel::testing
