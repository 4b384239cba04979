// The app-on-screen answer and the steps that follow the user interface's reports.
#include "core/link/screen.h"

#include <gtest/gtest.h>

#include "tests/support/link_harness.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using testing::TestDevice;

struct Calls {
  std::mutex mu;
  std::vector<std::string> log;
  void add(std::string s) {
    std::lock_guard lock(mu);
    log.push_back(std::move(s));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(log, {});
  }
};

class ScreenTest : public testing::LinkHarness {
 protected:
  void SetUp() override {
    LinkHarness::SetUp();
    start(dev_);
    auto calls = calls_;
    ScreenHooks h;
    h.announce_online = [calls](const Link&, std::string_view r) { calls->add("announce " + std::string(r)); };
    h.reconnect_all = [calls](const Link&, std::string_view r, bool own) {
      calls->add("reconnect " + std::string(r) + (own ? " +own" : " -own"));
    };
    h.reset_announce = [calls](const Link&) { calls->add("reset"); };
    h.chatsync_kick = [calls](const Link&) { calls->add("chatsync"); };
    h.comm_sync_spawn = [calls](const Link&) { calls->add("comm"); };
    h.refresh_own_record = [calls](const Link&) { calls->add("refresh"); };
    set_screen_hooks(*dev_.node, std::move(h));
  }
  LinkNode& node() { return *dev_.node; }

  TestDevice dev_;
  std::shared_ptr<Calls> calls_ = std::make_shared<Calls>();
};

TEST_F(ScreenTest, UserInterfaceReportsCountForLessThanNinetySeconds) {
  EXPECT_FALSE(app_on_screen(node()));
  set_app_on_screen(dev_.node, true, false);
  EXPECT_EQ(calls_->take(), (std::vector<std::string>{"announce приложение на экране", "chatsync", "refresh"}));
  clock_->advance(89s);
  EXPECT_TRUE(app_on_screen(node()));
  // Already on screen: no second chat sync.
  set_app_on_screen(dev_.node, true, false);
  EXPECT_EQ(calls_->take(), (std::vector<std::string>{"announce приложение на экране", "refresh"}));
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
  set_app_on_screen(dev_.node, true, true);
  EXPECT_TRUE(app_on_screen(node()));
  clock_->advance(1h);
  EXPECT_TRUE(app_on_screen(node()));
}

TEST_F(ScreenTest, ResumeReconnectsOnlyAfterEightSeconds) {
  struct Case {
    uint64_t away;
    bool busy;
    std::string reconnect;  // "" = none
  };
  for (const Case& c : {Case{7999, false, ""}, Case{8000, false, "reconnect приложение вернулось на экран через 8 с +own"},
                        Case{125999, false, "reconnect приложение вернулось на экран через 125 с +own"},
                        Case{9000, true, "reconnect приложение вернулось на экран через 9 с -own"}}) {
    on_app_resume(dev_.node, c.away, c.busy);
    auto calls = calls_->take();
    ASSERT_FALSE(calls.empty());
    if (c.reconnect.empty()) {
      EXPECT_TRUE(calls.front().starts_with("announce")) << c.away;
    } else {
      EXPECT_EQ(calls.front(), c.reconnect);
      EXPECT_EQ(calls.at(1), "reset");
    }
    EXPECT_EQ(calls.back(), "comm") << c.away;
  }
}

TEST_F(ScreenTest, FocusSetsTheFlagAndOnlyFocusAnnounces) {
  set_window_focus(dev_.node, false);
  EXPECT_FALSE(node().window_focused.load());
  EXPECT_TRUE(calls_->take().empty());
  set_window_focus(dev_.node, true);
  EXPECT_TRUE(node().window_focused.load());
  EXPECT_TRUE(app_on_screen(node()));
  EXPECT_EQ(calls_->take(), (std::vector<std::string>{"announce окно в фокусе", "chatsync"}));
  set_window_focus(dev_.node, true);
  EXPECT_EQ(calls_->take(), (std::vector<std::string>{"announce окно в фокусе", "chatsync"}));
}

}  // namespace
}  // namespace korvel
