/*
 * Checks how commands and tasks behave while the link has not started, on a clock that moves only
 * when a test advances it, so a wait of 29.5 s takes almost no real time. Each test dispatches a
 * command straight into the fixture's state, lets the waiting task sleep, advances the clock, and
 * then reads the event log. An advance is paired with a wait for the expected sleepers, which
 * keeps test and task in step.
 */
#include "core/service/launch.h"

#include <gtest/gtest.h>

#include "core/service/dispatch.h"
#include "tests/core/service/service_fixture.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

RuntimeOptions manual_runtime(std::shared_ptr<ManualClock> clock) {
  RuntimeOptions o;
  o.clock = std::move(clock);
  return o;
}

class LaunchTest : public testing::ServiceFixture {
 protected:
  LaunchTest() : ServiceFixture(manual_runtime(make_clock())) {}

  // Lets the waiting task take `n` more steps of 500 ms.
  void step(int n) {
    // The waiter must be asleep before the clock moves; a task that went to sleep after an advance
    // would miss that step and end one try late.
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(clock_->wait_for_waiters(1, korvel::testing::scaled(std::chrono::seconds(10))));
      clock_->advance(500ms);
    }
  }

  // The clock is made before the base, which builds the runtime on it.
  static std::shared_ptr<ManualClock> make_clock() {
    clock_holder_ = std::make_shared<ManualClock>();
    return clock_holder_;
  }
  // Static because the base's argument is built before any member of this object exists; `clock_`
  // below then picks up the same clock.
  static inline std::shared_ptr<ManualClock> clock_holder_;
  std::shared_ptr<ManualClock> clock_ = clock_holder_;
};

// The link wait makes 60 tries 500 ms apart, the first at once; then the time-out event.
TEST_F(LaunchTest, TabsPullTimesOutAfterSixtyTries) {
  service_dispatch(*state_, R"({"type":"tabs_pull"})");
  // Try 1 runs at 0 ms and try 59 after 58 pauses, at 29000 ms; the single advance further down
  // brings try 60 and the event.
  step(58);
  ASSERT_TRUE(clock_->wait_for_waiters(1, korvel::testing::scaled(std::chrono::seconds(10))));
  EXPECT_TRUE(log_.texts().empty());
  clock_->advance(500ms);
  ASSERT_TRUE(log_.wait_count(1));
  EXPECT_EQ(log_.events(), std::vector<Json>{Json::parse(R"({"type":"tabs","kind":"set","from":"none"})")});
  EXPECT_EQ(clock_->waiters(), 0u);
}

TEST_F(LaunchTest, TabsSetsTimeoutCarriesTheForText) {
  service_dispatch(*state_, R"({"type":"tabs_sets"})");
  service_dispatch(*state_, R"({"type":"tabs_sets","for":"ноут"})");
  for (int i = 0; i < 59; ++i) {
    // Both tasks must be asleep, or one would miss the advance.
    ASSERT_TRUE(clock_->wait_for_waiters(2, korvel::testing::scaled(std::chrono::seconds(10))));
    clock_->advance(500ms);
  }
  ASSERT_TRUE(log_.wait_count(2));
  std::vector<std::string> fors;
  for (const auto& e : log_.events()) {
    EXPECT_EQ(e["kind"], "sets");
    EXPECT_EQ(e["from"], "none");
    EXPECT_EQ(e["sets"], Json::array());
    fors.push_back(e["for"]);
  }
  std::sort(fors.begin(), fors.end());
  EXPECT_EQ(fors, (std::vector<std::string>{"", "ноут"}));
}

TEST_F(LaunchTest, WaitEndsAsSoonAsTheLinkIsPublished) {
  service_dispatch(*state_, R"({"type":"tabs_pull"})");
  // Three pauses let four tries fail; the link appears before the fifth.
  step(3);
  ASSERT_TRUE(clock_->wait_for_waiters(1, korvel::testing::scaled(std::chrono::seconds(10))));
  start_link();
  clock_->advance(500ms);
  ASSERT_TRUE(log_.wait_count(1));
  // This link runs no tabs worker: the pull is answered as if none had come.
  EXPECT_EQ(log_.events().at(0), Json::parse(R"({"type":"tabs","kind":"set","from":"none"})"));
}

TEST_F(LaunchTest, WakeTokenIsSilentWhenTheLinkNeverStarts) {
  service_dispatch(*state_, R"({"type":"wake_token","token":"t"})");
  step(59);
  // An empty log proves silence only once the task has ended, so the sleeper must be gone first.
  EXPECT_TRUE(testing::eventually([&] { return clock_->waiters() == 0; }));
  EXPECT_TRUE(log_.texts().empty());
}

TEST_F(LaunchTest, WithLinkRefusesBeforeLinkStartAndStartsTasksAfter) {
  std::atomic<int> ran{0};
  auto work = [&ran](std::shared_ptr<LinkControl> link) -> asio::awaitable<void> {
    EXPECT_NE(link, nullptr);
    ++ran;
    co_return;
  };
  Status s = with_link(*state_, "test", work);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "связь ещё запускается — попробуйте через пару секунд");
  int direct = 0;
  EXPECT_FALSE(with_link_direct(*state_, [&](LinkControl&) { ++direct; }));
  EXPECT_EQ(direct, 0);

  start_link();
  ASSERT_OK(with_link(*state_, "test", work));
  ASSERT_OK(with_link(*state_, "test", work));
  // These tasks run on the runtime, so their count is awaited; the direct call has finished when
  // it returns.
  EXPECT_TRUE(testing::eventually([&] { return ran == 2; }));
  ASSERT_OK(with_link_direct(*state_, [&](LinkControl&) { ++direct; }));
  EXPECT_EQ(direct, 1);
  EXPECT_EQ(ran, 2);
}

}  // namespace
}  // namespace korvel
