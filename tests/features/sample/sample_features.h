// Two small features that exist only for the tests, built the way a later subsystem is:
// everything they bring is registered from this folder through the feature interface,
// and the core names none of it.
//
// "sample" brings a command row with typed arguments ("sample_echo"), a request kind that any peer may send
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
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/link/events.h"
#include "core/link/feature.h"
#include "core/link/node.h"
#include "core/service/dispatch.h"
#include "core/service/typed_command.h"
#include "tests/support/answer_once.h"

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

// The arguments of "sample_echo" and "sample_greet", declared once.
struct SampleEchoArgs {
  std::string text;
  static constexpr auto fields() { return std::tuple{arg::text("text", &SampleEchoArgs::text)}; }
};
struct SampleGreetArgs {
  std::string who;
  static constexpr auto fields() { return std::tuple{arg::text("who", &SampleGreetArgs::who)}; }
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
    static const std::vector<CommandRow> rows = {typed_row<SampleEchoArgs, echo>("sample_echo", kBoth, kShort)};
    return rows;
  }
  Status attach(FeatureSetup& setup) const override {
    setup.add_state(std::make_shared<SampleState>(answer_));
    // Open to any peer, unlike the default rule of own devices only.
    setup.add_kind(LinkKind{"sample_ask", KindSender::kAny, false, ask});
    setup.add_protocol(FeatureProtocol{std::string(kSampleAlpn), true, [](const Link& node) {
                                         return std::make_shared<AnswerOnceHandler>(
                                             "SampleHandler",
                                             nlohmann::json{{"sample", node->feature<SampleState>().answer}});
                                       }});
    setup.publish<SampleApi>(std::make_shared<Api>());
    setup.subscribe<PingArrived>([](const Link& node, const PingArrived&) { ++node->feature<SampleState>().pings; });
    return {};
  }

 private:
  static Status echo(CommandCall& call, const SampleEchoArgs& args) {
    Link node = TRY(command_node(call));
    call.emit(nlohmann::json{{"type", "sample"},
                             {"text", args.text},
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
  std::string answer_;
};

class SampleCallerFeature final : public Feature {
 public:
  std::string_view name() const override { return "sample_caller"; }
  std::span<const CommandRow> command_rows() const override {
    using namespace rows;
    static const std::vector<CommandRow> rows = {typed_row<SampleGreetArgs, greet>("sample_greet", kBoth, kShort)};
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
  static Status greet(CommandCall& call, const SampleGreetArgs& args) {
    Link node = TRY(command_node(call));
    const SampleApi* api = node->published<SampleApi>();
    if (!api) return fail(ErrorKind::kUnsupported, "нет функции «sample»");
    call.emit(nlohmann::json{{"type", "greeting"}, {"text", api->greet(*node, args.who)}});
    return {};
  }
};

}  // namespace korvel::testing
