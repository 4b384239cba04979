/*
 * Runs LogindPowerWatch against a mock logind and an Xvfb display, and MemoryPowerWatch by hand.
 * The first test puts the watch into a device node and follows one sleep and wake: the signal
 * becomes a live event at a second node, the delay inhibitor goes only afterwards, and waking
 * takes it again. The second starts a fresh watch for each mix of bus and display variables and
 * tells the source of the reading by its values. The last covers the handshake behind both: a
 * signal handler gets a `done` callback, and the raising side waits for it for a limited time.
 */
#include "platform/os/power_watch.h"

#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <mutex>

#include <gtest/gtest.h>

#include "core/link/device_names.h"
#include "features/devices/devices.h"
#include "platform/p2p/ticket.h"
#include "tests/features/devices/devices_test_util.h"
#include "tests/support/desktop_session.h"
#include "tests/support/mock_logind.h"
#include "tests/support/run_program.h"

namespace korvel {
namespace {

using Json = nlohmann::json;
using testing::eventually;
using testing::MockLogind;

class PowerWatchTest : public testing::LinkHarness {};

TEST_F(PowerWatchTest, SleepReachesAnOwnDeviceBeforeTheInhibitorGoes) {
  MockLogind logind;
  ASSERT_TRUE(logind.ready()) << "python3-dbusmock did not come up";

  testing::MemoryDevices mem;
  mem.facts->set({false, std::nullopt, false}, 0, "wired");
  DevicesOptions o = mem.options();
  const std::string address = logind.address();
  o.power_watch = [address] { return std::make_unique<LogindPowerWatch>(address); };
  testing::TestDevice& a = device("Ноутбук", testing::devices_options(o));
  // The inhibitor must be held before the sleep signal is sent; otherwise `held` could be false
  // merely because the watch was still starting.
  ASSERT_TRUE(eventually([&] { return logind.korvel_holds_delay(); }, std::chrono::seconds(20)));

  // The other device records each live event and whether the inhibitor was still held.
  struct Seen {
    std::string ev;
    bool held = false;
  };
  // The handler shares these with the test body, which polls them while the node serves requests.
  auto mu = std::make_shared<std::mutex>();
  auto seen = std::make_shared<std::vector<Seen>>();
  Link other = bare_node();
  auto serve = [mu, seen, &logind](LinkRequest& r) -> asio::awaitable<Result<Json>> {
    std::string ev = r.req.is_object() ? r.req.value("ev", "") : "";
    // Sampled while the request is still unanswered, so it shows whether the inhibitor outlasted
    // the delivery. Other events skip the bus query, and the mutex is taken only after it, so that
    // a slow bus does not block the polling test.
    bool held = ev == "sleep" && logind.korvel_holds_delay();
    std::lock_guard lock(*mu);
    seen->push_back({ev, held});
    co_return Json{{"ok", true}};
  };
  // Served by the rule the devices feature declares for "live".
  (void)other->kinds.add(LinkKind{"live", KindSender::kOwn, false, serve});
  {
    // The peers are entered by hand on both sides instead of by pairing, each with a ticket made
    // from the other's current endpoint address.
    std::lock_guard lock(other->peers_mu);
    other->peers.push_back(Peer{own_id(*a.node), "Ноутбук", "Linux", p2p::Ticket::format(a.node->endpoint.node_addr())});
  }
  {
    std::lock_guard lock(a.node->peers_mu);
    a.node->peers.push_back(Peer{own_id(*other), "Стол", "Linux", p2p::Ticket::format(other->endpoint.node_addr())});
  }
  testing::add_desktop_record(*a.node, own_id(*other), "Стол");
  // Returns a copy made under the lock, so the loops below can walk it while the handler goes on
  // adding events.
  auto events = [&] {
    std::lock_guard lock(*mu);
    return *seen;
  };
  auto has = [&](const std::string& ev) {
    for (const auto& s : events()) {
      if (s.ev == ev) return true;
    }
    return false;
  };

  ASSERT_TRUE(logind.prepare_for_sleep(true));
  ASSERT_TRUE(eventually([&] { return has("sleep"); }, std::chrono::seconds(20)));
  for (const auto& s : events()) {
    if (s.ev == "sleep") {
      EXPECT_TRUE(s.held) << "the inhibitor went before the event was announced";
    }
  }
  // The release follows the announcement asynchronously, hence the polling. The node goes on
  // reporting "sleep" until the wake signal arrives.
  EXPECT_TRUE(eventually([&] { return !logind.korvel_holds_delay(); }, std::chrono::seconds(20)));
  EXPECT_EQ(live_status(*a.node)["use"], "sleep");

  ASSERT_TRUE(logind.prepare_for_sleep(false));
  ASSERT_TRUE(eventually([&] { return has("wake"); }, std::chrono::seconds(20)));
  EXPECT_TRUE(eventually([&] { return logind.korvel_holds_delay(); }, std::chrono::seconds(20)));
  EXPECT_NE(live_status(*a.node)["use"], "sleep");
}

// Where the idle time comes from. An X session's display counts from the last input and
// wins whenever it answers (a new X server's count is seconds, so nobody is idle yet):
// also when logind says IdleHint false, which most X desktops leave for ever, and when
// there is no system bus at all, where the watch starts for the display alone. Otherwise
// logind's hint and the time it was set; under Wayland that display sees only its own
// windows' input, so logind comes first there.
TEST(LogindPowerWatchTest, IdleReadingComesFromAnXSessionsDisplayElseFromLogind) {
  const uint64_t now_us = testing::monotonic_now_us();
  // Capped at the uptime less 1 µs, so the unsigned subtraction below cannot wrap on a machine
  // that has just booted. After 2 minutes of uptime, ago_us is 119999999 and the hint's time is 1.
  const uint64_t ago_us = std::min<uint64_t>(now_us - 1, 5ull * 60 * 1'000'000);
  // Rounds down to whole milliseconds, which keeps the lower bound on idle_for valid.
  const auto hint_ago = std::chrono::milliseconds(ago_us / 1000);
  MockLogind idle_logind(Json{{"IdleHint", true}, {"IdleSinceHintMonotonic", now_us - ago_us}}.dump());
  MockLogind busy_logind(Json{{"IdleHint", false}}.dump());
  ASSERT_TRUE(idle_logind.ready()) << "python3-dbusmock did not come up";
  ASSERT_TRUE(busy_logind.ready()) << "python3-dbusmock did not come up";
  testing::Xvfb x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  // The TempDir is a temporary that ends with this statement, and no bus ever listened at the
  // path.
  const std::string no_bus = "unix:path=" + (testing::TempDir().path() / "no-bus").string();
  // The reading each case expects: logind's idle hint with its time, logind's "not idle", the
  // display's own count, or no watch at all because start fails.
  enum class From { kHint, kNotIdle, kDisplay, kNothing };
  struct Case {
    const char* what;
    std::string bus;
    const char* display;  // null: none
    const char* wayland;
    From from;
  };
  const Case cases[] = {
      {"idle hint, no display", idle_logind.address(), nullptr, nullptr, From::kHint},
      {"idle hint, X session", idle_logind.address(), x.display().c_str(), nullptr, From::kDisplay},
      {"idle hint, Wayland session", idle_logind.address(), x.display().c_str(), "wayland-0", From::kHint},
      {"hint false, no display", busy_logind.address(), nullptr, nullptr, From::kNotIdle},
      {"hint false, X session", busy_logind.address(), x.display().c_str(), nullptr, From::kDisplay},
      {"no bus, X session", no_bus, x.display().c_str(), nullptr, From::kDisplay},
      {"no bus, no display", no_bus, nullptr, nullptr, From::kNothing},
  };
  const auto set_env = [](const char* name, const char* value) {
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both variables are set or cleared before the watch is made, so nothing carries over from the
    // case before.
    set_env("DISPLAY", c.display);
    set_env("WAYLAND_DISPLAY", c.wayland);
    LogindPowerWatch watch(c.bus);
    const Status started = watch.start([](PowerSignal, std::function<void()> done) { done(); });
    if (c.from == From::kNothing) {
      EXPECT_FALSE(started.has_value());
      continue;
    }
    ASSERT_OK(started);
    // A started watch may not have a reading yet; user_idle is empty until the first one, so
    // idle_for is read only after this wait.
    ASSERT_TRUE(eventually([&] { return watch.user_idle().has_value(); }, std::chrono::seconds(20)));
    const auto idle_for = watch.idle_for();
    switch (c.from) {
      case From::kHint:
        EXPECT_EQ(watch.user_idle(), true);
        ASSERT_TRUE(idle_for.has_value());
        // The hint's time is fixed while the cases run, so the idle time only grows from hint_ago.
        // With a hint 300 s old the reading must lie from 300 s to under 330 s; the slack covers
        // starting the mocks and the earlier cases.
        EXPECT_GE(*idle_for, hint_ago);
        EXPECT_LT(*idle_for, hint_ago + std::chrono::seconds(30));
        break;
      case From::kNotIdle:
        EXPECT_EQ(watch.user_idle(), false);
        break;
      case From::kDisplay:
        // The new X server has had no input since it started, seconds ago.
        EXPECT_EQ(watch.user_idle(), false);
        ASSERT_TRUE(idle_for.has_value());
        EXPECT_LT(*idle_for, std::chrono::minutes(2));
        break;
      // Such a case has already left the loop at the failed start; the label keeps the switch
      // complete over the enum.
      case From::kNothing:
        break;
    }
    // Stopped before the next case changes the environment and starts another watch.
    watch.stop();
  }
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
}

// raise returns whether the signal was handled in time: false with no handler started, true once
// `done` is called, and false when the wait runs out.
TEST(MemoryPowerWatchTest, RaiseWaitsForDoneAtMostThreeSeconds) {
  MemoryPowerWatch w;
  EXPECT_FALSE(w.raise(PowerSignal::kSleep));
  std::vector<std::string> got;
  ASSERT_OK(w.start([&](PowerSignal s, std::function<void()> done) {
    got.push_back(power_signal_name(s));
    // Shutdown withholds `done` to force the full wait; sleep and wake confirm at once.
    if (s != PowerSignal::kShutdown) done();
  }));
  EXPECT_TRUE(w.raise(PowerSignal::kSleep));
  EXPECT_TRUE(w.raise(PowerSignal::kWake));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(w.raise(PowerSignal::kShutdown));
  // The bound is 100 ms under the three seconds to allow for timer tolerance.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2900));
  // The shutdown was delivered although its raise returned false, while the raise before start
  // left no trace.
  EXPECT_EQ(got, (std::vector<std::string>{"sleep", "wake", "shutdown"}));
}

}  // namespace
}  // namespace korvel
