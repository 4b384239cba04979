// The idle lock on the power watch's readings: how long the user counts as idle, and the
// browser of a node locking itself after the auto-lock minutes without input.
#include <gtest/gtest.h>

#include "core/link/device_names.h"
#include "core/link/lock_state.h"
#include "core/link/own_devices.h"
#include "core/link/screen.h"
#include "features/devices/devices_internal.h"
#include "features/security/pin.h"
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
  bool locked() { return sec_copy(*d_->node).locked; }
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

  // Locked as this device's own lock command locks it: the lock file and event say so.
  const Sec sec = sec_copy(*d_->node);
  EXPECT_EQ(sec.locked_by, device_name(*d_->node));
  EXPECT_TRUE(is_browser_locked(*d_->node));
  EXPECT_TRUE(eventually([&] {
    auto events = d_->events->of("link", "lock");
    return !events.empty() && events.back()["remote"] == true;
  }, 30s));
}

}  // namespace
}  // namespace korvel
