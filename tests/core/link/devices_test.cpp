// Saving the device tree on a real node with every feature: what the save sets off besides
// the file.
#include <gtest/gtest.h>

#include "core/link/devices.h"
#include "core/link/node.h"
#include "core/vault.h"
#include "tests/support/link_harness.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

using testing::TestDevice;

bool device_copy(LinkNode& node) {
  auto kf = vault_read_keyfile(*node.vault);
  return kf && kf->has_device_copy();
}

// The device copy of the Cloud's key follows stealth mode at every save of the tree, so
// a removal that failed when the mode came on is tried again at the next save; with the
// mode off again the copy comes back once the Cloud is open.
TEST(DeviceTreeSaveTest, EverySaveBringsTheCloudKeyCopyInLineWithStealthMode) {
  testing::LinkTestRuntime rt;
  TestDevice dev;
  ASSERT_OK(dev.start(rt.runtime()));
  LinkNode& node = *dev.node;
  ASSERT_TRUE(vault_is_open(*node.vault));
  ASSERT_TRUE(device_copy(node));

  // Stealth mode came on while the copy could not be removed.
  {
    std::lock_guard lock(node.sec_mu);
    node.sec.stealth = Stealth{.since = 1};
  }
  topo_save(node);
  EXPECT_FALSE(device_copy(node));

  {
    std::lock_guard lock(node.sec_mu);
    node.sec.stealth.reset();
  }
  topo_save(node);
  EXPECT_TRUE(device_copy(node));
}

}  // namespace
}  // namespace korvel
