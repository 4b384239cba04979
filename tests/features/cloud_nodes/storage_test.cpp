/*
 * Checks how a storage place for Cloud files is chosen and how that choice is kept. A mode, a
 * stored default device, the candidates and an optional explicit wish resolve to a target: a fixed
 * device or none, plus a number of copies. That target, the candidates and the current holders
 * then give the devices to send to, in order. The fixture tests cover the node side: storing the
 * mode, probing which devices are on line, and filtering device records.
 */
#include <gtest/gtest.h>

#include "core/journal.h"
#include "core/link/device_names.h"
#include "core/link/link_state.h"
#include "core/link/node.h"
#include "core/link/own_devices.h"
#include "core/link/tarni.h"
#include "features/cloud_nodes/cloud_nodes.h"
#include "tests/support/link_harness.h"

namespace korvel {
namespace {

using testing::JournalLog;
using testing::TestDevice;
using testing::pair_in_memory;

// kLaptop is left out of three() on purpose: it plays the device that exists but is no candidate.
const std::string kMe(64, 'a');
const std::string kNas(64, 'b');
const std::string kPc(64, 'c');
const std::string kLaptop(64, 'd');

// The flag says whether the device is on line, so kPc is a candidate that cannot be reached now.
std::vector<StorageCandidate> three() { return {{kMe, true}, {kNas, true}, {kPc, false}}; }

// An explicit wish beats the stored mode, and a single candidate beats any mode. Mirror asks for
// two copies, but only one when there is a single candidate.
TEST(StorageChoiceTest, ResolvesByTheFirstRuleThatApplies) {
  struct Case {
    const char* what;
    std::string mode, node;
    std::vector<StorageCandidate> candidates;
    std::optional<std::string> to;
    std::optional<CloudTarget> want;  // nothing: an error
    std::string error;
  };
  // kLaptop shows the difference between a wish and a setting: named explicitly it is an error,
  // while as a stored default it falls back to the result of auto, one copy on no fixed device.
  const std::vector<Case> cases = {
      {"no candidate", "auto", "", {}, std::nullopt, std::nullopt, std::string(kNoStorageText)},
      {"explicit mirror, one candidate", "auto", "", {{kMe, true}}, "mirror", CloudTarget{kMe, 1}, ""},
      {"explicit mirror, several", "auto", "", three(), "mirror", CloudTarget{std::nullopt, 2}, ""},
      {"explicit device", "auto", "", three(), kPc, CloudTarget{kPc, 1}, ""},
      {"explicit laptop", "auto", "", three(), kLaptop, std::nullopt, std::string(kNotStorageTargetText)},
      {"empty explicit is none", "mirror", "", three(), "", CloudTarget{std::nullopt, 2}, ""},
      {"one candidate takes every mode", "mirror", kNas, {{kPc, false}}, std::nullopt, CloudTarget{kPc, 1}, ""},
      {"default while a candidate, off line too", "default", kPc, three(), std::nullopt, CloudTarget{kPc, 1}, ""},
      {"default no longer a candidate", "default", kLaptop, three(), std::nullopt, CloudTarget{std::nullopt, 1}, ""},
      {"auto", "auto", kPc, three(), std::nullopt, CloudTarget{std::nullopt, 1}, ""},
  };
  for (const auto& c : cases) {
    auto got = cloud_mode_resolve(c.mode, c.node, c.candidates, c.to);
    if (c.want) {
      ASSERT_OK(got) << c.what;
      EXPECT_EQ(*got, *c.want) << c.what;
    } else {
      ASSERT_FALSE(got.has_value()) << c.what;
      EXPECT_EQ(got.error().message(), c.error) << c.what;
    }
  }
}

TEST(StorageChoiceTest, OrdersOnLineDevicesNotHoldingTheFile) {
  using V = std::vector<std::string>;
  // Mirror with this device among three, one other on line: this device, then that one.
  EXPECT_EQ(cloud_node_order({std::nullopt, 2}, three(), {}), (V{kMe, kNas}));
  // kMe drops out as a holder and kPc as off line, which leaves kNas.
  EXPECT_EQ(cloud_node_order({std::nullopt, 2}, three(), {kMe}), (V{kNas}));
  // The fixed device off line: nothing until it is back.
  EXPECT_EQ(cloud_node_order({kPc, 1}, three(), {}), V{});
  // A fixed target leaves out kMe, although it is on line and comes first.
  EXPECT_EQ(cloud_node_order({kNas, 1}, three(), {}), V{kNas});
  // Enough copies already.
  EXPECT_EQ(cloud_node_order({std::nullopt, 2}, three(), {kMe, kPc}), V{});
  // No candidates gives an empty order, not an error.
  EXPECT_EQ(cloud_node_order({std::nullopt, 1}, {}, {}), V{});
}

class StorageModeTest : public testing::LinkHarness {};

TEST_F(StorageModeTest, StorageSetKeepsTheDefaultDeviceAndChangesOnlyOnce) {
  TestDevice& a = device("A");
  TestDevice& b = device("B");
  pair_in_memory(a, b);
  const std::string bid = own_id(*b.node);
  {
    std::lock_guard lock(a.node->topo_mu);
    // Written straight into the topology under its lock: the kind makes the device a candidate,
    // and the name is what the journal line below shows.
    a.node->topo[bid] = DevRec{.id = bid, .name = "NAS", .kind = "nas", .ver = 1};
  }
  JournalLog journal;
  // The device passed along with "mirror" is not stored; only "default" takes one, and it refuses
  // an empty id.
  EXPECT_OK(cloud_storage_mode_set(*a.node, "mirror", bid));
  EXPECT_EQ(tarni_settings(*a.node).storage.value, (StorageSetting{"mirror", ""}));
  auto bad = cloud_storage_mode_set(*a.node, "default", "");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), kBadDefaultText);
  EXPECT_OK(cloud_storage_mode_set(*a.node, "default", bid));
  // Setting the same value again must neither raise the version nor add a journal line, so the
  // version is noted first and the line counted once after both calls.
  const uint64_t ver = tarni_settings(*a.node).storage.ver;
  EXPECT_OK(cloud_storage_mode_set(*a.node, "default", bid));
  EXPECT_EQ(tarni_settings(*a.node).storage.ver, ver);
  EXPECT_EQ(journal.count("Режим хранения Облака: устройство по умолчанию «NAS»"), 1);
  EXPECT_EQ(journal.count("Режим хранения Облака: дублирование (копий: 2)"), 1);
  // Back to mirror and auto: the default device stays stored for a later return.
  EXPECT_OK(cloud_storage_mode_set(*a.node, "auto", ""));
  EXPECT_EQ(tarni_settings(*a.node).storage.value, (StorageSetting{"auto", bid}));
  auto unknown = cloud_storage_mode_set(*a.node, "two", "");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), kUnknownModeText);

  // A removed device is no candidate any more.
  {
    std::lock_guard lock(a.node->topo_mu);
    // The record stays in the topology with its flag set, so listing candidates has to look at the
    // flag and not just at presence.
    a.node->topo[bid].removed = true;
  }
  EXPECT_TRUE(own_stationary_device_ids(*a.node).empty());
}

