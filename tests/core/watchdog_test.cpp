#include "core/watchdog.h"

#include <atomic>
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

// Keeps every worker of `rt` busy in a blocking call for `d`, then returns.
void block_all_workers(Runtime& rt, int workers, std::chrono::milliseconds d) {
  std::atomic<int> running{0};
  std::atomic<int> finished{0};
  for (int i = 0; i < workers; ++i) {
    asio::post(rt.executor(), [&] {
      running++;
      std::this_thread::sleep_for(d);
      finished++;
    });
  }
  while (finished.load() < workers) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(running.load(), workers);
}

class WatchdogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Threads of earlier tests end once their runtimes are gone.
    auto until = std::chrono::steady_clock::now() + 10s;
    while (test_watchdog_threads() > 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(10ms);
    ASSERT_EQ(test_watchdog_threads(), 0);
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
  WatchdogConfig cfg{.beat = 10ms, .check = 30ms, .hang = 250ms, .wall = wall};
  watchdog_start(*rt_, dir_.path(), cfg);
  block_all_workers(*rt_, 4, 600ms);
  std::this_thread::sleep_for(150ms);  // normal activity in between
  wall->advance(10s);                  // the second report gets another name
  block_all_workers(*rt_, 4, 600ms);
  std::this_thread::sleep_for(150ms);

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
  WatchdogConfig cfg{.beat = 10ms, .check = 30ms, .hang = 250ms};
  watchdog_start(*rt_, data_dir, cfg);
  block_all_workers(*rt_, 4, 600ms);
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
  EXPECT_EQ(test_watchdog_threads(), 1);
  std::this_thread::sleep_for(50ms);
  auto dropped = std::chrono::steady_clock::now();
  rt_.reset();
  while (test_watchdog_threads() > 0 && std::chrono::steady_clock::now() - dropped < 5s)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(test_watchdog_threads(), 0);
  // The bound is 5 s; a loaded sanitizer run must not make this flaky.
  EXPECT_LT(std::chrono::steady_clock::now() - dropped, 2s);
  // Long after the heartbeat stopped, still no report.
  std::this_thread::sleep_for(400ms);
  EXPECT_TRUE(hang_reports(dir_.path()).empty());
  EXPECT_TRUE(hang_lines().empty());
}

TEST_F(WatchdogTest, HeartbeatIsFreshRightAfterStart) {
  watchdog_start(*rt_, dir_.path(), {.beat = 20ms, .check = 100ms, .hang = 1000ms});
  std::this_thread::sleep_for(30ms);
  auto base = watchdog_base_instant();
  ASSERT_TRUE(base.has_value());
  auto uptime = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - *base);
  auto lag = uptime.count() - static_cast<std::int64_t>(watchdog_last_heartbeat_ms());
  EXPECT_GE(uptime.count(), 0);
  EXPECT_LT(lag, 1000);
}

}  // namespace
}  // namespace korvel
