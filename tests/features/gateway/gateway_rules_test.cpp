// The gateway's records and pass rules as plain functions: the state files' forms and
// their reader, the periods on local time under two time zones, schedules, the state
// text's order, the speed buckets and the tunnel's address rule.
#include <stdlib.h>
#include <time.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/diag.h"
#include "core/link/state_writer.h"
#include "features/gateway/gateway_internal.h"
#include "tests/support/link_harness.h"
#include "tests/support/test_util.h"

namespace korvel::gw {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Sets TZ for the test's duration.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    if (const char* old = ::getenv("TZ")) saved_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTz() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST(GatewayRecordsTest, OwnerKeepsMainsOnlyAndLeavesOutUnsetFields) {
  auto read = jrec::from_text<Owner>(R"({"enabled": true, "passes": [{"id": "p1"}]})");
  ASSERT_TRUE(read.has_value()) << read.error().long_text();
  EXPECT_TRUE(read->mains_only);
  const Json written = Json::parse(owner_text(*read));
  EXPECT_FALSE(written.contains("mains_only"));
  EXPECT_FALSE(written.contains("cap_down_kbps"));
  const Json pass = written["passes"][0];
  EXPECT_EQ(pass["speed"], Json::object());
  EXPECT_EQ(pass["valid"], Json::object());
  EXPECT_FALSE(pass.contains("contact"));
  EXPECT_FALSE(pass["traffic"].contains("limit_bytes"));

  read->mains_only = false;
  read->cap_up_kbps = 800;
  read->passes[0].contact = "x";
  const std::string text = owner_text(*read);
  EXPECT_NE(text.find("\"mains_only\": false"), std::string::npos);
  // Declared order: "contact" right after "tz".
  EXPECT_LT(text.find("\"tz\""), text.find("\"contact\""));
  EXPECT_LT(text.find("\"contact\""), text.find("\"paused\""));
  auto again = jrec::from_text<Owner>(text);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *read);
}

TEST(GatewayRecordsTest, ReaderRefusesWrongValuesWithTheirMessage) {
  struct Case {
    std::string_view text;
    std::string_view message;  // the start of the refusal; empty: reads
  };
  const Case cases[] = {
      {R"({"id": "p", "traffic": {"limit_bytes": null}})", ""},
      {R"({"id": "p", "tz": null})", "invalid type: null"},
      {R"({"id": "p", "devices": {"max": 256}})", "invalid value"},
      {R"({"id": "p", "devices": {"max": -1}})", "invalid value"},
      {R"({"id": "p", "created": 1.5})", "invalid type"},
      {R"({"id": "p", "paused": "true"})", "invalid type"},
      {R"({"name": "x"})", "missing field `id`"},
      {R"({"id": "p", "name": "a", "name": "b"})", "duplicate field `name`"},
      {R"({"id": "p", "guests": [[]]})", "invalid length 0, expected struct GuestDev with 8 elements"},
      {R"({"id": "p", "traffic": [1000, "day"], "schedule": [{"days": [1], "note": 1}]})", ""},
      {R"({"id": "p", "traffic": [1000, "day", 5]})", "trailing characters"},
  };
  for (const Case& c : cases) {
    auto read = jrec::from_text<Pass>(c.text);
    if (c.message.empty()) {
      EXPECT_TRUE(read.has_value()) << c.text << ": " << read.error().long_text();
    } else {
      ASSERT_FALSE(read.has_value()) << c.text;
      EXPECT_TRUE(read.error().message().starts_with(c.message)) << c.text << ": " << read.error().message();
    }
  }
  auto arr = jrec::from_text<Pass>(R"({"id": "p", "traffic": [1000, "day"]})");
  ASSERT_TRUE(arr.has_value());
  EXPECT_EQ(arr->traffic.limit_bytes, 1000u);
  EXPECT_EQ(arr->traffic.period, "day");

  auto joined = jrec::from_text<JoinedList>(R"([{"id": "g", "host": "h", "pass": {"b": 1, "a": {"y": 2, "x": 1}}}])");
  ASSERT_TRUE(joined.has_value());
  const std::string text = joined_text(joined->items);
  EXPECT_LT(text.find("\"a\""), text.find("\"b\""));
  EXPECT_LT(text.find("\"x\""), text.find("\"y\""));
  auto no_host = jrec::from_text<JoinedList>(R"([{"id": "g"}])");
  ASSERT_FALSE(no_host.has_value());
  EXPECT_TRUE(no_host.error().message().starts_with("missing field `host`"));
}

