// An own device that restarts (its program killed, so its connections were never closed)
// comes back on its key and port: its peer's next request meets the new run's stateless
// reset within seconds, not after the 30 s the dead connection would take to time out; it
// fails then, and is not sent again, and the request after it dials the new run.
#include <chrono>
#include <future>
#include <memory>

#include <gtest/gtest.h>

#include "base/runtime.h"
#include "core/link/device_names.h"
#include "core/link/devices.h"
#include "core/link/link_conn.h"
#include "core/link/own_request.h"
#include "tests/support/link_harness.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::TestDevice;

class DeviceRestartTest : public testing::LinkHarness {
 protected:
  // A ping from `from` to `to`, waited for in real time; nullopt when it has not ended
  // within `limit` (the test then waits for its end before going on).
  std::optional<Result<json>> ping_within(TestDevice& from, TestDevice& to, std::chrono::seconds limit) {
    auto p = std::make_shared<std::promise<Result<json>>>();
    auto f = p->get_future();
    spawn(
        rt_->executor(),
        [](Link node, std::string id, json request,
           std::shared_ptr<std::promise<Result<json>>> p) -> asio::awaitable<void> {
          p->set_value(co_await own_device_request(std::move(node), std::move(id), std::move(request)));
        }(from.node, own_id(*to.node), json{{"t", "ping"}}, p),
        "test ping");
    if (f.wait_for(testing::scaled(limit)) == std::future_status::ready) return f.get();
    f.wait();
    return std::nullopt;
  }
};

TEST_F(DeviceRestartTest, ARequestOnTheDeadConnectionFailsAtOnceAndTheNextDialsAnew) {
  TestDevice& a = device("Первое");
  TestDevice& b = device("Второе");
  testing::pair_in_memory(a, b, true);
  auto first = ping_within(a, b, 20s);
  ASSERT_TRUE(first.has_value());
  ASSERT_OK(*first);
  auto before = run(conn_cached(a.node, own_id(*b.node)));
  ASSERT_TRUE(before.has_value());

  peers_save(*b.node);  // so that b's next run still lists a
  kill(b);
  start(b);

  // The old connection still stands in a's cache; its first packet meets the new run.
  const auto t0 = std::chrono::steady_clock::now();
  auto again = ping_within(a, b, 5s);
  ASSERT_TRUE(again.has_value()) << "the request waited for the dead connection";
  EXPECT_FALSE(again->has_value()) << "the request was sent once more on a new connection";
  EXPECT_LT(std::chrono::steady_clock::now() - t0, testing::scaled(5s));
  EXPECT_TRUE(before->close_reason() == std::optional<p2p::CloseReason>(p2p::Reset{}));
  EXPECT_FALSE(run(conn_cached(a.node, own_id(*b.node))).has_value());
  auto next = ping_within(a, b, 5s);
  ASSERT_TRUE(next.has_value());
  ASSERT_OK(*next);
  auto now = run(conn_cached(a.node, own_id(*b.node)));
  ASSERT_TRUE(now.has_value());
  EXPECT_FALSE(*now == *before);
}

}  // namespace
}  // namespace korvel
