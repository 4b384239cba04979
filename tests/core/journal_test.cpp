#include "core/journal.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "core/diag.h"
#include "tests/support/test_util.h"

extern char** environ;

namespace korvel {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::TempDir;

constexpr int64_t kNow = 1'700'000'000'000;
constexpr int64_t kDay = 86'400'000;
std::shared_ptr<ManualClock> g_clock;

void set_now(int64_t unix_ms) { g_clock->set_wall(WallTime(std::chrono::milliseconds(unix_ms))); }

// ---------------------------------------------------------------------------
// Child processes: the test binary started again with KORVEL_JOURNAL_CHILD set runs one
// role before main and exits, in a fresh process whose journal has no path yet.

bool dir_is_empty(const fs::path& dir) { return fs::directory_iterator(dir) == fs::directory_iterator(); }

int run_child(const std::string& role) {
  const char* dir = std::getenv("KORVEL_JOURNAL_DIR");
  if (dir == nullptr) return 90;
  if (role == "append") {
    std::string tag = std::getenv("KORVEL_JOURNAL_TAG");
    int count = std::atoi(std::getenv("KORVEL_JOURNAL_COUNT"));
    std::string pad(std::atoi(std::getenv("KORVEL_JOURNAL_PAD")), 'p');
    test_journal_set_max_bytes(std::strtoull(std::getenv("KORVEL_JOURNAL_LIMIT"), nullptr, 10));
    journal_init(dir);
    // Both children start appending together, once the parent has started them both.
    for (int waited = 0; !fs::exists(fs::path(dir) / "go"); ++waited) {
      if (waited > 10'000) return 93;
      ::usleep(1000);
    }
    for (int i = 0; i < count; ++i) journal_append("app", fmt::format("{} {}", tag, i), pad);
    return 0;
  }
  if (role == "no_path") {
    if (::chdir(dir) != 0) return 91;
    std::vector<std::string> events;
    journal_sink_set(make_sink([&](std::string e) { events.push_back(std::move(e)); }));
    journal_append("app", "до пути", "");
    if (events.size() != 1) return 1;
    if (Json::parse(events[0])["item"]["text"] != "до пути") return 2;
    journal_truncate();
    journal_prune(1);
    if (!journal_tail(10).empty()) return 3;
    if (!dir_is_empty(dir)) return 4;
    return 0;
  }
  return 92;
}

[[maybe_unused]] const int g_child_hook = [] {
  if (const char* role = std::getenv("KORVEL_JOURNAL_CHILD")) ::_exit(run_child(role));
  return 0;
}();

pid_t spawn_child(const std::map<std::string, std::string>& vars) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  for (const auto& [k, v] : vars) env.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Should the role not run, the filter keeps the child from running the suite again.
  std::string arg0 = "journal_test", arg1 = "--gtest_filter=-*";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data()) != 0) return -1;
  return pid;
}

int wait_child(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// ---------------------------------------------------------------------------

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_clock = std::make_shared<ManualClock>(WallTime(std::chrono::milliseconds(kNow)));
    set_default_clock(g_clock);
    journal_sink_clear();
    journal_init(dir_.path());
  }
  void TearDown() override {
    journal_sink_clear();
    set_default_clock(nullptr);
    test_journal_set_max_bytes(0);
  }
  fs::path file() const { return dir_ / "journal.jsonl"; }
  std::string content() const { return testing::read_file(file()); }
  void put(std::string_view text) const { testing::write_file(file(), text); }

  TempDir dir_;
};

std::string entry_line(int64_t at, std::string_view text, std::string_view kind = "app",
                       std::string_view detail = "") {
  return fmt::format(R"({{"at":{},"detail":"{}","kind":"{}","text":"{}"}})", at, detail, kind, text) + "\n";
}

// `line` ended by a carriage return and a line feed.
std::string crlf(std::string line) {
  line.insert(line.size() - 1, "\r");
  return line;
}

