// Link nodes started by the real link start on 127.0.0.1 over one runtime whose clock a
// test moves by hand.
#pragma once

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "tests/core/link/node_fixture.h"

namespace korvel::testing {

class ManualClockLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    link_test_environment();
    clock_ = std::make_shared<ManualClock>();
    RuntimeOptions o;
    o.clock = clock_;
    auto rt = Runtime::create(o);
    ASSERT_OK(rt);
    rt_ = std::move(*rt);
  }
  // Closes every endpoint, stops the runtime and drops the routers of the nodes.
  void TearDown() override {
    for (const Link& n : started_) {
      p2p::Endpoint ep = n->endpoint;
      rt_->block_on(ep.close());
    }
    rt_->shutdown();
    for (const Link& n : started_) {
      std::lock_guard lock(n->router_mu);
      n->router.reset();
    }
  }
  // Starts `d` on this test's runtime and clock.
  void start(TestDevice& d, LinkStartOptions o = TestDevice::loopback_options()) {
    o.clock = clock_;
    auto node = d.start(*rt_, o);
    ASSERT_OK(node);
    started_.push_back(*node);
  }

  std::shared_ptr<ManualClock> clock_;
  std::unique_ptr<Runtime> rt_;
  std::vector<Link> started_;
};

}  // namespace korvel::testing
