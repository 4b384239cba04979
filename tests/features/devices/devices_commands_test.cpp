#include <filesystem>

#include <gtest/gtest.h>

#include "core/link/device_names.h"
#include "core/service/dispatch.h"
#include "core/service/service.h"
#include "features/devices/devices.h"
#include "tests/features/devices/devices_test_util.h"
#include "tests/support/command_index.h"

namespace korvel {
namespace {

using Json = nlohmann::json;
using testing::eventually;

// The rows of the feature dispatched as the service does, against a started node.
class DevicesCommandsTest : public testing::LinkHarness {
 protected:
  void SetUp() override {
    LinkHarness::SetUp();
    mem_.facts->set({true, 70, false}, 0, "wired");
    dev_ = &device("Стол", testing::devices_options(mem_.options()));
    state_.data_dir = dev_->dir.path() / "core";
    state_.output = make_sink([log = answers_](std::string text) { log->add(std::move(text)); });
    state_.link_slot = std::make_shared<LinkSlot>();
    state_.link_slot->set(dev_->node);
    state_.name_cell = dev_->name;
    state_.tasks = rt_->executor();
    state_.commands = testing::host_command_index();
  }
  void TearDown() override {
    state_.link_slot.reset();
    LinkHarness::TearDown();
  }
  std::vector<Json> run(const Json& command) {
    answers_->clear();
    service_dispatch(state_, command.dump());
    std::vector<Json> out;
    for (const auto& t : answers_->texts()) out.push_back(Json::parse(t));
    return out;
  }
  std::string use() { return live_status(*dev_->node)["use"]; }

  testing::JournalLog journal_;
  testing::MemoryDevices mem_;
  testing::TestDevice* dev_ = nullptr;
  std::shared_ptr<testing::EventLog> answers_ = std::make_shared<testing::EventLog>();
  ServiceState state_;
};

TEST_F(DevicesCommandsTest, ScreenStateDecidesTheUse) {
  EXPECT_EQ(use(), "idle");  // no screen report, the app not on screen
  struct Case {
    Json command;
    const char* use;
  };
  const std::vector<Case> cases = {
      {{{"type", "screen"}, {"on", false}, {"app", true}}, "idle"},
      {{{"type", "screen"}, {"app", true}}, "app"},
      {{{"type", "screen"}, {"on", true}, {"unlocked", false}}, "idle"},
      {{{"type", "screen"}, {"on", "yes"}}, "active"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(run(c.command).empty());
    EXPECT_EQ(use(), c.use) << c.command.dump();
  }
}

TEST_F(DevicesCommandsTest, DeviceStateOverridesAndPowerEvents) {
  EXPECT_TRUE(run({{"type", "device_state"}, {"battery", 30}, {"charging", true}, {"link", "wifi"}}).empty());
  Json live = live_status(*dev_->node);
  EXPECT_EQ(live["battery"], 30);
  EXPECT_EQ(live["charging"], true);
  EXPECT_EQ(live["link"], "wifi");
  // A fractional or negative battery clears the report; a missing link keeps the override.
  EXPECT_TRUE(run({{"type", "device_state"}, {"battery", 12.5}}).empty());
  live = live_status(*dev_->node);
  EXPECT_EQ(live["battery"], 70);
  EXPECT_EQ(live["link"], "wifi");

  EXPECT_TRUE(run({{"type", "power_event"}, {"ev", "nap"}}).empty());
  EXPECT_TRUE(run({{"type", "power_event"}}).empty());
  EXPECT_TRUE(run({{"type", "power_event"}, {"ev", "reboot"}}).empty());
  ASSERT_TRUE(eventually([&] { return journal_.count("Это устройство перезагружается") == 1; }));
  EXPECT_EQ(use(), "off");
  int events = 0;
  for (const auto& e : journal_.items()) events += e.value("text", "").starts_with("Это устройство") ? 1 : 0;
  EXPECT_EQ(events, 1);  // the unknown and the missing event left nothing
  EXPECT_TRUE(run({{"type", "power_event"}, {"ev", "wake"}}).empty());
  ASSERT_TRUE(eventually([&] { return journal_.count("Это устройство вышло из сна") == 1; }));
  EXPECT_NE(use(), "off");
}

TEST_F(DevicesCommandsTest, LiveViewsProbesAndKindOfThisDevice) {
  EXPECT_TRUE(run({{"type", "dev_live_all"}}).empty());
  auto views = dev_->events->of("dev_live");
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0]["id"], own_id(*dev_->node));
  EXPECT_EQ(views[0]["me"], true);
  EXPECT_EQ(views[0]["state"], "live");

  EXPECT_TRUE(run({{"type", "link_kind"}, {"id", own_id(*dev_->node)}, {"kind", "nas"}}).empty());
  ASSERT_TRUE(eventually([&] { return !dev_->events->of("error").empty(); }));
  EXPECT_EQ(dev_->events->of("error")[0]["text"], "Тип не сменён: тип устройства определяется автоматически");

  auto bad = run({{"type", "place_set"}, {"id", own_id(*dev_->node)}, {"country", "1"}});
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(bad[0]["text"], "код страны — две латинские буквы (ISO 3166)");
}

TEST_F(DevicesCommandsTest, DevSendToAnUnknownContactFailsAndLeavesNoFile) {
  auto refused = run({{"type", "dev_send"}, {"contact", ""}});
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]["text"], "не выбран контакт");

  EXPECT_TRUE(run({{"type", "dev_send"}, {"contact", "c1"}, {"text", "  \n "}}).empty());
  ASSERT_TRUE(eventually([&] { return !dev_->events->of("dev_sent").empty(); }));
  Json sent = dev_->events->of("dev_sent")[0];
  EXPECT_EQ(sent["contact"], "c1");
  EXPECT_EQ(sent["ok"], false);
  EXPECT_EQ(sent["error"], "такого контакта нет");
  EXPECT_EQ(journal_.count("Журнал для разработчика отправлен"), 0);
  const auto devlog = dev_->node->data_dir / "cache" / "devlog";
  EXPECT_TRUE(std::filesystem::is_empty(devlog));

  EXPECT_TRUE(run({{"type", "dev_report"}}).empty());
  ASSERT_TRUE(eventually([&] { return !dev_->events->of("dev_report").empty(); }));
  EXPECT_NE(dev_->events->of("dev_report")[0]["text"].get<std::string>().find("питание: аккумулятор 70 %, от сети: нет\n"),
            std::string::npos);
}

}  // namespace
}  // namespace korvel
