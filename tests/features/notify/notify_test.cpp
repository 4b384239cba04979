#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/link/device_kinds.h"
#include "core/link/device_names.h"
#include "core/link/own_request.h"
#include "core/link/screen.h"
#include "features/cloud/cloud_ports.h"
#include "tests/features/notify/notify_fixture.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

using Json = nlohmann::json;
using testing::NotifyHarness;
using testing::TestDevice;

constexpr std::string_view kSpaceNoticeUrl = "my_devices#storage";

class NotifyDeliveryTest : public NotifyHarness {
 protected:
  // A desktop and a phone that know each other; the phone's wake pair is registered.
  void two_devices() {
    desktop_ = &device("Компьютер");
    phone_ = &device("Телефон");
    pair_in_memory(*desktop_, *phone_, true);
    register_token(*phone_, "tokP");
    mark_phone(*desktop_, *phone_);
  }
  std::string phone_id() const { return phone_id_.empty() ? own_id(*phone_->node) : phone_id_; }
  // The device's own disk-space notices (a test machine's disk may be low) are not the
  // test's: they are left out of every count.
  static bool own_space_notice(const Json& e) { return e.value("url", "") == kSpaceNoticeUrl || e.value("kind", "") == "space"; }
  static std::vector<Json> without_space(std::vector<Json> events) {
    std::erase_if(events, own_space_notice);
    return events;
  }
  static size_t count_without_space(const std::vector<Notif>& items) {
    return static_cast<size_t>(std::count_if(items.begin(), items.end(), [](const Notif& n) { return n.url != kSpaceNoticeUrl; }));
  }
  std::vector<Json> shown() const { return without_space(phone_->events->of("notify")); }
  size_t pending_on_desktop() {
    std::lock_guard lock(st(*desktop_).pending_mu);
    auto it = st(*desktop_).pending.find(phone_id());
    return it == st(*desktop_).pending.end() ? 0 : count_without_space(it->second);
  }
  // What the desktop's file holds for the phone, read with the desktop's key.
  size_t pending_in_file() {
    auto text = korvel::read_file(desktop_->data() / "link_notify.json");
    if (!text) return 0;
    auto table = pending_from_text(*text, st(*desktop_).file_key);
    EXPECT_TRUE(table.has_value());
    if (!table || !table->contains(phone_id())) return 0;
    return count_without_space(table->at(phone_id()));
  }
  void ping_desktop() {
    auto r = drive(own_device_request_within(phone_->node, own_id(*desktop_->node), Json{{"t", "ping"}},
                                             std::chrono::seconds(15)));
    ASSERT_OK(r);
  }

  TestDevice* desktop_ = nullptr;
  TestDevice* phone_ = nullptr;
  std::string phone_id_;
};

TEST_F(NotifyDeliveryTest, ReachesThePhoneOnceAndEmptiesBothStores) {
  two_devices();
  Notif n = notif_new(*desktop_->node, "Анна", "Привет <b>там</b>", "communicator");
  EXPECT_EQ(notify_own_devices(desktop_->node, n), 1u);
  ASSERT_TRUE(wait_for([&] { return shown().size() == 1 && pending_on_desktop() == 0; }));
  ASSERT_TRUE(wait_for([&] { return pending_in_file() == 0; }));
  auto ev = shown()[0];
  EXPECT_EQ(ev["id"], n.id);
  EXPECT_EQ(ev["body"], "Привет <b>там</b>");
  EXPECT_EQ(ev["from"], own_id(*desktop_->node));
  // The same record again is not shown a second time.
  Json again = notif_to_json(n);
  again["t"] = "notify";
  ASSERT_OK(drive(own_device_request_within(desktop_->node, phone_id(), again, std::chrono::seconds(15))));
  EXPECT_EQ(shown().size(), 1u);
  std::lock_guard lock(st(*phone_).pending_mu);
  EXPECT_TRUE(st(*phone_).pending.empty());
}

