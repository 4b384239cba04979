/*
 * Tests the diagnostic log: a bounded ring of time-stamped lines that also go to standard error
 * and, once installed, to a sink as JSON events. diag_log feeds all three, and lib_log events
 * reach it through the bridge set up by diag_init, after filtering by origin, level and the
 * verbose flag. The ring, the sink and the flag are shared by the whole process, so the fixture
 * resets them around each test. Several tests race threads against installing or clearing the sink
 * to pin down which lines may go where.
 */
#include "core/diag.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/logging.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

using namespace std::chrono;
using testing::TempDir;

// Builds a time point from milliseconds since 1970 in UTC; negative values lie before it.
system_clock::time_point utc(int64_t ms) { return system_clock::time_point(milliseconds(ms)); }

// Points standard error at a file for the test, so lines can be checked and the test
// output stays readable.
class DiagLogTest : public ::testing::Test {
 protected:
  // Clears the state an earlier test may have left, as the log is shared by the process. The
  // descriptor is saved before the file is opened, so TearDown can restore standard error even
  // when the ASSERT stops the setup.
  void SetUp() override {
    diag_sink_clear();
    diag_clear();
    diag_set_verbose(false);
    saved_stderr_ = ::dup(STDERR_FILENO);
    int fd = ::open((dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  // Standard error is restored first, so later output reaches the real stream. The sink is cleared
  // too, since it may hold references to the finished test's locals.
  void TearDown() override {
    ::dup2(saved_stderr_, STDERR_FILENO);
    ::close(saved_stderr_);
    diag_sink_clear();
    diag_clear();
    diag_set_verbose(false);
  }
  // Can be called in the middle of a test, while the redirection is still in place.
  std::string stderr_text() { return testing::read_file(dir_ / "stderr"); }

  TempDir dir_;
  int saved_stderr_ = -1;
};

// True when `line` starts with "HH:MM:SS.mmm " (digits where the letters are).
bool has_time_prefix(std::string_view line) {
  std::string_view shape = "00:00:00.000 ";
  if (line.size() < shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    bool digit = line[i] >= '0' && line[i] <= '9';
    // A '0' in the shape stands for any digit, and every other character must match exactly. Only
    // the form is checked, so "99:99:99.999 " would pass as well.
    if (shape[i] == '0' ? !digit : line[i] != shape[i]) return false;
  }
  return true;
}

// The text of each line without its time prefix.
std::vector<std::string> texts_of(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  // The time prefix is 13 characters, counting the space after it. Shorter lines are kept whole,
  // because substr throws when its start lies past the end.
  for (const auto& l : lines) out.push_back(l.size() >= 13 ? l.substr(13) : l);
  return out;
}

TEST_F(DiagLogTest, RingKeepsNewest2000OldestFirst) {
  for (int i = 1; i <= 2001; ++i) diag_log("line " + std::to_string(i));
  std::vector<std::string> lines = diag_lines();
  ASSERT_EQ(lines.size(), 2000u);
  std::vector<std::string> texts = texts_of(lines);
  for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(texts[i], "line " + std::to_string(i + 2));
  for (const auto& l : lines) ASSERT_TRUE(has_time_prefix(l)) << l;

  diag_clear();
  EXPECT_TRUE(diag_lines().empty());
}

TEST(DiagFormatTest, TimeOfDayIsUtcWhateverTheZone) {
  struct Case {
    int64_t ms;
    const char* want;
  };
  const int64_t day = 86'400'000;
  // The same time of day must come out whichever day it falls on. Times before 1970 are shown as
  // midnight; a plain remainder for -1 ms would not give that.
  const Case cases[] = {
      {19'792 * day + day - 1, "23:59:59.999 x"},
      {19'792 * day, "00:00:00.000 x"},
      {12 * 3'600'000 + 34 * 60'000 + 56'000 + 7, "12:34:56.007 x"},
      {-1, "00:00:00.000 x"},           // before 1970
      {-5 * day - 123, "00:00:00.000 x"},
  };
  const char* saved = std::getenv("TZ");
  // Copied into a string because the setenv calls below may invalidate the pointer that getenv
  // returned.
  std::string saved_tz = saved ? saved : "";
  // POSIX zone strings count westward, so "<+10>-10" is ten hours ahead of UTC and "<-05>5" five
  // hours behind. A formatter that used local time would fail in these zones.
  for (const char* tz : {"<+10>-10", "<-05>5", "Asia/Vladivostok", "UTC"}) {
    ::setenv("TZ", tz, 1);
    ::tzset();
    for (const Case& c : cases) {
      EXPECT_EQ(diag_format_line(utc(c.ms), "x"), c.want) << "TZ=" << tz << " ms=" << c.ms;
    }
    // Sub-millisecond precision is truncated, not rounded.
    auto almost = utc(19'792 * day + day - 1) + microseconds(999);
    // The input is 23:59:59.999999, so rounding to milliseconds would jump to 00:00:00.000 of the
    // next day.
    EXPECT_EQ(diag_format_line(almost, "y"), "23:59:59.999 y") << "TZ=" << tz;
  }
  if (saved) ::setenv("TZ", saved_tz.c_str(), 1); else ::unsetenv("TZ");
  ::tzset();
}

TEST_F(DiagLogTest, LineCarriesCurrentUtcTime) {
  ::setenv("TZ", "<+07>-7", 1);
  ::tzset();
  auto ms_of_day = [](system_clock::time_point t) {
    return duration_cast<milliseconds>(t.time_since_epoch()).count() % 86'400'000;
  };
  // The clock is read on both sides of the call, so the logged time must lie between the two
  // readings, with no tolerance needed.
  int64_t before = ms_of_day(system_clock::now());
  diag_log("now");
  int64_t after = ms_of_day(system_clock::now());
  ::unsetenv("TZ");
  ::tzset();
  // Times of day wrap at midnight: before could be 86'399'999 and after 3, and then the range
  // check means nothing.
  if (after < before) GTEST_SKIP() << "ran across midnight";
  std::string line = diag_lines().at(0);
  int h, m, s, ms;
  ASSERT_EQ(std::sscanf(line.c_str(), "%2d:%2d:%2d.%3d", &h, &m, &s, &ms), 4) << line;
  // Turns the printed time back into milliseconds of the day, so 12:34:56.007 becomes 45'296'007.
  int64_t at = ((h * 60 + m) * 60 + s) * 1000 + ms;
  EXPECT_LE(before, at);
  EXPECT_LE(at, after);
}

TEST_F(DiagLogTest, WithoutSinkLinesReachStderrAndRingThenSinkSetReturnsThem) {
  diag_log("первая");
  diag_log(std::string("вторая"));
  std::string err = stderr_text();
  std::vector<std::string> err_lines;
  // Collects only text that ends in a newline. An unfinished tail would be missed here, which is
  // why the ending is checked separately below.
  for (size_t start = 0, nl; (nl = err.find('\n', start)) != std::string::npos; start = nl + 1) {
    err_lines.push_back(err.substr(start, nl - start));
  }
  // Whole lines are compared, so the time prefix on standard error must be the same one that the
  // ring stores.
  EXPECT_EQ(err_lines, diag_lines());
  EXPECT_TRUE(err.ends_with('\n'));

  std::vector<std::string> events;
  std::mutex mu;
  // Installing a sink returns the lines logged so far and does not replay them to the sink, so the
  // caller has to show the returned copy itself.
  auto got = diag_sink_set(make_sink([&](std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }));
  EXPECT_EQ(texts_of(got), (std::vector<std::string>{"первая", "вторая"}));
  EXPECT_TRUE(events.empty());

  diag_log("третья \"q\"");
  diag_log("bad \xff byte");
  // There is no wait before this check, so diag_log has to call the sink before it returns. It is
  // an ASSERT because both events are indexed below.
  ASSERT_EQ(events.size(), 2u);
  std::string line = diag_lines()[2];
  // The event is compact JSON with sorted keys. Its line carries the same 13-character prefix as
  // the ring's copy, and the quotes in the text are escaped.
  EXPECT_EQ(events[0], R"({"line":")" + line.substr(0, 13) + R"(третья \"q\"","type":"log"})");
  auto second = nlohmann::json::parse(events[1]);
  EXPECT_EQ(second["line"].get<std::string>().substr(13), "bad \xEF\xBF\xBD byte");

  diag_sink_clear();
  diag_log("после");
  // Without a sink the stream stops at two events while the ring goes on growing, to five lines.
  EXPECT_EQ(events.size(), 2u);
  EXPECT_EQ(diag_lines().size(), 5u);
}

// A line logged while the sink is being installed is in the returned copy or in the
// stream; none falls between the two.
TEST_F(DiagLogTest, NoLineLostWhileSinkIsInstalled) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 300;  // stays under the ring size, so nothing is trimmed
  for (int round = 0; round < 10; ++round) {
    diag_sink_clear();
    diag_clear();
    std::mutex mu;
    std::set<std::string> streamed;
    std::atomic<int> started{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &started] {
        for (int i = 0; i < kPerThread; ++i) {
          diag_log(fmt::format("t{} {}", t, i));
          // Counted after the first line has been logged, so once started reaches 4 each thread
          // has a line in the ring and the sink is installed in the middle of the traffic.
          if (i == 0) started.fetch_add(1);
        }
      });
    }
    while (started.load() < kThreads) std::this_thread::yield();
    std::vector<std::string> copied = diag_sink_set(make_sink([&](std::string e) {
      auto line = nlohmann::json::parse(e)["line"].get<std::string>();
      std::lock_guard lock(mu);
      streamed.insert(line.substr(13));
    }));
    for (auto& th : threads) th.join();

    // The writers are joined, so streamed can be read without the lock. Merging into a set means
    // that a line present in both places is accepted: the test looks for losses, not duplicates.
    std::set<std::string> seen(streamed);
    for (const auto& t : texts_of(copied)) seen.insert(t);
    for (int t = 0; t < kThreads; ++t) {
      for (int i = 0; i < kPerThread; ++i) {
        ASSERT_TRUE(seen.count(fmt::format("t{} {}", t, i))) << "lost t" << t << " " << i;
      }
    }
    // All 4 * 300 = 1200 lines stay in the ring, whichever side of the installation they fell on.
    EXPECT_EQ(diag_lines().size(), size_t{kThreads * kPerThread});
  }
}

TEST_F(DiagLogTest, SinkClearedDuringCallFinishesOnItsOwnReference) {
  std::atomic<bool> entered{false}, release{false};
  auto state = std::make_shared<std::vector<std::string>>();
  diag_sink_set(make_sink([state, &entered, &release](std::string e) {
    // Tells the main thread that the call is under way, then holds it open until release is set.
    entered = true;
    while (!release) std::this_thread::yield();
    state->push_back(std::move(e));  // the captured state must still be alive
  }));
  std::weak_ptr<std::vector<std::string>> watch = state;
  // From here on the sink's captured copy is the only owner, so watch shows exactly when the sink
  // is destroyed.
  state.reset();
  std::thread logger([] { diag_log("slow"); });
  while (!entered) std::this_thread::yield();
  diag_sink_clear();
  // release is set only after this call, so if diag_log or diag_sink_clear waited for the running
  // sink, the test would hang here.
  diag_log("while slow");  // not delayed by the slow sink
  release = true;
  logger.join();
  EXPECT_TRUE(watch.expired());  // released by the caller once its call returned
  // "slow" comes first although its sink call finished last, so a line enters the ring before the
  // sink is called.
  EXPECT_EQ(texts_of(diag_lines()), (std::vector<std::string>{"slow", "while slow"}));
}

TEST(DiagFilterTest, LibraryEventsPassByOriginLevelAndVerbose) {
  struct Case {
    LogLevel level;
    std::string_view origin;
    bool quiet, verbose;
  };
  using L = LogLevel;
  // quiet and verbose are the expected answers with the flag off and on. korvel_core needs at
  // least a warning either way, since verbose does not lower its bar. The listed library origins
  // pass from info up, and verbose adds debug but not trace. Info from an empty or unknown origin
  // is dropped.
  const Case cases[] = {
      {L::kInfo, "korvel_core::service", false, false},  // own code: info dropped
      {L::kWarn, "korvel_core::service", true, true},
      {L::kError, "korvel_core", true, true},
      {L::kDebug, "korvel_core::service", false, false},
      {L::kInfo, "korvel_p2p::endpoint", true, true},
      {L::kDebug, "korvel_p2p::endpoint", false, true},
      {L::kTrace, "korvel_p2p::endpoint", false, false},
      {L::kWarn, "korvel_p2p::endpoint", true, true},
      {L::kInfo, "korvel_relay::client", true, true},
      {L::kInfo, "korvel_discovery::mdns", true, true},
      {L::kInfo, "korvel_portmap", true, true},
      {L::kInfo, "korvel_netmon::netlink", true, true},
      {L::kInfo, "korvel_dns::resolver", true, true},
      {L::kDebug, "korvel_audio::device", false, true},
      {L::kInfo, "korvel_media::moq", true, true},
      {L::kTrace, "korvel_media::moq", false, false},
      {L::kInfo, "", false, false},
      {L::kInfo, "other_lib::x", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(diag_lib_passes(c.level, c.origin, false), c.quiet)
        << log_level_name(c.level) << " " << c.origin;
    EXPECT_EQ(diag_lib_passes(c.level, c.origin, true), c.verbose)
        << log_level_name(c.level) << " " << c.origin << " verbose";
  }
}

TEST(DiagFilterTest, OriginShortening) {
  // Keeps the first and last segments, joined by an ellipsis, and leaves out those between. A
  // single segment stays as it is, and so does the whole origin when its first and last segments
  // are equal.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"korvel_p2p", "korvel_p2p"},
      {"korvel_p2p::endpoint", "korvel_p2p\u2026endpoint"},
      {"korvel_p2p::endpoint::relay", "korvel_p2p\u2026relay"},
      {"same::middle::same", "same::middle::same"},
      {"a::a", "a::a"},
      {"", ""},
  };
  for (auto [origin, want] : cases) EXPECT_EQ(diag_short_origin(origin), want) << origin;
}

TEST(DiagFilterTest, LibraryTextAppendsFieldsInOrder) {
  // A field named "message" takes the place of the event's own text and is not repeated among the
  // fields. The others follow as key=value in the order given.
  std::vector<LogField> fields = {{"peer", "ab12"}, {"message", "из поля"}, {"rtt", "12ms"}};
  LogEvent e{LogLevel::kWarn, "korvel_p2p::endpoint", "ignored", fields};
  EXPECT_EQ(diag_lib_text(e), "[WARN korvel_p2p\u2026endpoint] из поля peer=ab12 rtt=12ms");
  LogEvent plain{LogLevel::kInfo, "korvel_dns", "resolved", {}};
  EXPECT_EQ(diag_lib_text(plain), "[INFO korvel_dns] resolved");
}

TEST_F(DiagLogTest, BridgeRoutesLibraryEventsIntoTheLog) {
  diag_init();
  // If a second call attached the bridge again, each event would be logged twice and the exact
  // list at the end would not match.
  diag_init();  // later calls do nothing

  lib_log(LogLevel::kInfo, "korvel_core::service", "own info");
  lib_log(LogLevel::kWarn, "korvel_core::service", "own warning");
  lib_log(LogLevel::kInfo, "korvel_p2p::endpoint", "dialing", {{"peer", "ab"}});
  lib_log(LogLevel::kDebug, "korvel_p2p::endpoint", "debug quiet");
  // lib_log_enabled must agree with the filter and follow the flag at once, so that callers can
  // ask before building a costly message.
  EXPECT_FALSE(lib_log_enabled(LogLevel::kDebug, "korvel_p2p::endpoint"));
  diag_set_verbose(true);
  EXPECT_TRUE(diag_verbose());
  EXPECT_TRUE(lib_log_enabled(LogLevel::kDebug, "korvel_p2p::endpoint"));
  lib_log(LogLevel::kDebug, "korvel_p2p::endpoint", "debug verbose");
  lib_log(LogLevel::kTrace, "korvel_p2p::endpoint", "trace");
  diag_set_verbose(false);
  lib_log(LogLevel::kDebug, "korvel_p2p::endpoint", "debug quiet again");

  // Three of the seven events remain. Own info, trace and the debug events logged while verbose
  // was off are gone, and turning the flag on does not bring back the earlier one.
  EXPECT_EQ(texts_of(diag_lines()), (std::vector<std::string>{
                                         "[WARN korvel_core\u2026service] own warning",
                                         "[INFO korvel_p2p\u2026endpoint] dialing peer=ab",
                                         "[DEBUG korvel_p2p\u2026endpoint] debug verbose",
                                     }));
}

}  // namespace
}  // namespace korvel
