// The idle lock on the power watch's readings: how long the user counts as idle, and the
// browser of a node locking itself after the auto-lock minutes without input.
#include <gtest/gtest.h>

#include <stdlib.h>

#include "core/link/device_names.h"
#include "core/link/lock_state.h"
#include "core/link/own_devices.h"
#include "core/link/screen.h"
#include "features/devices/devices_internal.h"
#include "features/cloud/cloud.h"
#include "features/security/pin.h"
#include "platform/os/power_watch.h"
#include "tests/support/mock_logind.h"
#include "tests/features/devices/devices_test_util.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

TEST(IdleSpanTest, CountsFromTheLastInputAReadingGives) {
  struct Step {
    std::chrono::seconds after;  // since the step before
    bool idle;
    std::optional<std::chrono::seconds> no_input;
    std::chrono::seconds idle_for;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"no time of the last input: from the first idle reading",
       {{0s, false, {}, 0s}, {15s, true, {}, 0s}, {15s, true, {}, 15s}, {600s, true, {}, 615s}}},
      {"the reading's time without input wins over the first reading",
       {{0s, true, 120s, 120s}, {15s, true, 135s, 135s}, {15s, true, 5s, 5s}}},
      {"input starts over",
       {{0s, true, {}, 0s}, {900s, true, {}, 900s}, {15s, false, {}, 0s}, {15s, true, {}, 0s}, {60s, true, {}, 60s}}},
      {"the time without input counts before the watch calls it idle",
       {{0s, false, 45s, 45s}, {15s, false, 60s, 60s}, {15s, true, 120s, 120s}, {15s, false, 3s, 3s}}},
  };
  for (const Case& c : cases) {
    IdleSpan span;
    MonoTime now{std::chrono::hours(1)};
    for (const Step& s : c.steps) {
      now += s.after;
      std::optional<MonoDuration> no_input;
      if (s.no_input) no_input = *s.no_input;
      EXPECT_EQ(span.read(now, s.idle, no_input), MonoDuration(s.idle_for)) << c.what;
    }
  }
}

// A computer with the devices feature on the test's power watch; its clock moves by hand.
class IdleLockTest : public testing::LinkHarness {
 protected:
  void SetUp() override {
    LinkHarness::SetUp();
    testing::MemoryDevices mem;
    DevicesOptions o = mem.options();
    o.power_watch = [this] {
      auto w = std::make_unique<MemoryPowerWatch>();
      watch_ = w.get();
      return std::unique_ptr<PowerWatch>(std::move(w));
    };
    d_ = &device("Стол", testing::devices_options(o));
    ASSERT_NE(watch_, nullptr);
    ASSERT_OK(security_apply(*d_->node, {}, 15, "123456"));
  }
  bool locked() { return is_browser_locked(*d_->node); }
  // Moves the clock on in the idle loop's steps until `done`.
  bool step_until(const std::function<bool()>& done) {
    return eventually(done, 30s, [this] { clock_->advance(15s); });
  }

  MemoryPowerWatch* watch_ = nullptr;
  testing::TestDevice* d_ = nullptr;
};

TEST_F(IdleLockTest, BrowserLocksAfterTheMinutesWithoutInputAndInputPostponesIt) {
  watch_->set_idle(false);
  ASSERT_TRUE(step_until([&] { return app_on_screen(*d_->node); }));
  const MonoTime first = clock_->mono_now();
  watch_->set_idle(true);
  ASSERT_TRUE(step_until([&] { return !app_on_screen(*d_->node); }));
  ASSERT_TRUE(step_until([&] { return clock_->mono_now() - first >= 10min; }));
  EXPECT_FALSE(locked());

  // Input before the time: the minutes count again from the next idle reading.
  watch_->set_idle(false);
  ASSERT_TRUE(step_until([&] { return app_on_screen(*d_->node); }));
  const MonoTime again = clock_->mono_now();
  watch_->set_idle(true);
  ASSERT_TRUE(step_until([&] { return locked(); }));
  EXPECT_GE(clock_->mono_now() - again, 15min);

  // The Cloud closed to wait for the PIN, not the lock flag: the lock event says locked,
  // not by whom.
  const Sec sec = sec_copy(*d_->node);
  EXPECT_FALSE(sec.locked);
  EXPECT_TRUE(sec.locked_by.empty());
  EXPECT_TRUE(eventually([&] {
    auto events = d_->events->of("link", "lock");
    return !events.empty() && events.back()["locked"] == true && events.back()["remote"] == false;
  }, 30s));
}