// Offline: kept across a restart of the desktop, one wake within 30 s, and the phone's
// "ping" after it woke delivers everything.
TEST_F(NotifyDeliveryTest, OfflinePhoneGetsItAfterRestartAndPing) {
  two_devices();
  phone_id_ = own_id(*phone_->node);
  stop(*phone_);
  service_->clear();
  auto woken = std::make_shared<std::atomic<int>>(0);
  service_->on_wake([woken](const std::string&) { ++*woken; });

  notify_own_devices(desktop_->node, notif_new(*desktop_->node, "Анна", "первое", "communicator"));
  ASSERT_TRUE(wait_for([&] { return service_->requests_of("wake").size() == 1; }));
  ASSERT_TRUE(wait_for([&] {
    std::lock_guard lock(st(*desktop_).delivering_mu);
    return st(*desktop_).delivering.empty();
  }));
  notify_own_devices(desktop_->node, notif_new(*desktop_->node, "Анна", "второе", "communicator"));
  ASSERT_TRUE(wait_still([&] {
    std::lock_guard lock(st(*desktop_).delivering_mu);
    return st(*desktop_).delivering.empty() && pending_in_file() == 2;
  }));
  EXPECT_EQ(service_->requests_of("wake").size(), 1u);  // the second push falls within 30 s
  // The store is sealed: no title in the clear.
  EXPECT_EQ(file_text(*desktop_, "link_notify.json").find("первое"), std::string::npos);

  stop(*desktop_);
  start(*desktop_);
  EXPECT_EQ(pending_on_desktop(), 2u);
  start(*phone_);
  pair_again(*desktop_, *phone_);
  mark_phone(*desktop_, *phone_);
  ping_desktop();
  ASSERT_TRUE(wait_for([&] { return shown().size() == 2 && pending_on_desktop() == 0; }));
  EXPECT_EQ(shown()[0]["body"], "первое");
  EXPECT_EQ(shown()[1]["body"], "второе");
  EXPECT_EQ(woken->load(), 1);
}

TEST_F(NotifyDeliveryTest, PullShowsOnceAndAcks) {
  two_devices();
  phone_id_ = own_id(*phone_->node);
  stop(*phone_);
  notify_own_devices(desktop_->node, notif_new(*desktop_->node, "Анна", "один", "communicator"));
  notify_own_devices(desktop_->node, notif_new(*desktop_->node, "Борис", "два", "communicator"));
  ASSERT_TRUE(wait_for([&] {
    std::lock_guard lock(st(*desktop_).delivering_mu);
    return st(*desktop_).delivering.empty() && pending_on_desktop() == 2;
  }));
  start(*phone_);
  pair_again(*desktop_, *phone_);
  mark_phone(*desktop_, *phone_);
  auto got = drive(notify_pull_task(phone_->node, own_id(*desktop_->node)));
  ASSERT_OK(got);
  // A low-disk notice of this machine may come along; the two queued ones came once.
  EXPECT_GE(*got, 2u);
  EXPECT_EQ(shown().size(), 2u);
  ASSERT_TRUE(wait_for([&] { return pending_on_desktop() == 0 && pending_in_file() == 0; }));
  auto again = drive(notify_pull_task(phone_->node, own_id(*desktop_->node)));
  ASSERT_OK(again);
  EXPECT_EQ(*again, 0u);
  EXPECT_EQ(shown().size(), 2u);
}

// The phone refuses a record it cannot read; the one behind it still arrives.
TEST_F(NotifyDeliveryTest, RefusedItemDoesNotBlockTheNext) {
  two_devices();
  Notif bad = notif_new(*desktop_->node, "Анна", "плохое", "communicator");
  bad.id = "not-an-id";
  Notif good = notif_new(*desktop_->node, "Анна", "хорошее", "communicator");
  notify_store_add(*desktop_->node, phone_id(), bad);
  notify_enqueue(desktop_->node, {phone_id()}, good);
  ASSERT_TRUE(wait_for([&] { return shown().size() == 1 && pending_on_desktop() == 0; }));
  EXPECT_EQ(shown()[0]["body"], "хорошее");
}

TEST_F(NotifyDeliveryTest, TargetsAreMobileOwnDevicesOnly) {
  two_devices();
  auto& other = device("Сервер");
  pair_in_memory(*desktop_, other, true);  // its own record says "desktop"
  Notif n = notif_new(*desktop_->node, "", "текст", "http://bad");
  EXPECT_EQ(n.title, std::string(kDefaultNotifTitle));
  EXPECT_EQ(n.url, "");
  EXPECT_EQ(notify_own_devices(desktop_->node, n, phone_id()), 0u);
  ASSERT_TRUE(wait_for([&] {
    std::lock_guard lock(desktop_->node->topo_mu);
    return desktop_->node->topo.contains(own_id(*other.node));
  }));
  EXPECT_EQ(notify_own_devices(desktop_->node, n), 1u);
}