TEST_F(JournalTest, WritesCompactLinesWithKeysInByteOrder) {
  struct Case {
    std::string kind, text, detail, want;
  };
  const Case cases[] = {
      {"app", "Запуск", "", R"({"at":1700000000000,"detail":"","kind":"app","text":"Запуск"})"},
      {"cloud", "a\"b\\c", "строка\nвторая\t\x01",
       R"({"at":1700000000000,"detail":"строка\nвторая\t\u0001","kind":"cloud","text":"a\"b\\c"})"},
      {"error", "bad \xff\xfe end", "",
       R"({"at":1700000000000,"detail":"","kind":"error","text":"bad )"
       "\xEF\xBF\xBD\xEF\xBF\xBD"
       R"( end"})"},
  };
  for (const Case& c : cases) {
    put("");
    journal_append(c.kind, c.text, c.detail);
    EXPECT_EQ(content(), c.want + "\n") << c.text;
  }
  put("");
  journal_append_security("PIN", "x");
  EXPECT_EQ(content(), R"({"at":1700000000000,"detail":"x","kind":"security","text":"PIN"})" "\n");

  put("");
  set_now(-1500);  // a clock before 1970
  journal_append("app", "t", "");
  EXPECT_EQ(content(), entry_line(0, "t"));
}

// A file of exactly `total` bytes: a padded entry "old 1", then entries "old 2".."old n".
std::string valid_file(size_t total, int n) {
  std::string rest;
  for (int i = 2; i <= n; ++i) rest += entry_line(i, fmt::format("old {}", i));
  std::string head_empty = R"({"at":1,"detail":"","kind":"app","text":"old 1"})" "\n";
  size_t pad = total - rest.size() - head_empty.size();
  std::string head = fmt::format(R"({{"at":1,"detail":"{}","kind":"app","text":"old 1"}})", std::string(pad, 'd')) + "\n";
  return head + rest;
}

TEST_F(JournalTest, HalvesOnlyAboveTheLimitKeepingTheNewerHalfRoundedUp) {
  const std::string fresh = entry_line(kNow, "new");
  std::string small;
  for (int i = 3; i <= 5; ++i) small += entry_line(i, fmt::format("old {}", i));
  // The boundary is checked at the real 4 MiB; the rules for what a halving keeps are the
  // same at any limit, so those cases use a small one and stay fast under the sanitizers.
  constexpr std::uint64_t kSmall = 64 * 1024;
  const std::string junk = std::string(kSmall, 'x') + "\n";  // one byte over

  struct Case {
    const char* name;
    std::uint64_t limit;
    std::string before, after;
  };
  std::string at_limit = valid_file(kJournalMaxBytes, 5);
  std::string one = valid_file(kSmall + 1, 1);
  std::string not_utf8 = valid_file(kSmall + 1, 5) + "\xff\n";
  const Case cases[] = {
      {"exactly the limit", kJournalMaxBytes, at_limit, at_limit + fresh},
      {"one byte over, 5 lines", kJournalMaxBytes, valid_file(kJournalMaxBytes + 1, 5), small + fresh},
      {"one line", kSmall, one, one + fresh},
      {"only non-JSON", kSmall, junk, fresh},
      {"not UTF-8 is never halved", kSmall, not_utf8, not_utf8 + fresh},
  };
  for (const Case& c : cases) {
    ASSERT_GE(c.before.size(), c.limit) << c.name;
    test_journal_set_max_bytes(c.limit);
    put(c.before);
    journal_append("app", "new", "");
    test_journal_set_max_bytes(0);
    std::string got = content();
    EXPECT_EQ(got.size(), c.after.size()) << c.name;
    EXPECT_TRUE(got == c.after) << c.name;
  }
}