// The watch counts the person idle only from its own two minutes; a lock of fewer minutes
// compares the time without input that each reading gives. Once it held, an unlock while
// the readings say nobody came back stays; input starts the minutes over.
TEST_F(IdleLockTest, ALockOfOneMinuteComesBeforeTheWatchCallsThePersonIdle) {
  ASSERT_OK(security_apply(*d_->node, {}, 1, std::nullopt));
  watch_->set_idle(false, 45s);
  ASSERT_TRUE(step_until([&] { return app_on_screen(*d_->node); }));
  for (int i = 0; i < 4; ++i) clock_->advance(15s);
  EXPECT_FALSE(eventually([&] { return locked(); }, 1s, [this] { clock_->advance(15s); }));

  watch_->set_idle(false, 61s);
  ASSERT_TRUE(step_until([&] { return locked(); }));
  EXPECT_TRUE(app_on_screen(*d_->node));

  ASSERT_OK(pin_unlock(*d_->node, "123456"));
  watch_->set_idle(false, 76s);
  for (int i = 0; i < 4; ++i) clock_->advance(15s);
  EXPECT_FALSE(eventually([&] { return locked(); }, 1s, [this] { clock_->advance(15s); }));

  watch_->set_idle(false, 2s);
  for (int i = 0; i < 4; ++i) clock_->advance(15s);
  EXPECT_FALSE(eventually([&] { return locked(); }, 1s, [this] { clock_->advance(15s); }));
  watch_->set_idle(false, 60s);
  EXPECT_TRUE(step_until([&] { return locked(); }));
}

// The idle lock through the real power watch, on logind as the test bus plays it: nobody
// has touched this computer for ten minutes. It is the lock the PIN lifts, also on a
// computer whose own lock only another device could lift.
class IdleLockWatchTest : public testing::LinkHarness {
 protected:
  // A computer with a paired desktop, on the watch of `logind`, with the security given.
  testing::TestDevice& computer(const std::string& name, const testing::MockLogind& logind,
                                std::optional<std::string> pin, uint32_t minutes, bool stealth) {
    testing::MemoryDevices mem;
    DevicesOptions o = mem.options();
    const std::string address = logind.address();
    o.power_watch = [address] { return std::make_unique<LogindPowerWatch>(address); };
    testing::TestDevice& d = device(name, testing::devices_options(o));
    const std::string other(64, 'e');
    {
      std::lock_guard lock(d.node->peers_mu);
      d.node->peers.push_back(Peer{other, "Стол", "Linux", ""});
    }
    testing::add_desktop_record(*d.node, other, "Стол");
    if (pin) {
      EXPECT_OK(security_apply(*d.node, {}, {}, *pin));
    }
    EXPECT_OK(security_apply(*d.node, {}, minutes, std::nullopt));
    if (stealth) {
      std::lock_guard lock(d.node->sec_mu);
      d.node->sec.stealth = Stealth{};
    }
    return d;
  }
};

TEST_F(IdleLockWatchTest, TheMinutesWithoutInputCloseTheCloudUntilThePin) {
  const uint64_t now_us = testing::monotonic_now_us();
  const uint64_t ten_min_us = 10ull * 60 * 1'000'000;
  if (now_us <= ten_min_us) GTEST_SKIP() << "the machine has run for less than ten minutes";
  ::unsetenv("DISPLAY");
  testing::MockLogind logind(nlohmann::json{{"IdleHint", true}, {"IdleSinceHintMonotonic", now_us - ten_min_us}}.dump());
  ASSERT_TRUE(logind.ready()) << "python3-dbusmock did not come up";
  struct Case {
    const char* what;
    std::optional<std::string> pin;
    uint32_t minutes;
    bool stealth;
    bool locks;
  };
  const Case cases[] = {
      {"below the minutes", "482913", 15, false, false},
      {"at the minutes", "482913", 5, false, true},
      {"0 minutes: never", "482913", 0, false, false},
      {"no PIN", std::nullopt, 5, false, false},
      {"stealth mode", "482913", 5, true, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TestDevice& d = computer("Стол " + std::to_string(++n), logind, c.pin, c.minutes, c.stealth);
    // The watch's reading has reached the idle loop once the app counts as off screen.
    ASSERT_TRUE(eventually([&] { return !app_on_screen(*d.node); }, 30s, [this] { clock_->advance(15s); }));
    if (!c.locks) {
      // A few more rounds of the idle loop: still open.
      for (int i = 0; i < 4; ++i) clock_->advance(15s);
      EXPECT_FALSE(eventually([&] { return is_browser_locked(*d.node); }, 2s, [this] { clock_->advance(15s); }));
      EXPECT_FALSE(sec_copy(*d.node).locked);
      continue;
    }
    ASSERT_TRUE(eventually([&] { return is_browser_locked(*d.node); }, 30s, [this] { clock_->advance(15s); }));
    EXPECT_FALSE(vault_is_open(*d.node->vault));
    EXPECT_FALSE(sec_copy(*d.node).locked);
    EXPECT_TRUE(eventually([&] {
      const auto events = d.events->of("link", "lock");
      return !events.empty() && events.back()["locked"] == true && events.back()["hard"] == false;
    }, 30s)) << d.events->of("link", "lock").back();
    // Nothing opens the Cloud through its device copy behind the person's back.
    EXPECT_FALSE(cloud_api(*d.node).ensure_open(*d.node));
    EXPECT_TRUE(is_browser_locked(*d.node));
    // The right PIN at this computer lifts it, although a lock set there could not be.
    EXPECT_EQ(pin_unlock(*d.node, "000000").has_value(), false);
    ASSERT_OK(pin_unlock(*d.node, *c.pin));
    EXPECT_FALSE(is_browser_locked(*d.node));
    EXPECT_TRUE(vault_is_open(*d.node->vault));
    EXPECT_FALSE(sec_copy(*d.node).pin_required);
  }
}

}  // namespace
}  // namespace korvel
