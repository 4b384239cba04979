// A laptop and a desktop as real nodes on 127.0.0.1: the desktop's title-bar summary
// shows the tab the laptop made active last (its set reached the desktop over the tabs
// protocol, as the window's reports send it) and every device with its last check.
#include <gtest/gtest.h>

#include "base/json.h"
#include "core/link/device_names.h"
#include "core/link/node.h"
#include "core/link/node_time.h"
#include "core/link/ping.h"
#include "core/link/state_writer.h"
#include "core/service/dispatch.h"
#include "features/notify/notify.h"
#include "features/tabs/tabs_store.h"
#include "tests/support/command_state.h"
#include "tests/support/link_harness.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::TestDevice;

class TitlebarTest : public testing::LinkHarness {
 protected:
  void SetUp() override {
    LinkHarness::SetUp();
    clock_->set_wall(std::chrono::system_clock::now());
    laptop_ = &device("Ноутбук");
    desk_ = &device("Компьютер");
    testing::pair_in_memory(*laptop_, *desk_, true);
    testing::mark_device_kind(*laptop_, *desk_, "desktop");
    ASSERT_TRUE(testing::learn_own_record(*desk_, *laptop_));
    testing::command_state_for(laptop_state_, *laptop_, rt_->executor(), answers_);
    testing::command_state_for(desk_state_, *desk_, rt_->executor(), answers_);
  }
  void TearDown() override {
    for (ServiceState* s : {&laptop_state_, &desk_state_}) s->link_slot.reset();
    LinkHarness::TearDown();
  }

  static void op(ServiceState& on, const Json& o) { service_dispatch(on, Json{{"type", "tabs_op"}, {"op", o}}.dump()); }

  // Whether the desktop keeps `device`'s set with `tabs` tabs.
  bool desk_keeps(const std::string& device, size_t tabs) {
    return testing::eventually(
        [&] {
          auto& st = desk_->node->feature<tabs::TabsState>();
          std::lock_guard lock(st.store_mu);
          auto it = st.store.sets.find(device);
          return it != st.store.sets.end() && it->second.tabs.size() == tabs && it->second.tabs.back().active_at != 0;
        },
        30s, [this] { clock_->advance(1s); });
  }
  Json summary() { return titlebar_build(*desk_->node, Json::object()); }

  TestDevice* laptop_ = nullptr;
  TestDevice* desk_ = nullptr;
  std::shared_ptr<testing::EventLog> answers_ = std::make_shared<testing::EventLog>();
  ServiceState laptop_state_, desk_state_;
};

TEST_F(TitlebarTest, ShowsTheOtherDevicesNewestTabAndEveryDeviceWithItsCheck) {
  const std::string laptop = own_id(*laptop_->node);
  const std::string desk = own_id(*desk_->node);
  EXPECT_EQ(summary()["browser"], (Json{{"other", nullptr}}));

  // The laptop shows a site; the desktop itself made one of its own tabs active later.
  const uint64_t at = link_now_ms(*laptop_->node);
  op(laptop_state_, {{"op", "open"}, {"id", 0}, {"url", "https://a.example/"}, {"title", "Первая"}});
  op(laptop_state_, {{"op", "open"}, {"id", 1}, {"url", "https://b.example/"}, {"title", "Вторая"}, {"selected", true}});
  op(laptop_state_, {{"op", "active"}, {"id", 1}, {"at", at}});
  op(desk_state_, {{"op", "open"}, {"id", 0}, {"url", "https://own.example/"}, {"selected", true}});
  op(desk_state_, {{"op", "active"}, {"id", 0}, {"at", at + 5000}});
  ASSERT_TRUE(desk_keeps(laptop, 2));
  ASSERT_TRUE(desk_keeps(desk, 1));

  // The laptop's name in the shared settings is the one shown.
  {
    std::lock_guard lock(desk_->node->tarni_mu);
    desk_->node->tarni.names[laptop] = Lww<std::string>{"Рабочий ноутбук", 1, laptop};
  }
  EXPECT_EQ(summary()["browser"]["other"], (Json{{"active_at", at},
                                                 {"device", laptop},
                                                 {"name", "Рабочий ноутбук"},
                                                 {"title", "Вторая"},
                                                 {"url", "https://b.example/"}}));

  // A removed record has no entry; this device comes first whatever its name.
  {
    std::lock_guard lock(desk_->node->topo_mu);
    desk_->node->topo["removed"] = DevRec{.id = "removed", .name = "Архив", .kind = "nas", .removed = true};
    desk_->node->topo["phone"] = DevRec{.id = "phone", .name = "Айфон", .kind = "phone"};
  }
  const auto ids = [](const Json& devices) {
    std::vector<std::string> out;
    for (const Json& d : devices) out.push_back(d["id"]);
    return out;
  };
  Json devices = summary()["devices"];
  ASSERT_EQ(ids(devices), (std::vector<std::string>{desk, "phone", laptop})) << devices.dump();
  EXPECT_EQ(devices[0]["me"], true);
  EXPECT_EQ(devices[0]["ok"], true);
  EXPECT_EQ(devices[2]["name"], "Рабочий ноутбук");
  // Not checked yet.
  EXPECT_EQ(devices[2]["ok"], false);
  EXPECT_EQ(devices[2]["path"], "");
  EXPECT_EQ(devices[2]["rtt_ms"], 0);

  // After a check the laptop is on line, with the path and the round trip of that check;
  // the window hears of it at once, not at the badge writer's next tick ten seconds on.
  drive(device_check(desk_->node));
  const auto laptop_on = [&] {
    const auto shown = desk_->events->of("titlebar");
    if (shown.empty()) return false;
    for (const Json& d : shown.back()["devices"]) {
      if (d["id"] == laptop) return d["ok"] == true;
    }
    return false;
  };
  EXPECT_TRUE(testing::eventually(laptop_on, 30s));
  devices = summary()["devices"];
  ASSERT_EQ(ids(devices), (std::vector<std::string>{desk, "phone", laptop})) << devices.dump();
  EXPECT_EQ(devices[2]["ok"], true) << devices.dump();
  EXPECT_EQ(devices[2]["path"], "напрямую");
  EXPECT_TRUE(devices[2]["rtt_ms"].is_number_float()) << devices.dump();
  EXPECT_EQ(devices[1]["ok"], false);

  // The badge writer hands the same summary to the window, as its event and its file.
  badges_write(desk_->node);
  ASSERT_TRUE(derived_files_flush(10s));
  ASSERT_FALSE(desk_->events->of("titlebar").empty());
  const Json event = desk_->events->of("titlebar").back();
  EXPECT_EQ(event["browser"]["other"]["url"], "https://b.example/");
  EXPECT_EQ(ids(event["devices"]), ids(devices));
  EXPECT_EQ(Json::parse(testing::read_file(desk_->data() / "link_titlebar.json")), event);
}

}  // namespace
}  // namespace korvel
