#include "core/link/device_kinds.h"

#include <gtest/gtest.h>

#include "tests/core/link/node_services.h"

namespace korvel {
namespace {

using testing::NodeServicesTest;

TEST_F(NodeServicesTest, StationaryAndHeadlessLookups) {
  std::string srv(64, 'e'), gone(64, 'f');
  {
    std::lock_guard lock(node_->topo_mu);
    node_->topo[srv] = DevRec{.id = srv, .name = "NAS", .kind = "nas", .headless = true, .ver = 1};
    node_->topo[gone] = DevRec{.id = gone, .name = "x", .kind = "server", .removed = true, .headless = true, .ver = 1};
  }
  EXPECT_TRUE(device_is_stationary(*node_, srv));
  EXPECT_FALSE(device_is_stationary(*node_, gone));
  EXPECT_FALSE(device_is_stationary(*node_, std::string(64, '0')));
  EXPECT_TRUE(device_is_headless(*node_, srv));
  EXPECT_FALSE(device_is_headless(*node_, gone));
  EXPECT_TRUE(any_stationary_device(*node_));
  // Off a headless run the kind follows the hardware, never the record; on one, the
  // record's "nas" or "server", else "server".
  Sec sec;
  sec.platform_kind = "nas";
  std::string kind = device_kind_current(sec, false);
  EXPECT_TRUE(kind == "desktop" || kind == "laptop") << kind;
  EXPECT_EQ(device_kind_current(sec, true), "nas");
  sec.platform_kind = "phone";
  EXPECT_EQ(device_kind_current(sec, true), "server");
}

}  // namespace
}  // namespace korvel
