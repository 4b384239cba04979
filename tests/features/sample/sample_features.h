// Two small features that exist only for the tests, built the way a later subsystem is:
// everything they bring is registered from this folder through the feature interface,
// and the core names none of it.
//
// "sample" brings a command row ("sample_echo"), a request kind that any peer may send
// ("sample_ask"), an ALPN ("korvel/sample/1"), its state, a published interface
// (SampleApi) and an event of its own (SampleAsked); it follows the kernel's PingArrived.
// "sample_caller" calls SampleApi through the node (answering «нет функции» when the
// node does not carry "sample") and follows SampleAsked.
//
// Threads: the states keep their counters atomic and their texts behind one lock each;
// handlers run on the service's thread, the request tasks or the node's executor.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/link/events.h"
#include "core/link/feature.h"
#include "core/link/framed.h"
#include "core/link/node.h"
#include "core/service/dispatch.h"

namespace korvel::testing {

inline constexpr std::string_view kSampleAlpn = "korvel/sample/1";

// What "sample" offers the other features of its node.
class SampleApi {
 public:
  virtual ~SampleApi() = default;
  virtual std::string greet(LinkNode& node, std::string_view who) const = 0;
};

// Emitted by "sample" whenever another device asked it with "sample_ask".
struct SampleAsked {
  std::string from;
};

struct SampleState {
  explicit SampleState(std::string answer) : answer(std::move(answer)) {}
  const std::string answer;
  std::atomic<int> pings{0};
  std::atomic<int> greetings{0};
};

struct SampleCallerState {
  std::mutex mu;
  std::vector<std::string> asked_by;  // SampleAsked, in order
};

class SampleFeature final : public Feature {
 public:
  explicit SampleFeature(std::string answer) : answer_(std::move(answer)) {}
  std::string_view name() const override { return "sample"; }
  std::span<const CommandRow> command_rows() const override {
    using namespace rows;
    static const std::vector<CommandRow> rows = {{"sample_echo", kBoth, kShort, {T("text")}, echo}};
    return rows;
  }
  Status attach(FeatureSetup& setup) const override {
    setup.add_state(std::make_shared<SampleState>(answer_));
    // Open to any peer, unlike the default rule of own devices only.
    setup.add_kind(LinkKind{"sample_ask", KindSender::kAny, false, ask});
    setup.add_protocol(FeatureProtocol{std::string(kSampleAlpn), true, [](const Link& node) {
                                         return std::make_shared<Handler>(node->feature<SampleState>().answer);
                                       }});
    setup.publish<SampleApi>(std::make_shared<Api>());
    setup.subscribe<PingArrived>([](const Link& node, const PingArrived&) { ++node->feature<SampleState>().pings; });
    return {};
  }

 private:
  static Status echo(CommandCall& call) {
    Link node = TRY(command_node(call));
    call.emit(nlohmann::json{{"type", "sample"},
                             {"text", call.args.text("text")},
                             {"answer", node->feature<SampleState>().answer}});
    return {};
  }
  static asio::awaitable<Result<nlohmann::json>> ask(LinkRequest& r) {
    r.node->emit(SampleAsked{r.peer});
    co_return nlohmann::json{{"answer", r.node->feature<SampleState>().answer}};
  }
  class Api final : public SampleApi {
   public:
    std::string greet(LinkNode& node, std::string_view who) const override {
      SampleState& st = node.feature<SampleState>();
      ++st.greetings;
      return st.answer + ", " + std::string(who);
    }
  };
  // Answers the first framed value of the first stream with {"sample": answer}.
  class Handler final : public p2p::ProtocolHandler {
   public:
    explicit Handler(std::string answer) : answer_(std::move(answer)) {}
    std::string debug_name() const override { return "SampleHandler"; }
    asio::awaitable<void> accept(p2p::Connection connection) override {
      auto bi = co_await connection.accept_bi();
      if (!bi) co_return;
      auto req = co_await recv_json(bi->second);
      if (!req) co_return;
      const nlohmann::json answer = {{"sample", answer_}};
      (void)co_await send_json(bi->first, answer);
      (void)bi->first.finish();
      (void)co_await bi->first.stopped();
    }

   private:
    std::string answer_;
  };

  std::string answer_;
};

class SampleCallerFeature final : public Feature {
 public:
  std::string_view name() const override { return "sample_caller"; }
  std::span<const CommandRow> command_rows() const override {
    using namespace rows;
    static const std::vector<CommandRow> rows = {{"sample_greet", kBoth, kShort, {T("who")}, greet}};
    return rows;
  }
  Status attach(FeatureSetup& setup) const override {
    setup.add_state(std::make_shared<SampleCallerState>());
    setup.subscribe<SampleAsked>([](const Link& node, const SampleAsked& asked) {
      auto& st = node->feature<SampleCallerState>();
      std::lock_guard lock(st.mu);
      st.asked_by.push_back(asked.from);
    });
    return {};
  }

 private:
  static Status greet(CommandCall& call) {
    Link node = TRY(command_node(call));
    const SampleApi* api = node->published<SampleApi>();
    if (!api) return fail(ErrorKind::kUnsupported, "нет функции «sample»");
    call.emit(nlohmann::json{{"type", "greeting"}, {"text", api->greet(*node, call.args.text("who"))}});
    return {};
  }
};

}  // namespace korvel::testing
