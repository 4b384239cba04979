// The pairing code of a headless node without an owner, on a node of this process.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/runtime.h"
#include "core/link/node.h"
#include "features/home/home.h"
#include "tests/support/link_harness.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using testing::TestDevice;

class HomeStartTest : public testing::LinkHarness {};

// The code's ticket is taken once the endpoint is on line: a node whose relay does not
// answer holds the code back for the whole bound, though it has a direct address, and
// then writes it all the same.
TEST_F(HomeStartTest, PairCodeWaitsUpToThirtySecondsForTheEndpointToBeOnLine) {
  LinkStartOptions options = TestDevice::loopback_options();
  options.relay_url = std::optional<std::string>("https://127.0.0.1:1");
  TestDevice& home = device("Дом", options);
  ASSERT_FALSE(home.node->endpoint.node_addr().direct.empty());
  const std::filesystem::path file = home.node->data_dir / "pair.txt";
  const auto start = std::chrono::steady_clock::now();
  spawn(rt_->executor(), home_pair_code_task(home.node), "pair code");
  ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(file); }, testing::scaled(60s)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, kHomeOnlineWait - 1s);
  EXPECT_NE(testing::read_file(file).find("?pair="), std::string::npos);
}

}  // namespace
}  // namespace korvel
