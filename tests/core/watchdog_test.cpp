#include "core/watchdog.h"

#include <atomic>
#include <functional>
#include <regex>
#include <thread>
#include <vector>

#include "core/diag.h"
#include "core/journal.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::vector<fs::path> hang_reports(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    if (name.starts_with("hang-") && name.ends_with(".txt")) out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> hang_lines() {
  std::vector<std::string> out;
  for (auto& l : diag_lines()) {
    if (l.find("сторож: ядро зависло") != std::string::npos) out.push_back(l);
  }
  return out;
}

std::vector<nlohmann::json> hang_entries() {
  std::vector<nlohmann::json> out;
  for (auto& e : journal_tail(1000)) {
    if (e.value("kind", "") == "app" && e.value("text", "") == "Ядро зависло и перезапущено")
      out.push_back(e);
  }
  return out;
}

// Keeps every worker of `rt` busy in a blocking call for `d`. `while_blocked` runs once
// all of them are stuck; returns when they are free again.
void block_all_workers(Runtime& rt, int workers, std::chrono::milliseconds d,
                       const std::function<void()>& while_blocked = {}) {
  std::atomic<int> running{0};
  std::atomic<int> finished{0};
  for (int i = 0; i < workers; ++i) {
    asio::post(rt.executor(), [&] {
      running++;
      std::this_thread::sleep_for(d);
      finished++;
    });
  }
  while (running.load() < workers && finished.load() == 0) std::this_thread::sleep_for(1ms);
  if (while_blocked) while_blocked();
  while (finished.load() < workers) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(running.load(), workers);
}

// Threads a test left waiting for a heartbeat that never comes back, on purpose: they
// live as long as the test program.
std::atomic<int> g_left_waiting{0};

class WatchdogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Threads of earlier tests end once their runtimes are gone.
    auto until = std::chrono::steady_clock::now() + testing::scaled(10s);
    while (test_watchdog_threads() > g_left_waiting.load() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(10ms);
    ASSERT_EQ(test_watchdog_threads(), g_left_waiting.load());
    journal_init(dir_.path());
    diag_clear();
    auto rt = Runtime::create();
    ASSERT_OK(rt);
    rt_ = std::move(*rt);
  }

  testing::TempDir dir_;
  std::unique_ptr<Runtime> rt_;
};

TEST_F(WatchdogTest, BlockedRuntimeLeavesExactlyOneTrace) {
  WatchdogConfig cfg{.beat = 20ms, .check = 100ms, .hang = 1000ms};
  watchdog_start(*rt_, dir_.path(), cfg);
  std::this_thread::sleep_for(150ms);
  EXPECT_TRUE(hang_reports(dir_.path()).empty());
  block_all_workers(*rt_, 4, 2000ms);
  // The heartbeat comes back; give the thread a few checks to notice.
  std::this_thread::sleep_for(400ms);

  auto reports = hang_reports(dir_.path());
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(std::regex_match(reports[0].filename().string(), std::regex(R"(hang-\d+\.txt)")));
  // The silence is reported when it first reaches the limit: 1.0 s plus at most one check
  // and one beat, so whole seconds read 1 (2 on a heavily loaded machine).
  EXPECT_TRUE(std::regex_match(testing::read_file(reports[0]),
                               std::regex("Ядро 1\\.0\\.9 не отвечает [12] с\n\n")))
      << testing::read_file(reports[0]);

  auto lines = hang_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" с без ответа) — потоки записаны в " + reports[0].string()),
            std::string::npos)
      << lines[0];

  auto entries = hang_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["detail"], reports[0].string());
}

TEST_F(WatchdogTest, TwoHangsGiveTwoReports) {
  auto wall = std::make_shared<ManualClock>();
  // A limit well above what load alone stalls a heartbeat for, and blocks well above the
  // limit, so that neither a busy machine nor a late check moves the count.
  WatchdogConfig cfg{.beat = 10ms, .check = 30ms, .hang = 1000ms, .wall = wall};
  watchdog_start(*rt_, dir_.path(), cfg);
  block_all_workers(*rt_, 4, 2000ms);
  ASSERT_TRUE(testing::eventually([] { return hang_entries().size() == 1; }));
  // The heartbeat is back: the thread watches again within one check of it, long before
  // the next block reaches the limit.
  const std::uint64_t back = watchdog_last_heartbeat_ms();
  ASSERT_TRUE(testing::eventually([&] { return watchdog_last_heartbeat_ms() > back; }));
  wall->advance(10s);  // the second report gets another name
  block_all_workers(*rt_, 4, 2000ms);
  ASSERT_TRUE(testing::eventually([] { return hang_entries().size() >= 2; }));

  auto reports = hang_reports(dir_.path());
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].filename(), "hang-1704067200.txt");
  EXPECT_EQ(reports[1].filename(), "hang-1704067210.txt");
  EXPECT_EQ(hang_lines().size(), 2u);
  EXPECT_EQ(hang_entries().size(), 2u);
}

TEST_F(WatchdogTest, UnwritableReportStillLogsAndJournals) {
  testing::write_file(dir_ / "plain-file", "x");
  fs::path data_dir = dir_ / "plain-file" / "sub";  // can never be created
  WatchdogConfig cfg{.beat = 10ms, .check = 30ms, .hang = 400ms};
  watchdog_start(*rt_, data_dir, cfg);
  block_all_workers(*rt_, 4, 900ms);
  std::this_thread::sleep_for(100ms);
  auto lines = hang_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find((data_dir / "hang-").string()), std::string::npos) << lines[0];
  auto entries = hang_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(entries[0]["detail"].get<std::string>().starts_with((data_dir / "hang-").string()));
}

