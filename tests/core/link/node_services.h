// One real link node on loopback with a manual clock, for the tests of the node's small
// services.
#pragma once

#include <memory>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "core/link/node.h"
#include "tests/support/link_harness.h"

namespace korvel::testing {

class NodeServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto options = TestDevice::loopback_options();
    options.clock = clock_;
    auto node = dev_.start(rt_.runtime(), options);
    ASSERT_OK(node);
    node_ = *node;
  }
  LinkTestRuntime rt_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  TestDevice dev_;
  Link node_;
};

}  // namespace korvel::testing
