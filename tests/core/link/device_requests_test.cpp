// The device record and setting requests answered by this device, and the split of the
// waiting link requests.
#include "core/link/device_requests.h"

#include <gtest/gtest.h>

#include "core/link/connector.h"
#include "core/link/device_names.h"
#include "core/link/tarni.h"
#include "tests/support/link_harness.h"

namespace korvel {
namespace {

using nlohmann::json;
using testing::TestDevice;

// Runs one started node per test. Members are destroyed in reverse order, so dev_ goes before the
// runtime it was started on.
class DeviceRequestsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_OK(dev_.start(rt_.runtime())); }
  void TearDown() override {
    // Closing the endpoint needs a running runtime, so it comes before shutdown; the router is
    // dropped last, under its mutex.
    p2p::Endpoint ep = dev_.node->endpoint;
    rt_.runtime().block_on(ep.close());
    rt_.runtime().shutdown();
    std::lock_guard lock(dev_.node->router_mu);
    dev_.node->router.reset();
  }
  testing::LinkTestRuntime rt_;
  TestDevice dev_;
};

// The reply is ok whether or not the name was stored, so the test reads the shared settings to
// learn what happened.
TEST_F(DeviceRequestsTest, RenameWritesTheSharedNameAsTheRequester) {
  LinkNode& node = *dev_.node;
  const std::string from(64, 'e');
  const std::string me = own_id(node);
  // Three names that must not be stored: 41 characters where 40 is the limit, only blanks, and a
  // number.
  for (const json& bad : {json{{"t", "rename"}, {"name", std::string(41, 'x')}}, json{{"t", "rename"}, {"name", "  "}},
                          json{{"t", "rename"}, {"name", 5}}}) {
    EXPECT_EQ(rename_serve(node, from, bad), (json{{"ok", true}}));
    EXPECT_EQ(tarni_settings(node).names.count(me), 0u) << bad.dump();
  }
  EXPECT_EQ(rename_serve(node, from, json{{"t", "rename"}, {"name", " Кухня "}}), (json{{"ok", true}}));
  auto names = tarni_settings(node).names;
  ASSERT_EQ(names.count(me), 1u);
  EXPECT_EQ(names[me].value, "Кухня");
  // The entry is filed under this device's id, but its author is the device that asked.
  EXPECT_EQ(names[me].by, from);
  const uint64_t ver = names[me].ver;
  (void)rename_serve(node, from, json{{"t", "rename"}, {"name", "Кухня"}});
  // Asking again for the name already stored leaves the version alone, so a repeated request does
  // not count as a new change.
  EXPECT_EQ(tarni_settings(node).names[me].ver, ver);
  // The name is already on disk here, though the test itself never asks for a save.
  EXPECT_NE(testing::read_file(dev_.data() / "link_tarni.json").find("Кухня"), std::string::npos);
}

TEST_F(DeviceRequestsTest, FamilyRelayOnlyFromOwnDevicesAndOnlySignedAsks) {
  LinkNode& node = *dev_.node;
  const std::string stranger(64, 'f');
  json ask = {{"t", "family_relay"}, {"req", {{"t", "unlock_ask"}, {"rel", {{"x", 1}}}, {"nonce", std::string(32, 'a')}}}};
  // The request is well formed, so the refusal comes from the sender alone; once the same id is in
  // peers, the checks below get past this point.
  EXPECT_EQ(family_relay_serve(node, stranger, ask), (json{{"error", "устройство не добавлено — отсканируйте QR заново"}, {"code", "not_own_device"}}));
  {
    std::lock_guard lock(node.peers_mu);
    node.peers.push_back(Peer{stranger, "Телефон", "", ""});
  }
  // Refused shapes: another kind even with rel present, the right kind with a null rel, and a
  // request that is not an object.
  for (const json& req : {json{{"t", "other"}, {"rel", 1}}, json{{"t", "unlock_ask"}, {"rel", nullptr}}, json("x")}) {
    EXPECT_EQ(family_relay_serve(node, stranger, json{{"req", req}}),
              (json{{"error", "передаётся только подписанная просьба снять режим"}}))
        << req.dump();
  }
  // The proof check belongs to the family feature, which this build does not carry.
  EXPECT_TRUE(family_relay_serve(node, stranger, ask).contains("error"));
}

// A proof that fails is answered with its whole chain of causes.
TEST(FamilyRelayProofTest, AFailedProofAnswersWithItsCauses) {
  // Replaces the node's RequestProver, so a request that passes the sender and shape checks fails
  // at the proof with a known two-level error.
  class FailingProver final : public RequestProver {
   public:
    Result<json> verify(LinkNode&, std::string_view, const json&) const override {
      return fail(Error(ErrorKind::kCrypto, "подпись не сходится").wrap("это устройство не из вашей Семьи"));
    }
  };
  testing::LinkTestRuntime rt;
  TestDevice dev;
  ASSERT_OK(dev.start(rt.runtime(), testing::with_stand_in<RequestProver>(std::make_shared<FailingProver>())));
  const std::string own(64, 'e');
  {
    std::lock_guard lock(dev.node->peers_mu);
    dev.node->peers.push_back(Peer{own, "Телефон", "", ""});
  }
  // The from member holds an id that is not paired, yet the request reaches the prover: ownership
  // goes by the sender argument.
  json ask = {{"t", "family_relay"}, {"from", std::string(64, '1')},
              {"req", {{"t", "unlock_ask"}, {"rel", {{"x", 1}}}, {"nonce", std::string(32, 'a')}}}};
  // The causes are joined outermost first, and unlike the refusal of a foreign device this answer
  // has no code member.
  EXPECT_EQ(family_relay_serve(*dev.node, own, ask),
            (json{{"error", "это устройство не из вашей Семьи: подпись не сходится"}}));
  // This test has no fixture, so it repeats the same closing order by hand.
  p2p::Endpoint ep = dev.node->endpoint;
  rt.runtime().block_on(ep.close());
  rt.runtime().shutdown();
  std::lock_guard lock(dev.node->router_mu);
  dev.node->router.reset();
}

TEST_F(DeviceRequestsTest, NetstatsNamesThisDeviceAndItsExitClients) {
  json stats = netstats_serve(*dev_.node);
  EXPECT_EQ(stats.at("id"), own_id(*dev_.node));
  EXPECT_EQ(stats.at("name"), "Тестовое устройство");
  EXPECT_EQ(stats.at("exit_clients"), json::array());
  // Every class must be present even though the test sent nothing through it; at() throws if one
  // is missing.
  for (const char* cls : {"internet", "dht", "via", "exit", "sync"}) {
    EXPECT_TRUE(stats.at(cls).contains("up")) << cls;
  }
  EXPECT_TRUE(stats.contains("since"));
}

}  // namespace
}  // namespace korvel