// A state file that does not read is moved aside with a journal entry, never saved over;
// a missing owner file gives the gateway off with "mains_only" false.
TEST(GatewayRecordsTest, BrokenOwnerFileIsMovedAsideAndJournaled) {
  MemoryEnvironment env;
  testing::TempDir dir;
  GatewaySection fresh;
  fresh.data_dir = dir.path();
  state_load(fresh, env);
  EXPECT_EQ(fresh.owner, (Owner{false, std::nullopt, std::nullopt, {}, false}));

  const std::string broken = R"({"enabled": true, "passes": [{"id": "p1", "paused": "yes"}]})";
  testing::write_file(dir.path() / "link_gateway.json", broken);
  GatewaySection s;
  s.data_dir = dir.path();
  state_load(s, env);
  EXPECT_FALSE(s.owner.enabled);
  EXPECT_TRUE(s.owner.passes.empty());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "link_gateway.json"));
  int aside = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    if (e.path().filename().string().starts_with("link_gateway.json.broken-")) {
      ++aside;
      EXPECT_EQ(testing::read_file(e.path()), broken);
    }
  }
  EXPECT_EQ(aside, 1);
  bool journaled = false;
  for (const auto& e : env.journal_entries()) journaled |= e.text.find("link_gateway.json") != std::string::npos;
  EXPECT_TRUE(journaled);
}

// What was counted since the last save reaches the file when the gateway's state ends
// with its link; without new counts the file is left alone.
TEST(GatewayRecordsTest, CountersAreSavedWhenTheStateEnds) {
  testing::TempDir dir;
  const auto file = dir.path() / "link_gateway.json";
  {
    GatewaySection s;
    s.data_dir = dir.path();
    s.owner.passes.push_back(Pass{.id = "p", .used_up = 777});
    s.usage_dirty = true;
  }
  EXPECT_EQ(Json::parse(testing::read_file(file))["passes"][0]["used_up"], 777);
  testing::write_file(file, "{}");
  {
    GatewaySection s;
    s.data_dir = dir.path();
    s.owner.passes.push_back(Pass{.id = "p", .used_up = 5});
  }
  EXPECT_EQ(testing::read_file(file), "{}");
}

// A last save that the disk refuses loses the counters since the last tick's save: the
// node's log is gone by then, so the diagnostic log says so, with the cause and the reason.
TEST(GatewayRecordsTest, CountersLostAtTheEndAreLogged) {
  testing::TempDir dir;
  const auto file = dir.path() / "link_gateway.json";
  testing::write_file(file, "{}");
  diag_clear();
  test_state_file_fault([&](const std::filesystem::path& p) { return p == file; });
  {
    GatewaySection s;
    s.data_dir = dir.path();
    s.owner.passes.push_back(Pass{.id = "p", .used_up = 777});
    s.usage_dirty = true;
  }
  test_state_file_fault({});
  EXPECT_EQ(testing::read_file(file), "{}");
  std::string logged;
  for (const std::string& line : diag_lines()) {
    if (line.find("link_gateway.json") != std::string::npos) logged = line;
  }
  EXPECT_NE(logged.find(errno_text(ENOSPC)), std::string::npos) << logged;
  EXPECT_NE(logged.find("счётчики"), std::string::npos) << logged;
}

