// This device's own record: rebuilt from its facts, stored and spread only on a change.
#include "core/link/own_record.h"

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/link/device_names.h"
#include "tests/support/link_harness.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using testing::TestDevice;

// Checks which reading smooth_state returns. While a change counts as small, the stored battery,
// free space and ts stay, but charging and total still come from the fresh reading.
TEST(SmoothStateTest, SmallChangesWaitFifteenMinutes) {
  auto st = [](std::optional<uint8_t> battery, bool charging, uint64_t free, uint64_t ts) {
    DevState s;
    s.battery = battery;
    s.charging = charging;
    s.free = free;
    s.total = 1000;
    s.ts = ts;
    return s;
  };
  // Every case is measured against 53 %, not charging, 500 free, ts 1,000,000: 56 and 49 are
  // within the margin and keep it, while 58, five points off, replaces it. An age of 899,999 ms
  // still keeps it, 900,000 ms does not.
  const DevState stored = st(53, false, 500, 1'000'000);
  struct Case {
    const char* what;
    DevState fresh;
    uint64_t now;
    bool kept;
  };
  // The zero ts in each fresh state is a placeholder that the loop overwrites with now. With now
  // at 10 the stored ts lies in the future; the unsigned difference now - ts would wrap to a huge
  // age, yet the stored values must stay.
  const std::vector<Case> cases = {
      {"3 points up", st(56, false, 400, 0), 1'000'000 + 899'999, true},
      {"4 points down", st(49, false, 400, 0), 1'000'001, true},
      {"5 points up", st(58, false, 400, 0), 1'000'001, false},
      {"15 minutes old", st(53, false, 400, 0), 1'000'000 + 900'000, false},
      {"charger plugged in", st(53, true, 400, 0), 1'000'001, false},
      {"stored ts ahead of now", st(53, false, 400, 0), 10, true},
      {"battery gone", st(std::nullopt, false, 400, 0), 1'000'001, false},
  };
  for (const auto& c : cases) {
    DevState fresh = c.fresh;
    fresh.ts = c.now;
    DevState out = smooth_state(stored, fresh, c.now);
    // Free space is 400 in every fresh state against 500 stored, so a replaced state can never
    // equal this mix, even where the battery is 53 in both.
    EXPECT_EQ(out == (DevState{stored.battery, fresh.charging, stored.free, fresh.total, stored.ts}), c.kept) << c.what;
    if (!c.kept) {
      // Being different from the kept mix is not enough: a replaced state must be the fresh one in
      // full, ts included.
      EXPECT_EQ(out, fresh) << c.what;
    }
  }
  // A fresh 100 % is taken at once; 100 % down to 97 % is smoothed like any other.
  EXPECT_EQ(smooth_state(st(98, false, 1, 1), st(100, false, 2, 2), 2).battery, 100);
  EXPECT_EQ(smooth_state(st(100, false, 1, 1), st(97, false, 2, 2), 2).battery, 100);
  // With nothing stored there is nothing to smooth against, so the fresh reading passes through.
  EXPECT_EQ(smooth_state(std::nullopt, st(97, false, 2, 2), 2).battery, 97);
}

// The terminal's side of the record: the sessions the test sets.
class SessionsStandIn final : public IncomingSessions {
 public:
  std::vector<TermSess> sessions(LinkNode&) const override {
    std::lock_guard lock(mu_);
    return sessions_;
  }
  void set(std::vector<TermSess> sessions) {
    std::lock_guard lock(mu_);
    sessions_ = std::move(sessions);
  }

 private:
  // Mutable because the const sessions() locks it too.
  mutable std::mutex mu_;
  std::vector<TermSess> sessions_;
};

// The hardware of the test: the battery it sets, a camera on an odd connection.
class ProbesStandIn final : public HardwareProbes {
 public:
  std::optional<BatteryReading> battery(LinkNode&) const override {
    return BatteryReading{static_cast<uint8_t>(percent.load()), false};
  }
  // The test expects the record to carry "unknown" in place of this connection, while the model
  // passes unchanged.
  HwReading hardware(LinkNode&) const override { return HwReading{true, "bluetooth", std::string("T14")}; }
  std::atomic<int> percent{53};
};

class OwnRecordTest : public testing::LinkHarness {
 protected:
  void SetUp() override {
    LinkHarness::SetUp();
    LinkStartOptions o =
        testing::with_stand_in<HardwareProbes>(probes_, testing::with_stand_in<IncomingSessions>(sessions_));
    // A fixed disk reading keeps the real machine's free space from changing the record between
    // two refreshes.
    o.hooks.probes.disk = [](const std::filesystem::path&) { return DiskReading{500, 1000}; };
    start(dev_, std::move(o));
  }
  // Returns a copy taken under topo_mu, so a record saved before a refresh can be compared with
  // the one after it. Throws if the device has no record yet.
  DevRec own() {
    std::lock_guard lock(dev_.node->topo_mu);
    return dev_.node->topo.at(own_id(*dev_.node));
  }

  const std::shared_ptr<ProbesStandIn> probes_ = std::make_shared<ProbesStandIn>();
  const std::shared_ptr<SessionsStandIn> sessions_ = std::make_shared<SessionsStandIn>();
  TestDevice dev_;
};

TEST_F(OwnRecordTest, StoresOnlyChangesWithAGrowingStamp) {
  const DevRec first = own();
  EXPECT_EQ(first.platform, "Linux");
  EXPECT_TRUE(first.kind_fixed);
  ASSERT_TRUE(first.hw.has_value());
  EXPECT_EQ(first.hw->link, "unknown");
  EXPECT_EQ(first.hw->model, "T14");
  ASSERT_TRUE(first.lan.has_value());
  EXPECT_EQ(first.lan->kind, "unknown");
  ASSERT_TRUE(first.state.has_value());
  EXPECT_EQ(first.state->battery, 53);

  // Drops the events from the start, so that -1 below speaks of this refresh alone.
  dev_.events->clear();
  refresh_own_record(dev_.node);
  EXPECT_EQ(own().ver, first.ver);
  EXPECT_EQ(dev_.events->index_of("link", "state"), -1);

  // The clock set back an hour: the next stored change still raises the stamp by one.
  clock_->set_wall(clock_->wall_now() - 1h);
  // From 53 to 60 is seven points, enough to get past the smoothing; a step of three would leave
  // the record as it was.
  probes_->percent.store(60);
  refresh_own_record(dev_.node);
  EXPECT_EQ(own().ver, first.ver + 1);
  EXPECT_EQ(own().state->battery, 60);
  EXPECT_NE(dev_.events->index_of("link", "state"), -1);
}

TEST_F(OwnRecordTest, StealthModeFreezesTheRecord) {
  {
    std::lock_guard lock(dev_.node->sec_mu);
    dev_.node->sec.stealth = Stealth{.since = 1};
  }
  // Switching stealth on is itself stored; only the refreshes after this one leave the record
  // alone.
  refresh_own_record(dev_.node);
  const DevRec frozen = own();
  EXPECT_TRUE(frozen.stealth);
  dev_.name->set("Другое имя");
  probes_->percent.store(10);
  refresh_own_record(dev_.node);
  // Compares the whole record, so neither the new name, the battery drop from 53 to 10 nor a new
  // stamp may show.
  EXPECT_EQ(own(), frozen);
  {
    std::lock_guard lock(dev_.node->sec_mu);
    dev_.node->sec.stealth.reset();
  }
  refresh_own_record(dev_.node);
  EXPECT_FALSE(own().stealth);
  EXPECT_EQ(own().name, "Другое имя");
  EXPECT_GT(own().ver, frozen.ver);
}

TEST_F(OwnRecordTest, TerminalSessionsAreSortedAndVanishWhenClosed) {
  // Handed over with the later session first, so the order checked below has to come from the
  // refresh.
  sessions_->set({TermSess{"b", "ssh", "x", 300}, TermSess{"a", "ssh", "y", 100}});
  refresh_own_record(dev_.node);
  ASSERT_TRUE(own().term.has_value());
  EXPECT_EQ(own().term->sessions.at(0).since, 100u);
  EXPECT_EQ(own().term->sessions.at(1).since, 300u);
  const uint64_t ver = own().ver;
  // An empty list must remove term altogether, not leave it with no sessions, and that removal
  // counts as a change that raises the stamp.
  sessions_->set({});
  refresh_own_record(dev_.node);
  EXPECT_FALSE(own().term.has_value());
  EXPECT_GT(own().ver, ver);
}

}  // namespace
}  // namespace korvel
