// Features registered per node at link start: each node carries its own request kinds,
// ALPN handlers and feature states, so two nodes of one process may serve one kind
// differently; a registration fault stops link start.
#include "core/link/feature.h"

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/link/device_names.h"
#include "core/link/framed.h"
#include "core/link/node.h"
#include "core/link/own_request.h"
#include "core/link/prefix_commands.h"
#include "core/link/send_file.h"
#include "core/service/dispatch.h"
#include "host/features.h"
#include "tests/support/answer_once.h"
#include "tests/support/command_state.h"
#include "tests/support/link_harness.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::TestDevice;

constexpr std::string_view kTestAlpn = "korvel/test-echo/1";

struct EchoState {
  std::string answer;
};

// A small feature as a later one would be built: a command row, a request kind, an ALPN
// handler and a state object, all registered through attach.
class EchoFeature final : public Feature {
 public:
  explicit EchoFeature(std::string answer, std::string kind = "echo_get", bool state = true)
      : answer_(std::move(answer)), kind_(std::move(kind)), state_(state) {}
  std::string_view name() const override { return "echo"; }
  std::span<const CommandRow> command_rows() const override {
    static const std::vector<CommandRow> rows = {{"echo_test", Gate::kBoth, BeforeLink::kShort, {}}};
    return rows;
  }
  Status attach(FeatureSetup& setup) const override {
    if (state_) setup.add_state(std::make_shared<EchoState>(EchoState{answer_}));
    setup.add_kind(LinkKind{kind_, KindSender::kOwn, false, [](LinkRequest& r) -> asio::awaitable<Result<json>> {
                              co_return json{{"from", r.node->feature<EchoState>().answer}};
                            }});
    setup.add_protocol(FeatureProtocol{std::string(kTestAlpn), false, [](const Link& node) {
                                         return std::make_shared<testing::AnswerOnceHandler>(
                                             "EchoHandler", json{{"echo", node->feature<EchoState>().answer}});
                                       }});
    return {};
  }

 private:
  std::string answer_;
  std::string kind_;
  bool state_;
};

// The commands a prefix feature was handed, in order (on the service's thread).
struct Handed {
  std::vector<std::pair<std::string, json>> commands;
};

// A feature that takes every "zz_" name whole, as a later one with its own command layer
// would: the prefix for the dispatcher, the runner published on its node.
class PrefixFeature final : public Feature {
 public:
  explicit PrefixFeature(std::shared_ptr<Handed> handed) : handed_(std::move(handed)) {}
  std::string_view name() const override { return "prefix"; }
  std::span<const std::string_view> command_prefixes() const override {
    static constexpr std::string_view kPrefixes[] = {"zz_"};
    return kPrefixes;
  }
  Status attach(FeatureSetup& setup) const override {
    setup.publish<PrefixCommandRunner>(std::make_shared<Runner>(handed_));
    return {};
  }

 private:
  class Runner final : public PrefixCommandRunner {
   public:
    explicit Runner(std::shared_ptr<Handed> handed) : handed_(std::move(handed)) {}
    void start(const Link&, std::string type, json command) const override {
      handed_->commands.emplace_back(std::move(type), std::move(command));
    }

   private:
    std::shared_ptr<Handed> handed_;
  };
  std::shared_ptr<Handed> handed_;
};

LinkStartOptions with_features(FeatureList features) {
  LinkStartOptions o = TestDevice::loopback_options();
  o.features = std::move(features);
  return o;
}

class FeatureTest : public testing::LinkHarness {
 protected:
  Result<json> ask(TestDevice& from, TestDevice& to, json request) {
    return drive(own_device_request(from.node, own_id(*to.node), std::move(request)));
  }
  Result<json> echo(TestDevice& from, TestDevice& to) {
    return drive([](Link from, p2p::NodeAddr to) -> asio::awaitable<Result<json>> {
      p2p::Endpoint ep = from->endpoint;
      auto conn = co_await ep.connect(std::move(to), std::string(kTestAlpn));
      if (!conn) co_return fail(conn.error());
      auto bi = co_await conn->open_bi();
      if (!bi) co_return fail(bi.error());
      const json request = {{"t", "echo"}};
      if (auto sent = co_await send_json(bi->first, request); !sent) co_return fail(sent.error());
      (void)bi->first.finish();
      auto answer = co_await recv_json(bi->second);
      conn->close(0, "");
      co_return answer;
    }(from.node, to.node->endpoint.node_addr()));
  }
};

TEST_F(FeatureTest, TwoNodesServeOneKindEachWithItsOwnHandler) {
  TestDevice& asker = device("Спрашивает");
  TestDevice& one = device("Первый", with_features({std::make_shared<EchoFeature>("первый")}));
  TestDevice& two = device("Второй", with_features({std::make_shared<EchoFeature>("второй")}));
  testing::pair_in_memory(asker, one, true);
  testing::pair_in_memory(asker, two, true);

  auto a1 = ask(asker, one, json{{"t", "echo_get"}});
  ASSERT_OK(a1);
  EXPECT_EQ(*a1, (json{{"from", "первый"}}));
  auto a2 = ask(asker, two, json{{"t", "echo_get"}});
  ASSERT_OK(a2);
  EXPECT_EQ(*a2, (json{{"from", "второй"}}));
  // The asker carries no echo feature: the kind is not served there.
  auto none = ask(one, asker, json{{"t", "echo_get"}});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "неизвестный запрос «echo_get»");
}

