// The pull after a push woke this device: the wake-up steps in their order, then every own
// stationary device asked side by side.
#include <gtest/gtest.h>

#include "core/diag.h"
#include "core/link/device_names.h"
#include "tests/features/notify/notify_fixture.h"
#include "tests/support/screen_events.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::TestDevice;

class NotifyPullTest : public testing::NotifyHarness {};

TEST_F(NotifyPullTest, WakesUpThenPullsEveryStationaryDeviceSideBySide) {
  auto calls = std::make_shared<testing::CallLog>();
  LinkStartOptions with_screen_events = TestDevice::loopback_options();
  with_screen_events.features.push_back(std::make_shared<testing::ScreenEventsFeature>(calls));
  TestDevice& phone = device("Телефон", std::move(with_screen_events));
  TestDevice& d1 = device("Первый");
  TestDevice& d2 = device("Второй");
  TestDevice& d3 = device("Третий");
  const std::string phone_id = own_id(*phone.node);
  for (TestDevice* d : {&d1, &d2, &d3}) pair_in_memory(phone, *d, true);
  mark_device_kind(phone, d1, "desktop");
  mark_device_kind(phone, d2, "nas");
  mark_device_kind(phone, d3, "server");
  mark_phone(d1, phone);
  notify_store_add(*d1.node, phone_id, notif_new(*d1.node, "Анна", "один", "communicator"));
  notify_store_add(*d1.node, phone_id, notif_new(*d1.node, "Борис", "два", "communicator"));
  const size_t waiting = notify_store_pending_for(*d1.node, phone_id).size();
  ASSERT_GE(waiting, 2u);
  const std::string id2 = own_id(*d2.node), id3 = own_id(*d3.node);
  stop(d2);
  stop(d3);

  diag_clear();
  phone.events->clear();
  (void)calls->take();
  const MonoTime start = clock_->mono_now();
  drive(notify_pull_wake(phone.node));
  const auto took = clock_->mono_now() - start;

  // Every connection reopened first, then the announcement and both syncs.
  EXPECT_EQ(calls->take(),
            (std::vector<std::string>{"away пробуждение +own", "screen пробуждение +chats +contacts"}));
  auto pulled = phone.events->of("notify_pulled");
  ASSERT_EQ(pulled.size(), 1u);
  EXPECT_EQ(pulled[0]["n"], waiting);
  std::vector<std::string> failed;
  for (const auto& l : diag_lines()) {
    if (l.find("notify: очередь с ") != std::string::npos) failed.push_back(l);
  }
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_TRUE(failed[0].find(short_id(id2)) != std::string::npos || failed[0].find(short_id(id3)) != std::string::npos);
  // Side by side: the two silent devices cost one pull limit, not two.
  EXPECT_LT(took, 2 * kNotifyPullLimit);
}

}  // namespace
}  // namespace korvel