TEST_F(WatchdogTest, ThreadEndsSoonAfterTheRuntimeWithoutReport) {
  WatchdogConfig cfg{.beat = 10ms, .check = 100ms, .hang = 250ms};
  watchdog_start(*rt_, dir_.path(), cfg);
  EXPECT_EQ(test_watchdog_threads(), 1 + g_left_waiting.load());
  std::this_thread::sleep_for(50ms);
  auto dropped = std::chrono::steady_clock::now();
  rt_.reset();
  while (test_watchdog_threads() > g_left_waiting.load() && std::chrono::steady_clock::now() - dropped < 5s)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(test_watchdog_threads(), g_left_waiting.load());
  // The bound is 5 s; a loaded sanitizer run must not make this flaky.
  EXPECT_LT(std::chrono::steady_clock::now() - dropped, testing::scaled(2s));
  // Long after the heartbeat stopped, still no report.
  std::this_thread::sleep_for(400ms);
  EXPECT_TRUE(hang_reports(dir_.path()).empty());
  EXPECT_TRUE(hang_lines().empty());
}

std::int64_t uptime_ms() {
  auto base = watchdog_base_instant();
  if (!base) return -1;
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               *base)
      .count();
}

// Runs a watchdog on a runtime of its own and stops it again, so that the base instant
// is taken and the last heartbeat stays put; then waits until the uptime reaches `age`.
void age_the_base_instant(const fs::path& dir, std::chrono::milliseconds age) {
  {
    auto rt = Runtime::create();
    ASSERT_OK(rt);
    watchdog_start(**rt, dir, {.beat = 10ms, .check = 30ms, .hang = 1h});
    std::this_thread::sleep_for(20ms);
  }
  auto until = std::chrono::steady_clock::now() + testing::scaled(10s);
  while (test_watchdog_threads() > g_left_waiting.load() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(test_watchdog_threads(), g_left_waiting.load());
  while (uptime_ms() < age.count()) std::this_thread::sleep_for(5ms);
}

TEST_F(WatchdogTest, HeartbeatIsFreshRightAfterStart) {
  age_the_base_instant(dir_.path(), 50ms);
  std::int64_t before = uptime_ms();
  ASSERT_GT(before, static_cast<std::int64_t>(watchdog_last_heartbeat_ms()));
  // Beats an hour apart: only a beat at once can make the heartbeat fresh.
  watchdog_start(*rt_, dir_.path(), {.beat = 1h, .check = 100ms, .hang = 1h});
  auto until = std::chrono::steady_clock::now() + testing::scaled(10s);
  while (static_cast<std::int64_t>(watchdog_last_heartbeat_ms()) < before &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  ASSERT_GE(static_cast<std::int64_t>(watchdog_last_heartbeat_ms()), before) << "no beat at start";
  EXPECT_LT(uptime_ms() - static_cast<std::int64_t>(watchdog_last_heartbeat_ms()), 1000);
}

// A watchdog started later in the process (the base instant is old by then) whose first
// beat is held up briefly reports nothing: its silence counts from its own start.
TEST_F(WatchdogTest, LaterStartDoesNotCountTheTimeBeforeIt) {
  constexpr auto kHang = 1000ms;
  age_the_base_instant(dir_.path(), kHang + 200ms);
  // The heartbeat task cannot run before the workers are free again.
  block_all_workers(*rt_, 4, 300ms, [&] {
    watchdog_start(*rt_, dir_.path(), {.beat = 10ms, .check = 30ms, .hang = kHang});
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(hang_reports(dir_.path()).empty());
  EXPECT_TRUE(hang_lines().empty());
}

// A core that stops while the thread waits for the heartbeat to come back after a report
// does not end that wait: the thread stays, and makes no second report.
TEST_F(WatchdogTest, TheWaitAfterAReportOutlivesTheCore) {
  // A short grace, so that the shutdown stops the workers while they are still blocked:
  // the heartbeat never beats again.
  auto rt = Runtime::create(RuntimeOptions{.shutdown_grace = 50ms});
  ASSERT_OK(rt);
  std::unique_ptr<Runtime> core = std::move(*rt);
  WatchdogConfig cfg{.beat = 10ms, .check = 30ms, .hang = 300ms};
  watchdog_start(*core, dir_.path(), cfg);
  block_all_workers(*core, 4, 1500ms, [&] {
    ASSERT_TRUE(testing::eventually([] { return hang_entries().size() == 1; }));
    // The shutdown finishes once the blocked workers are free.
    std::thread([rt = std::move(core)]() mutable { rt.reset(); }).detach();
  });
  ++g_left_waiting;
  // Many checks later the thread is still there, still waiting.
  EXPECT_FALSE(testing::eventually([] { return test_watchdog_threads() < g_left_waiting.load(); },
                                   std::chrono::milliseconds(600)));
  EXPECT_EQ(hang_entries().size(), 1u);
  EXPECT_EQ(hang_reports(dir_.path()).size(), 1u);
}

}  // namespace
}  // namespace korvel
