// The app-on-screen answer and the steps that follow the user interface's reports.
#include "core/link/screen.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/link/device_names.h"
#include "core/link/ping.h"
#include "tests/support/link_harness.h"
#include "tests/support/screen_events.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using testing::TestDevice;

// The device carries only the feature that writes the screen events down: what the
// reports set off is told by those events, and the own record's refresh by its hook.
class ScreenTest : public testing::LinkHarness {
 protected:
  void SetUp() override {
    LinkHarness::SetUp();
    LinkStartOptions o = TestDevice::loopback_options();
    o.features = {std::make_shared<testing::ScreenEventsFeature>(calls_)};
    start(dev_, std::move(o));
    ScreenHooks h;
    h.refresh_own_record = [calls = calls_](const Link&) { calls->add("refresh"); };
    set_screen_hooks(*dev_.node, std::move(h));
  }
  LinkNode& node() { return *dev_.node; }

  TestDevice dev_;
  std::shared_ptr<testing::CallLog> calls_ = std::make_shared<testing::CallLog>();
};

TEST_F(ScreenTest, UserInterfaceReportsCountForLessThanNinetySeconds) {
  EXPECT_FALSE(app_on_screen(node()));
  set_app_on_screen(dev_.node, true, false);
  EXPECT_EQ(calls_->take(), (std::vector<std::string>{"screen приложение на экране +chats", "refresh"}));
  clock_->advance(89s);
  EXPECT_TRUE(app_on_screen(node()));
  // Already on screen: no second chat sync.
  set_app_on_screen(dev_.node, true, false);
  EXPECT_EQ(calls_->take(), (std::vector<std::string>{"screen приложение на экране", "refresh"}));
  clock_->advance(89s);
  EXPECT_TRUE(app_on_screen(node()));
  clock_->advance(1s);
  EXPECT_FALSE(app_on_screen(node()));
  set_app_on_screen(dev_.node, true, false);
  set_app_on_screen(dev_.node, false, false);
  EXPECT_FALSE(app_on_screen(node()));
  EXPECT_EQ(calls_->take().back(), "refresh");
}

TEST_F(ScreenTest, SystemReportDecidesFromThenOn) {
  set_app_on_screen(dev_.node, false, true);
  EXPECT_EQ(calls_->take(), std::vector<std::string>{"refresh"});
  set_app_on_screen(dev_.node, true, false);
  EXPECT_FALSE(app_on_screen(node()));
  EXPECT_EQ(calls_->take(), (std::vector<std::string>{"screen приложение на экране +chats", "refresh"}));
  // The system's own report asks for no chat sync.
  set_app_on_screen(dev_.node, true, true);
  EXPECT_TRUE(app_on_screen(node()));
  EXPECT_EQ(calls_->take(), (std::vector<std::string>{"screen приложение на экране", "refresh"}));
  clock_->advance(1h);
  EXPECT_TRUE(app_on_screen(node()));
}

// A return after an absence comes first, so what the screen event sets off runs on fresh
// connections; a return syncs both chats and contacts.
TEST_F(ScreenTest, ResumeReconnectsOnlyAfterEightSeconds) {
  struct Case {
    uint64_t away;
    bool busy;
    std::string reconnect;  // "" = none
  };
  for (const Case& c : {Case{7999, false, ""}, Case{8000, false, "away приложение вернулось на экран через 8 с +own"},
                        Case{125999, false, "away приложение вернулось на экран через 125 с +own"},
                        Case{9000, true, "away приложение вернулось на экран через 9 с -own"}}) {
    on_app_resume(dev_.node, c.away, c.busy);
    std::vector<std::string> want{"screen приложение на экране +chats +contacts", "refresh"};
    if (!c.reconnect.empty()) want.insert(want.begin(), c.reconnect);
    EXPECT_EQ(calls_->take(), want) << c.away;
  }
  EXPECT_TRUE(app_on_screen(node()));
}

TEST_F(ScreenTest, FocusSetsTheFlagAndOnlyFocusAnnounces) {
  set_window_focus(dev_.node, false);
  EXPECT_FALSE(node().window_focused.load());
  EXPECT_TRUE(calls_->take().empty());
  set_window_focus(dev_.node, true);
  EXPECT_TRUE(node().window_focused.load());
  EXPECT_TRUE(app_on_screen(node()));
  EXPECT_EQ(calls_->take(), std::vector<std::string>{"screen окно в фокусе +chats"});
  set_window_focus(dev_.node, true);
  EXPECT_EQ(calls_->take(), std::vector<std::string>{"screen окно в фокусе +chats"});
}

// The same reports on two own devices with every feature: the screen events reach the
// postman, chat sync and contact sync, each in its own folder.
class ScreenBackTest : public testing::LinkHarness {
 protected:
  void SetUp() override {
    LinkHarness::SetUp();
    a_ = &device("Первое");
    b_ = &device("Второе");
    ASSERT_TRUE(testing::wait_start_pushes(*a_));
    ASSERT_TRUE(testing::wait_start_pushes(*b_));
    testing::pair_in_memory(*a_, *b_, true);
    for (TestDevice* d : {a_, b_}) requests_.add(d->node);
    for (const char* kind : {"chat_sync", "comm_sync"}) {
      requests_.serve_kind(kind, [](LinkNode&, const std::string&, const nlohmann::json&) -> Result<nlohmann::json> {
        return nlohmann::json{{"ok", true}};
      });
    }
  }
  // The requests of `kind` that the first device sent the second.
  size_t sent(std::string_view kind) const {
    size_t n = 0;
    for (const auto& s : requests_.sent()) {
      n += s.from == own_id(*a_->node) && s.to == own_id(*b_->node) && s.req.value("t", "") == kind ? 1 : 0;
    }
    return n;
  }
  std::vector<std::string> reopened() const {
    std::vector<std::string> lines;
    for (auto& line : testing::comm_log_texts(a_->node->data_dir / "comm.log")) {
      if (line.find("соединения открываются заново") != std::string::npos) lines.push_back(std::move(line));
    }
    return lines;
  }

  TestDevice* a_ = nullptr;
  TestDevice* b_ = nullptr;
  testing::OwnRequestDouble requests_;
};

TEST_F(ScreenBackTest, ReturnAfterAnAbsenceReopensConnectionsAndSyncsChatsAndContacts) {
  ASSERT_OK(drive(ping_device(a_->node, own_id(*b_->node))));  // a cached connection to the other device
  // Busy: the connections to own devices stay, the syncs still go.
  size_t chats = sent("chat_sync"), contacts = sent("comm_sync");
  on_app_resume(a_->node, 9000, true);
  EXPECT_TRUE(testing::eventually([&] { return sent("chat_sync") > chats && sent("comm_sync") > contacts; }, 30s));
  EXPECT_TRUE(reopened().empty());
  // Within the chat sync's throttle: the return resets it before the kick, so it goes again.
  chats = sent("chat_sync");
  contacts = sent("comm_sync");
  on_app_resume(a_->node, 9000, false);
  EXPECT_EQ(reopened(), (std::vector<std::string>{
                            "связь: приложение вернулось на экран через 9 с — соединения открываются заново (своих "
                            "1, контактов 0)"}));
  EXPECT_TRUE(testing::eventually([&] { return sent("chat_sync") > chats && sent("comm_sync") > contacts; }, 30s));
}

}  // namespace
}  // namespace korvel