TEST_F(JournalTest, HalvingDropsCarriageReturnsAndNonJsonLines) {
  test_journal_set_max_bytes(64 * 1024);  // what is kept does not depend on the limit
  std::string before = std::string(64 * 1024, ' ') + "\r\n";  // blank: not JSON
  before += "[1,2]\r\n";
  before += "not json\n";
  before += crlf(entry_line(2, "b"));
  before += "7\r\n";
  before += R"({"kind":"page","at":3})";  // last line without a line feed
  put(before);
  journal_append("app", "new", "");
  test_journal_set_max_bytes(0);
  // JSON lines: [1,2], b, 7, page -> the newer 2 are kept.
  EXPECT_EQ(content(), "7\n" R"({"kind":"page","at":3})" "\n" + entry_line(kNow, "new"));
}

TEST_F(JournalTest, TailReadsLastEntriesOldestFirst) {
  EXPECT_TRUE(journal_tail(10).empty()) << "missing file";
  for (int i = 0; i < 10; ++i) journal_append("app", fmt::format("e{}", i), "");
  auto texts = [](const std::vector<Json>& v) {
    std::vector<std::string> out;
    for (const auto& j : v) out.push_back(j["text"]);
    return out;
  };
  std::vector<Json> all = journal_tail(3000);
  ASSERT_EQ(all.size(), 10u);
  EXPECT_EQ(all[0]["text"], "e0");
  EXPECT_EQ(all[9]["text"], "e9");
  EXPECT_EQ(all[0]["at"], kNow);
  EXPECT_EQ(texts(journal_tail(3)), (std::vector<std::string>{"e7", "e8", "e9"}));
  EXPECT_TRUE(journal_tail(0).empty());
}

TEST_F(JournalTest, TailSkipsNonJsonAndPagesAndReadsPastInvalidUtf8) {
  std::string long_text(20'000, 'L');  // spans several read buffers
  std::string text;
  text += entry_line(1, "a") + "garbage\n" + entry_line(2, "p", "page");
  text += "[1,\"x\"]\r\n";
  text += "42\n";
  text += entry_line(3, long_text);
  text += "\n";
  text += R"({"kind":"page"})" "\r\n";
  text += R"({"kind":7,"text":"kind not a string"})" "\n";
  text += crlf(entry_line(4, "crlf"));
  text += entry_line(5, "last, no line feed");
  text.pop_back();
  put(text);

  std::vector<Json> got = journal_tail(100);
  ASSERT_EQ(got.size(), 7u);
  EXPECT_EQ(got[0]["text"], "a");
  EXPECT_EQ(got[1], Json::parse(R"([1,"x"])"));
  EXPECT_EQ(got[2], Json(42));
  EXPECT_EQ(got[3]["text"], long_text);
  EXPECT_EQ(got[4]["text"], "kind not a string");
  EXPECT_EQ(got[5]["text"], "crlf");
  EXPECT_EQ(got[6]["text"], "last, no line feed");

  // A damaged line hides nothing after it; its broken bytes read as U+FFFD.
  put(entry_line(1, "a") + entry_line(2, "b") + "{\"text\":\"\xff\"}\n" + entry_line(3, "c"));
  got = journal_tail(100);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[1]["text"], "b");
  EXPECT_EQ(got[2]["text"], "\uFFFD");
  EXPECT_EQ(got[3]["text"], "c");
}

