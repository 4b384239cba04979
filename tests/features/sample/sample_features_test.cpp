// A feature added from its own folder brings its command, request kind (with its own
// sender rule), ALPN, state, published interface and event subscriptions to the nodes
// that carry it, and to no other.
#include "tests/features/sample/sample_features.h"

#include <chrono>

#include <gtest/gtest.h>

#include "core/link/device_names.h"
#include "core/link/link_conn.h"
#include "core/link/own_request.h"
#include "core/service/service.h"
#include "host/features.h"
#include "tests/support/command_state.h"
#include "tests/support/link_harness.h"

namespace korvel {
namespace {

using Json = nlohmann::json;
using testing::SampleAsked;
using testing::TestDevice;

FeatureList sample_features(bool with_sample) {
  FeatureList features = host_features();
  if (with_sample) features.push_back(std::make_shared<testing::SampleFeature>("привет"));
  features.push_back(std::make_shared<testing::SampleCallerFeature>());
  return features;
}

LinkStartOptions sample_options(bool with_sample) {
  LinkStartOptions o = TestDevice::loopback_options();
  o.features = sample_features(with_sample);
  return o;
}

class SampleFeatureTest : public testing::LinkHarness {
 protected:
  // One framed request on a fresh connection of `alpn` from `from` to `to`.
  Result<Json> exchange(TestDevice& from, TestDevice& to, std::string alpn, Json request) {
    return drive([](Link from, p2p::NodeAddr to, std::string alpn, Json request) -> asio::awaitable<Result<Json>> {
      p2p::Endpoint ep = from->endpoint;
      auto conn = co_await with_timeout(ep.connect(std::move(to), std::move(alpn)), std::chrono::seconds(10));
      if (!conn) co_return fail(conn.error());
      auto bi = co_await conn->open_bi();
      if (!bi) co_return fail(bi.error());
      if (auto sent = co_await send_json(bi->first, request); !sent) co_return fail(sent.error());
      (void)bi->first.finish();
      auto answer = co_await recv_json(bi->second);
      conn->close(0, "");
      co_return answer;
    }(from.node, to.node->endpoint.node_addr(), std::move(alpn), std::move(request)));
  }

  // The events the dispatcher and the handler emit for `command`, run as the service does.
  std::vector<Json> run(TestDevice& dev, bool with_sample, const Json& command) {
    auto answers = std::make_shared<testing::EventLog>();
    ServiceState state;
    testing::command_state_for(state, dev, rt_->executor(), answers);
    state.commands = testing::host_command_index(sample_features(with_sample));
    service_dispatch(state, command.dump());
    std::vector<Json> out;
    for (const auto& t : answers->texts()) out.push_back(Json::parse(t));
    return out;
  }
};

TEST_F(SampleFeatureTest, ItsCommandStateAndInterfaceStandOnTheNodesThatCarryIt) {
  TestDevice& with = device("С функцией", sample_options(true));
  TestDevice& without = device("Без функции", sample_options(false));

  EXPECT_EQ(with.node->feature<testing::SampleState>().answer, "привет");
  EXPECT_EQ(without.node->feature_if<testing::SampleState>(), nullptr);
  EXPECT_NE(with.node->published<testing::SampleApi>(), nullptr);
  EXPECT_EQ(without.node->published<testing::SampleApi>(), nullptr);

  EXPECT_EQ(run(with, true, Json{{"type", "sample_echo"}, {"text", "эхо"}}),
            (std::vector<Json>{{{"type", "sample"}, {"text", "эхо"}, {"answer", "привет"}}}));
  // The second feature calls the first through its published interface, where it is.
  EXPECT_EQ(run(with, true, Json{{"type", "sample_greet"}, {"who", "мир"}}),
            (std::vector<Json>{{{"type", "greeting"}, {"text", "привет, мир"}}}));
  EXPECT_EQ(with.node->feature<testing::SampleState>().greetings.load(), 1);
  EXPECT_EQ(run(without, false, Json{{"type", "sample_greet"}, {"who", "мир"}}),
            (std::vector<Json>{{{"type", "error"}, {"text", "нет функции «sample»"}}}));
  // A build without the feature knows no such command.
  auto index = testing::host_command_index();
  ASSERT_TRUE(index);
  EXPECT_EQ(index->find("sample_echo"), nullptr);
}

TEST_F(SampleFeatureTest, ItsKindAlpnAndEventsFollowItsOwnRules) {
  TestDevice& with = device("С функцией", sample_options(true));
  TestDevice& own = device("Своё", sample_options(false));
  TestDevice& stranger = device("Чужое");
  testing::pair_in_memory(with, own, true);

  // "sample_ask" is open to any peer by the feature's own rule; "ping" stays own-only.
  auto asked = exchange(stranger, with, std::string(kLinkAlpn), Json{{"t", "sample_ask"}});
  ASSERT_OK(asked);
  EXPECT_EQ(*asked, (Json{{"answer", "привет"}}));
  auto ping = exchange(stranger, with, std::string(kLinkAlpn), Json{{"t", "ping"}});
  ASSERT_OK(ping);
  EXPECT_EQ(*ping, (Json{{"error", "устройство не добавлено — отсканируйте QR заново"}, {"code", "not_own_device"}}));
  // The caller feature of the same node followed the sample's own event.
  {
    auto& caller = with.node->feature<testing::SampleCallerState>();
    std::lock_guard lock(caller.mu);
    EXPECT_EQ(caller.asked_by, std::vector<std::string>{own_id(*stranger.node)});
  }

  // The kernel's event: a ping of an own device reaches the feature's subscription.
  auto pong = drive(own_device_request(own.node, own_id(*with.node), Json{{"t", "ping"}}));
  ASSERT_OK(pong);
  EXPECT_EQ(with.node->feature<testing::SampleState>().pings.load(), 1);

  // Its ALPN is served where the feature is, and refused in the handshake elsewhere.
  auto served = exchange(own, with, std::string(testing::kSampleAlpn), Json{{"t", "hi"}});
  ASSERT_OK(served);
  EXPECT_EQ(*served, (Json{{"sample", "привет"}}));
  EXPECT_FALSE(exchange(with, own, std::string(testing::kSampleAlpn), Json{{"t", "hi"}}).has_value());
}

}  // namespace
}  // namespace korvel