TEST_F(FeatureTest, AFeatureBringsItsRowsKindsAlpnAndState) {
  auto echo_feature = std::make_shared<EchoFeature>("эхо", "echo_new");
  TestDevice& plain = device("Без функции");
  TestDevice& with = device("С функцией", with_features({echo_feature}));
  testing::pair_in_memory(plain, with, true);

  // The state is the feature's, on its node only.
  EXPECT_EQ(with.node->feature<EchoState>().answer, "эхо");
  EXPECT_EQ(plain.node->feature_if<EchoState>(), nullptr);
  EXPECT_THROW((void)plain.node->feature<EchoState>(), std::logic_error);

  // A new request kind joins the node's table.
  auto answer = ask(plain, with, json{{"t", "echo_new"}});
  ASSERT_OK(answer);
  EXPECT_EQ(*answer, (json{{"from", "эхо"}}));

  // A new ALPN is served on the node that carries the feature and refused elsewhere.
  auto echoed = echo(plain, with);
  ASSERT_OK(echoed);
  EXPECT_EQ(*echoed, (json{{"echo", "эхо"}}));
  EXPECT_FALSE(echo(with, plain).has_value());

  // Its command row joins the dispatcher's index beside the host's.
  FeatureList features = host_features();
  features.push_back(echo_feature);
  auto rows = command_rows_of(features);
  auto index = CommandIndex::build(rows);
  ASSERT_OK(index);
  ASSERT_NE(index->find("echo_test"), nullptr);
  EXPECT_EQ(index->find("echo_test"), &echo_feature->command_rows()[0]);
  auto host_rows = command_rows_of(host_features());
  EXPECT_EQ(CommandIndex::build(host_rows)->find("echo_test"), nullptr);
}

// The names under a feature's prefix go to its runner whole; before the link they wait
// for it, and where no feature claims a prefix its names are unknown.
TEST_F(FeatureTest, AFeatureTakesTheNamesUnderItsPrefixWhole) {
  auto handed = std::make_shared<Handed>();
  const FeatureList features = {std::make_shared<PrefixFeature>(handed)};
  TestDevice& with = device("С функцией", with_features(features));
  auto answers = std::make_shared<testing::EventLog>();
  ServiceState state;
  testing::command_state_for(state, with, rt_->executor(), answers);
  state.commands = testing::host_command_index(features);
  ASSERT_TRUE(state.commands);
  const auto error_of = [&](const json& command) {
    answers->clear();
    service_dispatch(state, command.dump());
    const auto texts = answers->texts();
    return texts.empty() ? std::string("<none>") : json::parse(texts.back()).value("text", "");
  };

  EXPECT_EQ(error_of(json{{"type", "zz_any"}, {"x", 1}}), "<none>");
  EXPECT_EQ(error_of(json{{"type", "zz_"}}), "<none>");
  const std::vector<std::pair<std::string, json>> expected = {
      {"zz_any", json{{"type", "zz_any"}, {"x", 1}}}, {"zz_", json{{"type", "zz_"}}}};
  EXPECT_EQ(handed->commands, expected);
  // The family-Cloud layer is not in this build: its prefix is nobody's here.
  for (const char* name : {"zz", "fc_state", "ZZ_any"}) {
    EXPECT_EQ(error_of(json{{"type", name}}), fmt::format("неизвестная команда «{}»", name)) << name;
  }

  // Before the link is up the claimed names wait for it like rows marked short.
  state.link_slot = std::make_shared<LinkSlot>();
  EXPECT_EQ(error_of(json{{"type", "zz_any"}}), std::string(kLinkStartingShort));
  EXPECT_EQ(handed->commands.size(), 2u);

  // A node that publishes no runner answers that the build does not carry the command.
  TestDevice& without = device("Без функции", with_features({}));
  testing::command_state_for(state, without, rt_->executor(), answers);
  state.commands = testing::host_command_index(features);
  EXPECT_EQ(error_of(json{{"type", "zz_any"}}), "команда «zz_any» ещё не поддерживается в этой сборке");
}

TEST_F(FeatureTest, ARegistrationMadeTwiceStopsLinkStart) {
  TestDevice d;
  d.name->set("Дважды");
  auto o = with_features({std::make_shared<EchoFeature>("a"), std::make_shared<EchoFeature>("b", "echo_get", false)});
  o.clock = clock_;
  auto node = d.start(*rt_, o);
  ASSERT_FALSE(node.has_value());
  EXPECT_EQ(node.error().message(), "запрос «echo_get» зарегистрирован дважды");
  EXPECT_TRUE(d.published.empty());

  auto states = with_features({std::make_shared<EchoFeature>("a"), std::make_shared<EchoFeature>("b", "live")});
  states.clock = clock_;
  node = d.start(*rt_, states);
  ASSERT_FALSE(node.has_value());
  EXPECT_EQ(node.error().message(), "функция «echo»: состояние зарегистрировано дважды");

  // A feature may not take a kind the kernel serves either.
  auto kernel = with_features({std::make_shared<EchoFeature>("a", "ping")});
  kernel.clock = clock_;
  node = d.start(*rt_, kernel);
  ASSERT_FALSE(node.has_value());
  EXPECT_EQ(node.error().message(), "запрос «ping» зарегистрирован дважды");
}

}  // namespace
}  // namespace korvel