TEST_F(JournalTest, PruneDropsOldEntriesAndNonJson) {
  const std::string recent = entry_line(kNow - 2 * kDay, "recent");
  const std::string page = entry_line(kNow - kDay, "page", "page");
  const std::string edge = entry_line(kNow - 5 * kDay, "exactly at the cutoff");
  const std::string text = entry_line(kNow - 10 * kDay, "old") + recent + "not json\n" +
                           R"({"text":"no at"})" "\n" R"({"at":-5})" "\n" R"({"at":1.5})" "\n" +
                           R"({"at":"1700000000000"})" "\n" "[1]\n" + page + edge;
  put(text);
  journal_prune(5);
  EXPECT_EQ(content(), recent + page + edge);

  // 0 days: nothing is read or written, non-JSON lines stay.
  put(text);
  journal_prune(0);
  EXPECT_EQ(content(), text);

  // A span longer than the time since 1970: cutoff 0, only non-JSON lines go.
  put(text);
  journal_prune(UINT32_MAX);
  EXPECT_EQ(content(), entry_line(kNow - 10 * kDay, "old") + recent + R"({"text":"no at"})" "\n" +
                           R"({"at":-5})" "\n" R"({"at":1.5})" "\n" R"({"at":"1700000000000"})" "\n" +
                           "[1]\n" + page + edge);

  // Rewritten even when nothing is dropped: carriage returns go.
  put("[1]\r\n[2]");
  journal_prune(UINT32_MAX);
  EXPECT_EQ(content(), "[1]\n[2]\n");

  // Not UTF-8: left alone.
  const std::string bad = entry_line(1, "old") + "\xff\n";
  put(bad);
  journal_prune(1);
  EXPECT_EQ(content(), bad);

  // Missing file: nothing is created.
  fs::remove(file());
  journal_prune(1);
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(JournalTest, TruncateEmptiesOrCreates) {
  journal_truncate();
  ASSERT_TRUE(fs::exists(file()));
  EXPECT_EQ(fs::file_size(file()), 0u);
  journal_append("app", "x", "");
  journal_append("app", "y", "");
  journal_truncate();
  EXPECT_EQ(content(), "");
  journal_append("app", "Журнал очищен", "");
  EXPECT_EQ(content(), entry_line(kNow, "Журнал очищен"));
}

TEST_F(JournalTest, RepeatsOfOneKeyFoldIntoOneEntryWithACount) {
  std::vector<std::string> events;
  journal_sink_set(make_sink([&](std::string e) { events.push_back(std::move(e)); }));
  journal_append("security", "раньше", "");
  // A limit the unfolded repeats would pass many times over: nothing is halved away.
  test_journal_set_max_bytes(16 * 1024);
  for (int i = 0; i < 1000; ++i) journal_append_repeat("security", "отказ", "p1", "hello:p1");
  EXPECT_EQ(content(), entry_line(kNow, "раньше", "security") +
                           entry_line(kNow, "отказ (попыток: 1000)", "security", "p1"));
  EXPECT_EQ(events.size(), 2u) << "only the first of the repeats reaches the sink";

  // Another line after it: the repeats are counted and show once the entry is last again.
  journal_append_repeat("security", "другой", "p2", "hello:p2");
  journal_append_repeat("security", "отказ", "p1", "hello:p1");
  journal_append_repeat("security", "другой", "p2", "hello:p2");
  EXPECT_EQ(content(), entry_line(kNow, "раньше", "security") +
                           entry_line(kNow, "отказ (попыток: 1000)", "security", "p1") +
                           entry_line(kNow, "другой (попыток: 2)", "security", "p2"));

  // After the window a repeat starts a new entry.
  set_now(kNow + kJournalRepeatWindow.count());
  journal_append_repeat("security", "отказ", "p1", "hello:p1");
  EXPECT_TRUE(content().ends_with(entry_line(kNow + kJournalRepeatWindow.count(), "отказ", "security", "p1")));
  // A file put in place of the journal is not written into at the old offset.
  put(entry_line(1, "чужой файл"));
  set_now(kNow + kJournalRepeatWindow.count() + 1);
  journal_append_repeat("security", "отказ", "p1", "hello:p1");
  EXPECT_EQ(content(), entry_line(1, "чужой файл") +
                           entry_line(kNow + kJournalRepeatWindow.count() + 1, "отказ", "security", "p1"));
}

TEST_F(JournalTest, WithoutPathOnlyTheSinkReceives) {
  TempDir empty;
  pid_t pid = spawn_child({{"KORVEL_JOURNAL_CHILD", "no_path"}, {"KORVEL_JOURNAL_DIR", empty.path()}});
  ASSERT_GT(pid, 0);
  EXPECT_EQ(wait_child(pid), 0);
}

TEST_F(JournalTest, SinkGetsEachEntryAlsoWhenTheFileFails) {
  std::vector<std::string> events;
  journal_sink_set(make_sink([&](std::string e) { events.push_back(std::move(e)); }));
  journal_append("comm", "Контакт", "d");
  journal_init(dir_ / "no such folder");
  diag_clear();
  journal_append("app", "bad \xff", "");
  // The entry the file did not take is a line of the diagnostic log.
  const auto lines = diag_lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("журнал: запись не добавлена в") != std::string::npos;
  }));
  journal_sink_clear();
  journal_append("app", "unseen", "");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0],
            R"({"item":{"at":1700000000000,"detail":"d","kind":"comm","text":"Контакт"},"type":"journal_line"})");
  EXPECT_EQ(Json::parse(events[1])["item"]["text"], "bad \xEF\xBF\xBD");
  EXPECT_FALSE(fs::exists(dir_ / "no such folder"));
  EXPECT_EQ(content(), entry_line(kNow, "Контакт", "comm", "d"));
}