// Routing on a stationary computer that the user is at: a second event with force after
// 2 s, the phones after 4 s more; a confirmation within 2 s stops both.
TEST_F(NotifyDeliveryTest, RoutingWaitsForTheShowConfirmation) {
  two_devices();
  phone_id_ = own_id(*phone_->node);
  stop(*phone_);
  ASSERT_TRUE(this_device_is_stationary(*desktop_->node));
  set_app_on_screen(desktop_->node, true, true);
  auto notices = [&] { return without_space(desktop_->events->of("desktop_notify")); };

  const MonoTime first_due = clock_->mono_now() + kConfirmFirst;
  std::string verdict = notify_route(desktop_->node, "Анна", "привет", "message");
  EXPECT_EQ(verdict, "отправлено сюда; вы за компьютером — ждём подтверждения показа, иначе push телефонам");
  ASSERT_EQ(notices().size(), 1u);
  const std::string nid = notices()[0]["nid"];
  EXPECT_EQ(nid.size(), 32u);
  EXPECT_FALSE(notices()[0].contains("force"));
  // The confirmation's own wait: the stopped phone's waits on the same clock may end meanwhile.
  ASSERT_TRUE(clock_->wait_for_deadline(first_due, korvel::testing::scaled(std::chrono::seconds(10))));
  clock_->advance(std::chrono::milliseconds(1900));
  EXPECT_FALSE(testing::eventually([&] { return notices().size() > 1; }, std::chrono::milliseconds(300)));
  clock_->advance(std::chrono::milliseconds(200));
  ASSERT_TRUE(wait_still([&] { return notices().size() == 2; }));
  EXPECT_EQ(notices()[1]["force"], true);
  EXPECT_EQ(notices()[1]["nid"], nid);
  clock_->advance(std::chrono::milliseconds(3900));
  EXPECT_FALSE(testing::eventually([&] { return pending_in_file() > 0; }, std::chrono::milliseconds(300)));
  ASSERT_TRUE(wait_for([&] { return pending_in_file() == 1; }));

  // Confirmed within 2 s: one event, nothing for the phones.
  desktop_->events->clear();
  notify_route(desktop_->node, "Борис", "ещё", "message");
  ASSERT_EQ(notices().size(), 1u);
  notify_shown_ack(*desktop_->node, notices()[0]["nid"].get<std::string>());
  clock_->advance(std::chrono::seconds(10));
  EXPECT_TRUE(wait_still([&] {
    std::lock_guard lock(st(*desktop_).awaiting_mu);
    return st(*desktop_).awaiting.empty();
  }));
  EXPECT_EQ(notices().size(), 1u);
  EXPECT_EQ(pending_in_file(), 1u);

  // Focus or stealth: nothing at all.
  set_window_focus(desktop_->node, true);
  EXPECT_EQ(notify_route(desktop_->node, "В", "т", "message"), "не нужно — окно на экране");
  EXPECT_EQ(notices().size(), 1u);
}

TEST_F(NotifyDeliveryTest, CloudFileNoticeFollowsTheSwitchAndSkipsItsSource) {
  testing::JournalLog journal;
  two_devices();
  auto notices = [&] { return without_space(desktop_->events->of("desktop_notify")); };
  notify_new_cloud_file(desktop_->node, phone_id(), "a.jpg");
  EXPECT_TRUE(notices().empty());

  notify_files_toggle(desktop_->node, true);
  notify_files_toggle(desktop_->node, true);
  EXPECT_EQ(journal.count("Уведомления о новых файлах Облака включены"), 1);
  notify_new_cloud_file(desktop_->node, phone_id(), "a.jpg");
  ASSERT_EQ(notices().size(), 1u);
  EXPECT_EQ(notices()[0]["body"], "«a.jpg» — с устройства «Телефон»");
  EXPECT_EQ(notices()[0]["kind"], "file");
  EXPECT_FALSE(notices()[0].contains("nid"));
  EXPECT_EQ(pending_on_desktop(), 0u);  // the phone sent it: not told
  notify_new_cloud_file(desktop_->node, own_id(*desktop_->node), "b.jpg");
  EXPECT_EQ(notices().size(), 1u);

  // While a bulk import into the Cloud runs, its files give no notice each.
  const CloudSaveApi* save = desktop_->node->published<CloudSaveApi>();
  ASSERT_NE(save, nullptr);
  save->bulk(desktop_->node, true);
  notify_new_cloud_file(desktop_->node, phone_id(), "c.jpg");
  EXPECT_EQ(notices().size(), 1u);
  save->bulk(desktop_->node, false);
  notify_new_cloud_file(desktop_->node, phone_id(), "d.jpg");
  ASSERT_EQ(notices().size(), 2u);
  EXPECT_EQ(notices()[1]["body"], "«d.jpg» — с устройства «Телефон»");
}

}  // namespace
}  // namespace korvel