// Periods on the device's local time: the start of the current period and of the next,
// across summer time and on a date whose midnight the clocks skip (0: no such instant; the
// roll onto that date still starts the counters afresh once).
TEST(GatewayRulesTest, PeriodsFollowLocalMidnights) {
  struct Case {
    const char* tz;
    const char* period;
    const char* local;  // for the reader of the table
    uint64_t now, start, ends;
  };
  const Case cases[] = {
      {"Europe/Berlin", "day", "2026-03-11T15:00", 1773237600000, 1773183600000, 1773270000000},
      {"Europe/Berlin", "week", "2026-03-09T10:00 (Monday)", 1773046800000, 1773010800000, 1773615600000},
      {"Europe/Berlin", "week", "2026-03-29T12:00 (summer time begins)", 1774778400000, 1774220400000, 1774821600000},
      {"Europe/Berlin", "month", "2026-01-31T23:30", 1769898600000, 1767222000000, 1769900400000},
      {"Europe/Berlin", "month", "2026-12-15T08:00", 1797318000000, 1796079600000, 1798758000000},
      {"Europe/Berlin", "day", "2026-10-25T02:30 (summer time ends)", 1792888200000, 1792879200000, 1792969200000},
      {"Europe/Berlin", "total", "2026-05-01T00:00", 1777586400000, 0, 0},
      {"America/Santiago", "day", "2026-09-06T12:00 (no midnight)", 1788706800000, 0, 1788750000000},
      {"America/Santiago", "day", "2026-09-05T20:00 (the next midnight is skipped)", 1788652800000, 1788580800000, 0},
      {"America/Santiago", "day", "2026-04-05T10:00 (an hour twice the evening before)", 1775397600000,
       1775361600000, 1775448000000},
      {"America/Santiago", "week", "2026-09-10T10:00", 1789045200000, 1788750000000, 1789354800000},
      {"America/Santiago", "month", "2026-09-30T23:00", 1790820000000, 1788235200000, 1790823600000},
  };
  for (const Case& c : cases) {
    ScopedTz tz(c.tz);
    Pass p;
    p.traffic.period = c.period;
    p.period_start = 12345;
    p.used_down = 7;
    p.used_up = 8;
    EXPECT_TRUE(period_roll(p, c.now)) << c.tz << " " << c.local;
    EXPECT_EQ(p.period_start, c.start) << c.tz << " " << c.local;
    EXPECT_EQ(p.used_down + p.used_up, 0u);
    p.used_down = 5;
    EXPECT_FALSE(period_roll(p, c.now + 60'000)) << "a second roll within the period changes nothing";
    EXPECT_EQ(p.used_down, 5u);
    EXPECT_EQ(period_ends(c.period, c.now), c.ends) << c.tz << " " << c.local;
  }
}

TEST(GatewayRulesTest, SchedulesAndTheOrderOfReasons) {
  ScopedTz tz("Europe/Berlin");
  const uint64_t fri_2300 = 1773439200000, sat_0559 = 1773464340000, sat_0600 = 1773464400000,
                 fri_0500 = 1773374400000, mon_2359 = 1773701940000, tue_0000 = 1773702000000,
                 mon_2159 = 1773694740000;
  struct Case {
    std::vector<Slot> schedule;
    uint64_t now;
    bool admitted;
  };
  const std::vector<Slot> night{{{5}, "22:00", "06:00"}};
  const Case cases[] = {
      {night, fri_2300, true},
      {night, sat_0559, true},
      {night, sat_0600, false},
      {night, fri_0500, false},
      {{{{4, 5}, "22:00", "06:00"}}, fri_0500, true},
      {{{{1}, "00:00", "24:00"}}, mon_2359, true},
      {{{{1}, "00:00", "24:00"}}, tue_0000, false},
      {{{{1}, "22:00", "24:00"}}, mon_2159, false},
      {{{{1}, "+8:30", " 21:00 "}}, mon_2159, false},
      {{{{1}, "8.30", "23:00"}}, mon_2159, false},
      {{{{1}, "8.30", "23:00"}, {{1}, "08:30", "23:00"}}, mon_2159, true},
      {{{{1}, "10:00", "10:00"}}, mon_2359, true},  // start equal to end: 24 hours from the start
  };
  for (const Case& c : cases) {
    Pass p;
    p.schedule = c.schedule;
    auto why = pass_state_text(p, true, c.now);
    EXPECT_EQ(!why, c.admitted) << c.schedule[0].from << "-" << c.schedule[0].to << " at " << c.now;
    if (why) {
      EXPECT_EQ(*why, "вне расписания");
    }
  }

  Pass p;
  p.valid.from = 1000;
  p.valid.to = 2000;
  p.traffic.limit_bytes = 1000;
  p.used_down = 600;
  p.used_up = 399;
  EXPECT_EQ(pass_state_text(p, true, 1000), std::nullopt);
  EXPECT_EQ(pass_state_text(p, true, 999), "пропуск ещё не начал действовать");
  EXPECT_EQ(pass_state_text(p, true, 2000), "срок пропуска истёк");
  p.used_up = 400;
  EXPECT_EQ(pass_state_text(p, true, 1500), "лимит трафика исчерпан");
  p.paused = true;
  EXPECT_EQ(pass_state_text(p, true, 2000), "пропуск приостановлен");
  EXPECT_EQ(pass_state_text(p, false, 1500), "шлюз выключен");
}

TEST(GatewayRulesTest, ScheduleTimesRead) {
  struct Case {
    std::string_view text;
    std::optional<uint32_t> minutes;
  };
  const Case cases[] = {{"08:30", 510}, {" 8:30 ", 510}, {"+8:30", 510}, {"24:00", 1440}, {"8.30", std::nullopt},
                        {"8:", std::nullopt}, {":30", std::nullopt}, {"-1:00", std::nullopt},
                        {"24:01", std::nullopt}, {"25:00", std::nullopt}, {"++8:00", std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(gw_schedule_slot(c.text), c.minutes) << c.text;
}

TEST(GatewayRulesTest, BucketsPassOneSecondThenPaceTheRest) {
  const MonoTime t0{std::chrono::seconds(100)};
  RateBucket b;
  bucket_set_rate(b, 125000);  // 1000 kbit/s
  MonoTime now = t0;
  MonoDuration waits[9];
  for (MonoDuration& w : waits) {
    w = bucket_take(b, 16384, now);
    now += w;
  }
  for (int i = 0; i < 7; ++i) EXPECT_EQ(waits[i], MonoDuration::zero()) << i;
  EXPECT_NEAR(std::chrono::duration<double>(waits[7]).count(), 0.048576, 1e-6);
  EXPECT_NEAR(std::chrono::duration<double>(waits[8]).count(), 0.131072, 1e-6);
  // However long idle, at most one second's worth is saved up.
  EXPECT_EQ(bucket_take(b, 125000, now + 1h), MonoDuration::zero());
  EXPECT_GT(bucket_take(b, 1, now + 1h), MonoDuration::zero());
  RateBucket free;
  EXPECT_EQ(bucket_take(free, 1 << 30, now), MonoDuration::zero());
  EXPECT_FALSE(free.last.has_value());
}

TEST(GatewayRulesTest, TunnelTargets) {
  struct Case {
    const char* address;
    bool allowed;
  };
  const Case cases[] = {
      {"93.184.216.34", true},    {"2a00:1450:4001::1", true}, {"10.1.2.3", false},      {"172.16.0.1", false},
      {"172.31.255.255", false},  {"172.32.0.1", true},        {"192.168.1.1", false},   {"100.64.0.1", false},
      {"100.127.255.255", false}, {"100.128.0.1", true},       {"169.254.1.1", false},   {"224.0.0.1", false},
      {"255.255.255.255", false}, {"0.0.0.0", false},          {"127.0.0.1", false},     {"::1", false},
      {"::", false},              {"fe80::1", false},          {"fc00::1", false},       {"fd12::1", false},
      {"ff02::1", false},         {"::ffff:8.8.8.8", false},   {"::ffff:127.0.0.1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(target_allowed(asio::ip::make_address(c.address), false), c.allowed) << c.address;
  }
  EXPECT_TRUE(target_allowed(asio::ip::make_address("127.0.0.1"), true));
  EXPECT_TRUE(target_allowed(asio::ip::make_address("::1"), true));
  EXPECT_FALSE(target_allowed(asio::ip::make_address("192.168.1.1"), true));
}

}  // namespace
}  // namespace korvel::gw
