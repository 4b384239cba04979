// Features registered per node at link start: each node carries its own request kinds,
// ALPN handlers and feature states, so two nodes of one process may serve one kind
// differently; a registration fault stops link start.
#include "core/link/feature.h"

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/link/common.h"
#include "core/link/framed.h"
#include "core/link/node.h"
#include "core/link/own_request.h"
#include "core/link/send_file.h"
#include "host/features.h"
#include "tests/support/answer_once.h"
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
