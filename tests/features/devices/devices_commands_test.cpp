#include <time.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <system_error>

#include <gtest/gtest.h>

#include "core/link/device_names.h"
#include "core/service/dispatch.h"
#include "core/service/service.h"
#include "core/link/node_time.h"
#include "features/chat/chat.h"
#include "features/chat_files/chat_files.h"
#include "features/contacts/contacts.h"
#include "features/devices/devices.h"
#include "features/stealth/stealth_internal.h"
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

// A report made before the link starts holds once it has: the node that the core's link
// start publishes reads the reported battery and link kind.
TEST_F(DevicesCommandsTest, DeviceStateBeforeTheLinkStartsHoldsOnceItHas) {
  auto slot = std::make_shared<LinkSlot>();
  state_.link_slot = slot;
  EXPECT_TRUE(run({{"type", "device_state"}, {"battery", 30}, {"charging", true}, {"link", "cellular"}}).empty());
  EXPECT_EQ(battery_state(*dev_->node), (Battery{70, false}));
  slot->set(dev_->node);
  ASSERT_TRUE(eventually([&] { return battery_state(*dev_->node) == Battery{30, true}; }, std::chrono::seconds(20),
                         [&] { clock_->advance(std::chrono::seconds(1)); }));
  EXPECT_EQ(hw_link_kind(*dev_->node), "cellular");
  EXPECT_EQ(live_status(*dev_->node)["battery"], 30);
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

// After the live views come the last points that stealthed own devices sent here: only
// for a device still in the tree, stealthed and not removed.
TEST_F(DevicesCommandsTest, LiveViewsEndWithTheLastPointsOfStealthedOwnDevices) {
  LinkNode& node = *dev_->node;
  struct Device {
    std::string id;
    bool in_tree, stealth, removed, shown;
  };
  const std::vector<Device> devices = {
      {std::string(64, 'a'), true, true, false, true},
      {std::string(64, 'b'), true, true, true, false},
      {std::string(64, 'c'), true, false, false, false},
      {std::string(64, 'd'), false, false, false, false},
  };
  for (const Device& d : devices) {
    if (d.in_tree) {
      DevRec rec;
      rec.id = d.id;
      rec.name = "Телефон";
      rec.stealth = d.stealth;
      rec.removed = d.removed;
      std::lock_guard lock(node.topo_mu);
      node.topo[d.id] = rec;
    }
    StealthState& st = stealth_state(node);
    std::lock_guard lock(st.out_mu);
    st.out.last_points[d.id] = Json{{"ts", 1000}, {"lat", 55.75}, {"lon", 37.62}};
  }
  dev_->events->clear();
  EXPECT_TRUE(run({{"type", "dev_live_all"}}).empty());
  const auto tracks = dev_->events->of("dev_track");
  ASSERT_EQ(tracks.size(), 1u);
  EXPECT_EQ(tracks[0], (Json{{"type", "dev_track"}, {"id", devices[0].id},
                             {"last", {{"ts", 1000}, {"lat", 55.75}, {"lon", 37.62}}}}));
  EXPECT_GT(dev_->events->index_of("dev_track"), dev_->events->last_index_of("dev_live"));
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

// The log goes into the chat as a file with its caption; a text that is Unicode white
// space only gives the device report, any other text goes as it is, blanks included.
TEST_F(DevicesCommandsTest, DevSendPutsTheLogWithItsCaptionIntoTheChat) {
  const std::string away(64, 'b');
  ASSERT_OK(contacts_save(*dev_->node, ContactList{Json{{"id", "borisid"},
                                                        {"nick", "Борис"},
                                                        {"state", "active"},
                                                        {"endpoint", away},
                                                        {"devices", Json::array({{{"id", away}, {"app", "veko"}}})},
                                                        {"key", "k"}}}));
  const struct {
    const char* what;
    std::string text;
    bool report;
  } cases[] = {
      {"blanks of Unicode", "\u00a0\u2003\u3000\n\t ", true},
      {"content in blanks", "  журнал \u00a0\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    dev_->events->clear();
    const size_t entries = journal_.count("Журнал для разработчика отправлен");
    EXPECT_TRUE(run({{"type", "dev_send"}, {"contact", "borisid"}, {"text", c.text}}).empty());
    ASSERT_TRUE(eventually([&] { return !dev_->events->of("dev_sent").empty(); }));
    const Json sent = dev_->events->of("dev_sent")[0];
    EXPECT_EQ(sent, (Json{{"type", "dev_sent"}, {"contact", "borisid"}, {"ok", true}, {"error", nullptr}}));
    EXPECT_EQ(journal_.count("Журнал для разработчика отправлен"), entries + 1);
    EXPECT_TRUE(std::filesystem::is_empty(dev_->node->data_dir / "cache" / "devlog"));

    auto chat = chat_load(*chat_of(*dev_->node), "borisid");
    ASSERT_OK(chat);
    ASSERT_FALSE((*chat)["messages"].empty());
    const Json m = (*chat)["messages"].back();
    EXPECT_EQ(m.value("text", ""), "Журнал для разработчика") << m;
    const std::string body = testing::read_file(chatfile_out_dir(*dev_->node) / m["id"].get<std::string>());
    if (c.report) {
      EXPECT_NE(body.find("питание: аккумулятор 70 %"), std::string::npos) << body;
    } else {
      EXPECT_EQ(body, c.text);
    }
  }
}

// A failed folder or file leaves what was made of the folder in the cache, sends
// nothing, and gives the file system's text.
TEST_F(DevicesCommandsTest, DevSendThatCannotWriteKeepsTheFolderAndSaysWhy) {
  const auto devlog = dev_->node->data_dir / "cache" / "devlog";
  const uint64_t now = link_now_ms(*dev_->node);
  const auto folder = devlog / std::to_string(now);
  const time_t t = static_cast<time_t>(now / 1000);
  tm local{};
  localtime_r(&t, &local);
  char stamp[32];
  stamp[std::strftime(stamp, sizeof stamp, "%Y-%m-%d-%H%M", &local)] = '\0';
  const struct {
    const char* what;
    std::function<void()> block;
    std::string os_text;
    bool folder_stays;
  } cases[] = {
      {"the folder", [&] { testing::write_file(devlog, "x"); }, std::generic_category().message(ENOTDIR), false},
      {"the file",
       [&] { std::filesystem::create_directories(folder / fmt::format("korvel-log-{}.txt", stamp) / "inside"); },
       std::generic_category().message(EISDIR), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(devlog);
    std::filesystem::create_directories(devlog.parent_path());
    c.block();
    dev_->events->clear();
    EXPECT_TRUE(run({{"type", "dev_send"}, {"contact", "c1"}, {"text", "журнал"}}).empty());
    ASSERT_TRUE(eventually([&] { return !dev_->events->of("dev_sent").empty(); }));
    const Json sent = dev_->events->of("dev_sent")[0];
    EXPECT_EQ(sent["ok"], false);
    const std::string error = sent["error"];
    EXPECT_EQ(error.substr(error.size() - std::min(error.size(), c.os_text.size())), c.os_text) << error;
    EXPECT_EQ(std::filesystem::is_directory(folder), c.folder_stays);
  }
  EXPECT_EQ(journal_.count("Журнал для разработчика отправлен"), 0);
}

}  // namespace
}  // namespace korvel
