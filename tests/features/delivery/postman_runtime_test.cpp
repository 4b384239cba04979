// The postman's own runtime against the node's: it ends when the node's runtime shuts down,
// also while something still holds the node, since its passes hold the node and spawn onto
// the node's executor.
#include <mutex>

#include <gtest/gtest.h>

#include "features/delivery/postman_internal.h"
#include "tests/support/link_harness.h"

namespace korvel {
namespace {

class PostmanRuntimeTest : public testing::LinkHarness {
 protected:
  // The test closes the endpoints and shuts the runtime down itself; the routers go after.
  void TearDown() override {
    for (const Link& n : started_) {
      std::lock_guard lock(n->router_mu);
      n->router.reset();
    }
  }
};

TEST_F(PostmanRuntimeTest, EndsWithTheNodesRuntimeWhileTheNodeIsStillHeld) {
  testing::TestDevice& d = device("Компьютер");
  PostmanState* st = postman_state(*d.node);
  ASSERT_NE(st, nullptr);
  const std::shared_ptr<PostmanRuntimeBox> box = st->box;
  ASSERT_TRUE(testing::eventually([&] {
    std::lock_guard lock(box->mu);
    return box->rt != nullptr;
  }));
  p2p::Endpoint ep = d.node->endpoint;
  rt_->block_on(ep.close());
  rt_->shutdown();
  // The test still holds the node, yet no postman pass may run on after its runtime.
  std::lock_guard lock(box->mu);
  EXPECT_TRUE(box->done);
  EXPECT_EQ(box->rt, nullptr);
}

}  // namespace
}  // namespace korvel