TEST_F(JournalTest, FifoAtThePathBlocksNothing) {
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  int events = 0;
  journal_sink_set(make_sink([&](std::string) { ++events; }));
  journal_append("app", "x", "");
  EXPECT_TRUE(journal_tail(10).empty());
  journal_prune(1);
  journal_truncate();
  EXPECT_EQ(events, 1);
  EXPECT_TRUE(fs::is_fifo(file()));
}

TEST_F(JournalTest, SinkReplacedDuringACallFinishesOnTheOldOne) {
  std::atomic<bool> entered{false}, release{false};
  auto old_seen = std::make_shared<std::vector<std::string>>();
  std::weak_ptr<std::vector<std::string>> watch = old_seen;
  journal_sink_set(make_sink([seen = old_seen, &entered, &release](std::string e) {
    entered = true;
    while (!release) std::this_thread::yield();
    seen->push_back(std::move(e));
  }));
  std::vector<std::string> new_seen;
  std::thread appender([] { journal_append("app", "first", ""); });
  while (!entered) std::this_thread::yield();
  journal_sink_set(make_sink([&](std::string e) { new_seen.push_back(std::move(e)); }));
  old_seen.reset();  // from now on only the call in progress keeps the old sink alive
  journal_append("app", "second", "");
  ASSERT_EQ(new_seen.size(), 1u);
  EXPECT_EQ(Json::parse(new_seen[0])["item"]["text"], "second");
  std::shared_ptr<std::vector<std::string>> still = watch.lock();
  ASSERT_TRUE(still) << "the old sink must live until its call returns";
  release = true;
  appender.join();
  ASSERT_EQ(still->size(), 1u);
  EXPECT_EQ(Json::parse((*still)[0])["item"]["text"], "first");
  still.reset();
  EXPECT_TRUE(watch.expired());
}

TEST_F(JournalTest, SinkMayAppendAndClearItself) {
  int calls = 0;
  journal_sink_set(make_sink([&](std::string) {
    if (++calls == 1) {
      journal_append("app", "from the sink", "");
      journal_sink_clear();
    }
  }));
  journal_append("app", "outer", "");
  journal_append("app", "after", "");
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(content(),
            entry_line(kNow, "outer") + entry_line(kNow, "from the sink") + entry_line(kNow, "after"));
}

// ---------------------------------------------------------------------------
// Two processes appending to one file at once.

struct Seen {
  std::map<std::string, std::vector<int>> by_tag;
  size_t max_line = 0;
};

