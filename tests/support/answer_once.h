// A protocol handler for tests: answers the first framed value of the first stream of a
// connection with a fixed JSON value, finishes its side and waits for the peer to take it.
#pragma once

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/link/framed.h"
#include "platform/p2p/endpoint.h"

namespace korvel::testing {

class AnswerOnceHandler final : public p2p::ProtocolHandler {
 public:
  AnswerOnceHandler(std::string name, nlohmann::json answer) : name_(std::move(name)), answer_(std::move(answer)) {}
  std::string debug_name() const override { return name_; }
  asio::awaitable<void> accept(p2p::Connection connection) override {
    auto bi = co_await connection.accept_bi();
    if (!bi) co_return;
    auto req = co_await recv_json(bi->second);
    if (!req) co_return;
    (void)co_await send_json(bi->first, answer_);
    (void)bi->first.finish();
    (void)co_await bi->first.stopped();
  }

 private:
  std::string name_;
  nlohmann::json answer_;
};

}  // namespace korvel::testing
