/*
 * Checks on a manual clock how long one stamp keeps a device id fresh.
 */
#include "core/link/node_time.h"

#include <chrono>

#include <gtest/gtest.h>

#include "tests/core/link/node_services.h"

namespace korvel {
namespace {

using testing::NodeServicesTest;

TEST_F(NodeServicesTest, FreshnessCountsFifteenSeconds) {
  std::string id(64, 'a');
  EXPECT_FALSE(device_fresh(*node_, id));
  device_fresh_stamp(*node_, id);
  clock_->advance(std::chrono::milliseconds(14'900));
  EXPECT_TRUE(device_fresh(*node_, id));
  // 14,900 + 100 ms is exactly 15 s, and that instant already counts as stale.
  clock_->advance(std::chrono::milliseconds(100));
  EXPECT_FALSE(device_fresh(*node_, id));
}

}  // namespace
}  // namespace korvel