// Every line must be a whole entry written by a child.
Seen check_lines(const std::string& text) {
  Seen seen;
  size_t start = 0;
  EXPECT_TRUE(text.empty() || text.back() == '\n');
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    std::string_view line(text.data() + start, nl - start);
    start = nl + 1;
    seen.max_line = std::max(seen.max_line, line.size() + 1);
    Json v = Json::parse(line, nullptr, false);
    if (v.is_discarded() || !v.is_object() || v.size() != 4 || !v["text"].is_string()) {
      ADD_FAILURE() << "torn line: " << line.substr(0, 120);
      continue;
    }
    std::string t = v["text"];
    size_t sp = t.find(' ');
    seen.by_tag[t.substr(0, sp)].push_back(std::stoi(t.substr(sp + 1)));
  }
  return seen;
}

// Two children append `count` entries each (tags "A" and "B"), halving above `limit`
// bytes, while `meanwhile` runs here again and again.
void run_two_appenders(const fs::path& dir, int count, int pad, std::uint64_t limit,
                       const std::function<void()>& meanwhile) {
  std::vector<pid_t> pids;
  for (const char* tag : {"A", "B"}) {
    pids.push_back(spawn_child({{"KORVEL_JOURNAL_CHILD", "append"},
                                {"KORVEL_JOURNAL_DIR", dir},
                                {"KORVEL_JOURNAL_TAG", tag},
                                {"KORVEL_JOURNAL_COUNT", std::to_string(count)},
                                {"KORVEL_JOURNAL_PAD", std::to_string(pad)},
                                {"KORVEL_JOURNAL_LIMIT", std::to_string(limit)}}));
    ASSERT_GT(pids.back(), 0);
  }
  testing::write_file(dir / "go", "");
  std::atomic<int> done{0};
  std::thread waiter([&] {
    for (pid_t p : pids) EXPECT_EQ(wait_child(p), 0);
    done = 1;
  });
  while (!done) meanwhile();
  waiter.join();
}

TEST_F(JournalTest, TwoProcessesLoseNoLineWhilePruneRewrites) {
  set_default_clock(nullptr);  // the children write real times
  constexpr int kCount = 2000;
  int prunes = 0;
  run_two_appenders(dir_.path(), kCount, 20, 0, [&] {
    // Rest as long as the prune took, so the children get at least half of the time.
    auto start = std::chrono::steady_clock::now();
    journal_prune(1);
    ++prunes;
    std::this_thread::sleep_for(std::chrono::steady_clock::now() - start + std::chrono::milliseconds(1));
  });
  Seen seen = check_lines(content());
  for (const char* tag : {"A", "B"}) {
    const std::vector<int>& got = seen.by_tag[tag];
    ASSERT_EQ(got.size(), size_t{kCount}) << tag;
    for (int i = 0; i < kCount; ++i) ASSERT_EQ(got[i], i) << tag;
  }
  EXPECT_GT(prunes, 1) << "the prunes did not overlap the appends";
}

TEST_F(JournalTest, TwoProcessesKeepWholeLinesAcrossRepeatedHalving) {
  // The limit is lowered so that the file crosses it dozens of times in a short run; the
  // halving itself is the same as at 4 MiB (see the exact-limit test above).
  constexpr int kCount = 3000;
  constexpr int kPad = 200;  // ~1.5 MB in all
  constexpr std::uint64_t kLimit = 64 * 1024;
  run_two_appenders(dir_.path(), kCount, kPad, kLimit,
                    [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); });
  std::string text = content();
  Seen seen = check_lines(text);
  EXPECT_LE(text.size(), kLimit + seen.max_line);
  size_t total = 0;
  for (const char* tag : {"A", "B"}) {
    // Halving drops the oldest lines only, so each child's lines left form an unbroken run
    // that ends with its last line.
    // A child that finished well before the other may have been halved away entirely.
    const std::vector<int>& got = seen.by_tag[tag];
    total += got.size();
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(got[i], kCount - static_cast<int>(got.size()) + static_cast<int>(i)) << tag;
    }
  }
  EXPECT_GT(total, 0u);
  EXPECT_LT(total, size_t{2 * kCount} / 10) << "the file was not halved again and again";
}

}  // namespace
}  // namespace korvel
