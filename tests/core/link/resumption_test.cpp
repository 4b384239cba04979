// What an own device that is back gets, and the network watch at start: the features'
// steps run in their order, each to its end before the next begins.
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "core/diag.h"
#include "core/link/connector.h"
#include "core/link/device_names.h"
#include "tests/support/link_harness.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

using testing::TestDevice;

// Steps append from the runtime's workers while the test thread polls, so the mutex guards every
// access. Lines keep the order in which add was called, and that order is what the tests compare.
class StepLog {
 public:
  void add(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  // Returns a copy taken under the lock, so the caller can compare or print it while steps go on
  // adding.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A step that gives the workers many chances to run anything started beside it before it
// ends: a step run in parallel with it would show between its two lines.
asio::awaitable<void> logged_step(std::shared_ptr<StepLog> log, std::string name) {
  log->add(name + ": начат");
  auto ex = co_await asio::this_coro::executor;
  // Each post suspends the coroutine and queues its continuation on the executor. Without a
  // suspension here the two lines could land next to each other even if another step were running
  // alongside.
  for (int i = 0; i < 50; ++i) co_await asio::post(ex, asio::use_awaitable);
  log->add(name + ": закончен");
}

template <typename Base>
class LoggedResume final : public Base {
 public:
  LoggedResume(std::shared_ptr<StepLog> log, std::string name) : log_(std::move(log)), name_(std::move(name)) {}
  // Not a coroutine itself: the label is built at the call, and logged_step takes the log and the
  // text by value, so its frame owns both for as long as it runs.
  asio::awaitable<void> resume(Link, std::string device_id) const override {
    return logged_step(log_, name_ + " " + short_id(device_id));
  }

 private:
  std::shared_ptr<StepLog> log_;
  std::string name_;
};

class LoggedWatch final : public NetworkWatchStep {
 public:
  explicit LoggedWatch(std::shared_ptr<StepLog> log) : log_(std::move(log)) {}
  asio::awaitable<void> run(Link) const override {
    // The diagnostics are read when run is called, before the returned step writes its first line,
    // so they show what had happened by that moment.
    const auto lines = diag_lines();
    const bool after_wait = std::ranges::any_of(lines, [](const std::string& l) {
      return l.find("link: в сети, relay: ") != std::string::npos;
    });
    // The finding travels in the step's name, so a registration that came too early fails the
    // test's comparison of lines.
    return logged_step(log_, after_wait ? "регистрация после ожидания сети" : "регистрация до ожидания сети");
  }

 private:
  std::shared_ptr<StepLog> log_;
};

class ResumptionTest : public testing::LinkHarness {};

TEST_F(ResumptionTest, AReturningDeviceGetsTheFeaturesStepsInTheirOrderEachToItsEnd) {
  auto log = std::make_shared<StepLog>();
  using Notes = ResumeStep<ResumeStage::kNotifications>;
  using Queue = ResumeStep<ResumeStage::kCloudQueue>;
  LinkStartOptions o = testing::with_stand_in<Notes>(std::make_shared<LoggedResume<Notes>>(log, "уведомления"));
  o = testing::with_stand_in<KeptRequests>(std::make_shared<LoggedResume<KeptRequests>>(log, "запросы"), std::move(o));
  o = testing::with_stand_in<Queue>(std::make_shared<LoggedResume<Queue>>(log, "очередь Облака"), std::move(o));
  TestDevice& laptop = device("Ноутбук", std::move(o));
  TestDevice& desk = device("Стол");
  testing::pair_in_memory(laptop, desk, true);
  const std::string desk_id = own_id(*desk.node);
  // The leading space matches the one LoggedResume puts between name and short id.
  const std::string d = " " + short_id(desk_id);

  on_device_back(laptop.node, desk_id);
  // Three steps with two lines each make six. If two overlapped, a second "начат" would come
  // before the first "закончен" and the comparison below would fail.
  ASSERT_TRUE(testing::eventually([&] { return log->lines().size() >= 6; })) << ::testing::PrintToString(log->lines());
  EXPECT_EQ(log->lines(), (std::vector<std::string>{
                              "уведомления" + d + ": начат",
                              "уведомления" + d + ": закончен",
                              "запросы" + d + ": начат",
                              "запросы" + d + ": закончен",
                              "очередь Облака" + d + ": начат",
                              "очередь Облака" + d + ": закончен",
                          }));
}

// The wake-up registration of the start runs once, after the wait for the network.
TEST_F(ResumptionTest, TheNetworkWatchRegistersForWakeUpsAfterTheNetworkWait) {
  auto log = std::make_shared<StepLog>();
  TestDevice& laptop =
      device("Ноутбук", testing::with_stand_in<NetworkWatchStep>(std::make_shared<LoggedWatch>(log)));
  ASSERT_TRUE(laptop.node);
  ASSERT_TRUE(testing::eventually([&] { return log->lines().size() >= 2; })) << ::testing::PrintToString(log->lines());
  EXPECT_EQ(log->lines(), (std::vector<std::string>{"регистрация после ожидания сети: начат",
                                                   "регистрация после ожидания сети: закончен"}));
}

}  // namespace
}  // namespace korvel