TEST_F(StorageModeTest, ProbingPingsOnlyWhenAsked) {
  TestDevice& a = device("A");
  TestDevice& b = device("B");
  pair_in_memory(a, b, true);
  const std::string bid = own_id(*b.node);
  {
    std::lock_guard lock(a.node->topo_mu);
    a.node->topo[bid] = DevRec{.id = bid, .name = "NAS", .kind = "nas", .ver = 1};
  }
  // Without probing, the device is listed but shown off line, even though it is up. The checks
  // read the last entry, so they hold whatever stands before it.
  auto quiet = drive(cloud_storage_nodes_probed(a.node, false));
  ASSERT_FALSE(quiet.empty());
  EXPECT_EQ(quiet.back().id, bid);
  EXPECT_FALSE(quiet.back().online);
  auto probed = drive(cloud_storage_nodes_probed(a.node, true));
  EXPECT_EQ(probed.back().id, bid);
  EXPECT_TRUE(probed.back().online);
  // Stopped only after a successful probe, so the next one must not reuse the earlier answer.
  stop(b);
  auto gone = drive(cloud_storage_nodes_probed(a.node, true));
  EXPECT_FALSE(gone.back().online);
}

TEST_F(StorageModeTest, PlatformKindTakesOnlyTabletAndPhone) {
  TestDevice& a = device("A");
  // "desktop" is ignored without an error and leaves the value unset.
  set_platform_kind(*a.node, "desktop");
  EXPECT_FALSE(sec_copy(*a.node).platform_kind.has_value());
  set_platform_kind(*a.node, "phone");
  EXPECT_EQ(sec_copy(*a.node).platform_kind, "phone");

  const std::string me = own_id(*a.node);
  std::vector<DevRec> recs = {DevRec{.id = me, .removed = true}, DevRec{.id = kNas}};
  // The node's own record is dropped only while marked removed: the first list shrinks from two to
  // one, and clearing the flag brings both back.
  auto kept = peers_without_self(*a.node, recs);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].id, kNas);
  recs[0].removed = false;
  EXPECT_EQ(peers_without_self(*a.node, recs).size(), 2u);
}

}  // namespace
}  // namespace korvel
