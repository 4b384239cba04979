/*
 * Tests the core from the outside: a real core is started in a temporary folder, commands go in as
 * text through the handle, and the answers are read from an event log filled by the core's sink. A
 * seam takes the place of the link start, so a test decides whether the link comes up, fails or
 * never arrives. Dropping the last command sender ends the core, which is why tests finish through
 * `stop` before the folder goes away. The remaining tests cover the default folders, the queues
 * that feed the service loop, and the encoding of events, with no core running.
 */
#include "core/service/service.h"

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "core/diag.h"
#include "core/journal.h"
#include "core/service/service_helpers.h"
#include "host/features.h"
#include "tests/core/service/service_fixture.h"

namespace korvel {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;
using testing::EventLog;
using testing::FakeLink;
using testing::TempDir;

// Names of the threads of this process.
std::vector<std::string> thread_names() {
  std::vector<std::string> out;
  DIR* d = opendir("/proc/self/task");
  // An unreadable directory gives an empty list, so a count made from it is 0.
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    // A thread may end between the listing and this open; the read then fails and leaves an empty
    // name, which matches none of the names searched for.
    std::ifstream in(fmt::format("/proc/self/task/{}/comm", e->d_name));
    std::string name;
    std::getline(in, name);
    out.push_back(name);
  }
  closedir(d);
  return out;
}

int count_threads(std::string_view name) {
  // Other threads of the process may carry the same name, so tests compare with a count taken
  // beforehand instead of expecting a fixed total.
  int n = 0;
  for (const auto& t : thread_names()) n += t == name;
  return n;
}

// A link start that publishes a stand-in node and hands the test the device-name sender.
struct LinkSeam {
  std::shared_ptr<FakeLink> node = std::make_shared<FakeLink>();
  // Guards `names` and `seen` where the link start writes them, since that runs on the core's side
  // while the test thread sends names.
  std::mutex mu;
  std::optional<NameSender> names;
  std::optional<LinkStartArgs> seen;
  std::atomic<bool> fail{false};
  std::atomic<int> tries{0};

  // The returned function keeps `this`, so the seam has to outlive the core it is given to; tests
  // declare it before the handle.
  LinkStarter starter() {
    return [this](LinkStartArgs args) -> asio::awaitable<Result<std::shared_ptr<LinkControl>>> {
      {
        std::lock_guard lock(mu);
        names = args.names;
        seen = args;
      }
      // Counted before the failure check, so failed tries are included.
      ++tries;
      if (fail) co_return fail_with();
      // Publishing is what fills the handle's link slot that tests poll, so a seam that only
      // returned the node would not be a faithful start.
      args.publish(node);
      co_return std::shared_ptr<LinkControl>(node);
    };
  }
  static Result<std::shared_ptr<LinkControl>> fail_with() {
    // The wrapping text comes first in the long text: "привязка не удалась: нет сети".
    return std::unexpected(Error(ErrorKind::kIo, "нет сети").wrap("привязка не удалась"));
  }
  bool send_name(std::string name) {
    // Gives false until a link start has run, because the sender arrives with its arguments.
    std::lock_guard lock(mu);
    return names && names->send(std::move(name));
  }
};

class CoreStartTest : public ::testing::Test {
 protected:
  Result<CoreHandle> start(CoreOptions options = {}, std::string platform = "Linux") {
    CoreArgs args{dir_.path(), ClientConfig{}, std::move(platform)};
    return core_start(std::move(args), log_.sink(), nullptr, nullptr, std::move(options));
  }

  // Starts the core with `seam` as link start and waits until it has published its node.
  std::optional<CoreHandle> start_linked(LinkSeam& seam) {
    CoreOptions options;
    options.link_starter = seam.starter();
    auto h = start(std::move(options));
    if (!h) {
      ADD_FAILURE() << h.error().long_text();
      return std::nullopt;
    }
    // Held in an optional so that `stop` can destroy the handle at a chosen moment and then wait
    // for the core to end.
    std::optional<CoreHandle> handle = std::move(*h);
    EXPECT_TRUE(testing::eventually([&] { return handle->link_slot->get() != nullptr; }));
    return handle;
  }

  // Sends a command and waits for an event of `type`.
  Json ask(CoreHandle& h, std::string_view text, std::string_view type) {
    // Counted before the send, so that an older event of the same type is not taken for the
    // answer: with two "state" events logged, the wait needs a third. The last one is returned, or
    // a null value if none was ever logged.
    size_t before = log_.of_type(type).size();
    EXPECT_TRUE(h.commands.send(std::string(text)));
    EXPECT_TRUE(log_.wait_for([&](const auto& t) { return testing::count_of_type(t, type) > before; }));
    auto all = log_.of_type(type);
    return all.empty() ? Json() : all.back();
  }

  static void stop(std::optional<CoreHandle>& h) {
    // The stop signal is copied out first, as the reset destroys the handle that holds it. The
    // reset also drops the handle's command sender; if a test still held a clone, the core would
    // go on and the wait would run out.
    auto stopped = h->stopped;
    h.reset();
    ASSERT_TRUE(stopped->wait(std::chrono::seconds(10)));
  }

  TempDir dir_;
  EventLog log_;
};

TEST_F(CoreStartTest, AnswersGetStateWithSortedKeys) {
  auto h = start({}, "Рабочий ПК");
  ASSERT_OK(h);
  std::optional<CoreHandle> handle = std::move(*h);
  ask(*handle, R"({"type":"get_state"})", "state");
  auto texts = log_.texts();
  // Searched as raw text, because the order of the keys is under test and parsing would lose it.
  auto it = std::find_if(texts.begin(), texts.end(), [](auto& t) { return t.find("\"state\"") != std::string::npos; });
  ASSERT_NE(it, texts.end());
  // The host's platform text names the device; the event always says Linux.
  EXPECT_EQ(*it,
            R"({"browser_version":"","device_name":"Рабочий ПК","platform":"Linux","type":"state","version":"1.0.9"})");
  stop(handle);
}

TEST_F(CoreStartTest, CoreStatusReportsTheWatchdogsView) {
  auto h = start();
  ASSERT_OK(h);
  std::optional<CoreHandle> handle = std::move(*h);
  auto status = ask(*handle, R"({"type":"core_status"})", "core_status");
  EXPECT_EQ(status["version"], "1.0.9");
  EXPECT_TRUE(status["link"].is_null());
  EXPECT_LT(status["quiet_ms"].get<uint64_t>(), 30000u);
  // The status is taken before the second reading, so its uptime cannot be the larger one. Whole
  // seconds keep the relation one-sided: 1900 ms reported as 1 gives 1000, which is below a later
  // 1905.
  EXPECT_LE(status["uptime_s"].get<uint64_t>() * 1000, core_uptime_lag().uptime.count());
  stop(handle);
}

TEST_F(CoreStartTest, RenameFromLinkIsTrimmedStoredAndAnnounced) {
  LinkSeam seam;
  {
    std::optional<CoreHandle> handle = start_linked(seam);
    ASSERT_TRUE(handle);
    ASSERT_TRUE(seam.send_name("  Дом  "));
    ASSERT_TRUE(log_.wait_for([](const auto& t) { return testing::count_of_type(t, "state") > 0; }));
    EXPECT_EQ(log_.of_type("state").at(0)["device_name"], "Дом");
    // A lower bound, since only the fact that the rename refreshed the record at the node matters
    // here.
    EXPECT_GE(seam.node->refreshes, 1);
    EXPECT_EQ(seam.seen->name_cell->get(), "Дом");

    // 41 characters, or spaces only: refused, nothing announced.
    for (std::string bad : {std::string(41, 'a'), std::string("   "), std::string()}) {
      // Cleared for each bad name, so the one event counted next belongs to this name, and a
      // "state" event beside the error would show up in the size check.
      log_.clear();
      ASSERT_TRUE(seam.send_name(bad));
      ASSERT_TRUE(log_.wait_count(1));
      ASSERT_EQ(log_.events().size(), 1u);
      EXPECT_EQ(log_.events()[0], Json::parse(R"({"type":"error","text":"имя устройства: от 1 до 40 символов"})"));
    }
    // 40 Cyrillic letters (80 bytes) pass.
    std::string forty;
    for (int i = 0; i < 40; ++i) forty += "ж";
    log_.clear();
    ASSERT_TRUE(seam.send_name(forty));
    ASSERT_TRUE(log_.wait_count(1));
    EXPECT_EQ(log_.of_type("state").at(0)["device_name"], forty);
    // Puts the short name back for the second start below. The log was not cleared after the long
    // name, so this rename's event is the second one.
    ASSERT_TRUE(seam.send_name("Дом"));
    ASSERT_TRUE(log_.wait_count(2));
    stop(handle);
  }
  // The name was stored: the next start reports it.
  log_.clear();
  // The platform text differs from the stored name on purpose: an answer of "Дом" can then come
  // only from the store.
  auto h = start({}, "Другое");
  ASSERT_OK(h);
  std::optional<CoreHandle> handle = std::move(*h);
  EXPECT_EQ(ask(*handle, R"({"type":"get_state"})", "state")["device_name"], "Дом");
  stop(handle);
}

TEST_F(CoreStartTest, DroppingTheHandleEndsCoreThreadAndRuntime) {
  int before = count_threads("korvel-core");
  int workers_before = count_threads("korvel-worker");
  auto h = start();
  ASSERT_OK(h);
  std::optional<CoreHandle> handle = std::move(*h);
  EXPECT_TRUE(testing::eventually([&] { return count_threads("korvel-core") == before + 1; }));
  // Workers name themselves once they run.
  EXPECT_TRUE(testing::eventually([&] { return count_threads("korvel-worker") == workers_before + 4; }));
  // A clone of the sender keeps the core running.
  CommandSender clone = handle->commands;
  auto stopped = handle->stopped;
  handle.reset();
  // The wait is expected to run out: the handle is gone, but the clone still holds the command
  // queue open.
  EXPECT_FALSE(stopped->wait(std::chrono::milliseconds(100)));
  ASSERT_TRUE(clone.send(R"({"type":"get_state"})"));
  ASSERT_TRUE(log_.wait_count(1));
  // Assigning an empty sender drops the last one, which closes the queue and lets the core end.
  clone = CommandSender();
  ASSERT_TRUE(stopped->wait(std::chrono::seconds(10)));
  // Checked without polling, because the stop signal comes after the runtime's workers have ended.
  // The core thread itself gives that signal and may live a moment longer, so its count is polled.
  EXPECT_EQ(count_threads("korvel-worker"), workers_before);
  // The thread ends right after it has shut the runtime down.
  EXPECT_TRUE(testing::eventually([&] { return count_threads("korvel-core") == before; }));
}

TEST_F(CoreStartTest, CommandsBeforeLinkStartAreServedAtOnce) {
  // A link start that never publishes: commands that need it get the starting answer.
  CoreOptions options;
  options.command_rows = command_rows_of(host_features());
  options.link_starter = [](LinkStartArgs) -> asio::awaitable<Result<std::shared_ptr<LinkControl>>> {
    // Far longer than the test runs. The stop at the end allows ten seconds, so shutting down must
    // not wait for a link start that is still asleep.
    co_await sleep_for(std::chrono::hours(1));
    co_return std::shared_ptr<LinkControl>();
  };
  auto h = start(std::move(options));
  ASSERT_OK(h);
  std::optional<CoreHandle> handle = std::move(*h);
  for (int i = 0; i < 20; ++i) {
    // Doubled braces are literal ones to the formatter; number 7 gives
    // {"type":"journal_add","text":"7"}.
    ASSERT_TRUE(handle->commands.send(fmt::format(R"({{"type":"journal_add","text":"{}"}})", i)));
  }
  // This command is queued behind the twenty entries, so once its answer is here they have been
  // served and the journal can be read without a further wait.
  EXPECT_EQ(ask(*handle, R"({"type":"comm_contacts"})", "error")["text"], "связь ещё запускается");
  EXPECT_EQ(ask(*handle, R"({"type":"get_state"})", "state")["type"], "state");
  // Served in order: the journal holds 0..19 in sequence.
  auto items = journal_tail(3000);
  std::vector<std::string> texts;
  for (auto& it : items) {
    // The core's own start entry has the same kind and is left out by its text.
    if (it["kind"] == "app" && it["text"] != "Запуск Korvel Veko") texts.push_back(it["text"]);
  }
  ASSERT_EQ(texts.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(texts[i], std::to_string(i));
  stop(handle);
}

// A failed link start is said (event, journal, status, the answers that need the link)
// and tried again with growing pauses until it succeeds.
TEST_F(CoreStartTest, LinkStartFailureIsReportedAndTriedAgain) {
  LinkSeam seam;
  seam.fail = true;
  CoreOptions options;
  options.command_rows = command_rows_of(host_features());
  options.link_starter = seam.starter();
  // Pauses of milliseconds let several failures and the later success fall well inside the
  // ten-second waits.
  options.link_retry = LinkRetryPolicy{std::chrono::milliseconds(20), std::chrono::milliseconds(80)};
  auto h = start(std::move(options));
  ASSERT_OK(h);
  std::optional<CoreHandle> handle = std::move(*h);
  const std::string text = "Связь не запустилась: привязка не удалась: нет сети";
  // Three events prove at least two repeats, which gives the single journal entry checked further
  // down its meaning.
  ASSERT_TRUE(log_.wait_for([](const auto& t) { return testing::count_of_type(t, "error") >= 3; }));
  for (const auto& e : log_.of_type("error")) EXPECT_EQ(e["text"], text);
  // Polled, as the log line need not be there yet when the error event arrives. The pause that
  // ends the line grows from try to try, so only the part before it is compared.
  EXPECT_TRUE(testing::eventually([] {
    for (const auto& l : diag_lines()) {
      if (l.find("link: не запущен: привязка не удалась: нет сети; новая попытка через ") != std::string::npos) return true;
    }
    return false;
  }));
  EXPECT_EQ(handle->link_slot->get(), nullptr);

  auto status = ask(*handle, R"({"type":"core_status"})", "core_status");
  EXPECT_TRUE(status["link"].is_null());
  EXPECT_EQ(status["link_error"], text);
  // The answers that would promise a link in a few seconds name the failure instead.
  EXPECT_EQ(ask(*handle, R"({"type":"comm_contacts"})", "error")["text"], text);
  EXPECT_EQ(ask(*handle, R"({"type":"update_state"})", "update")["state"], "starting");
  // One journal entry per cause, however often it is tried.
  int entries = 0;
  for (const auto& it : journal_tail(3000)) {
    if (it["text"] == text) {
      ++entries;
      EXPECT_EQ(it["kind"], "error");
    }
  }
  EXPECT_EQ(entries, 1);

  // The flag is read anew at each try, so the next one publishes the node without a restart of the
  // core.
  seam.fail = false;
  ASSERT_TRUE(testing::eventually([&] { return handle->link_slot->get() != nullptr; }));
  // Three failures were seen above, and the success makes at least a fourth try.
  EXPECT_GE(seam.tries.load(), 4);
  // A link that has come up takes the failure out of the status: the key is absent, not empty.
  EXPECT_FALSE(ask(*handle, R"({"type":"core_status"})", "core_status").contains("link_error"));
  stop(handle);
}

// A store that does not open fails the start with the store's own text, after the start
// entry reached the journal; its files are left as they are and no link is started.
TEST_F(CoreStartTest, StoreThatDoesNotOpenFailsTheStartWithItsText) {
  struct Case {
    const char* what;
    std::string file;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"damaged database", "korvel.db", std::string(8192, '\x17')},
      {"wrong key", "db.key", std::string(32, '\x42')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty folder; otherwise the database damaged by the first case
    // would spoil the healthy start of the second.
    for (const auto& e : fs::directory_iterator(dir_.path())) fs::remove_all(e.path());
    {
      // A healthy run first creates the database and its key, so that the case has real files to
      // damage. It is stopped before they are overwritten, so no open store can write over the
      // damage.
      auto h = start();
      ASSERT_OK(h);
      std::optional<CoreHandle> handle = std::move(*h);
      ask(*handle, R"({"type":"get_state"})", "state");
      stop(handle);
    }
    testing::write_file(dir_.path() / c.file, c.bytes);
    // Read after the damage and before the failing start, so equal bytes at the end show that the
    // failed open neither repaired nor replaced either file.
    const std::string db_before = testing::read_file(dir_.path() / "korvel.db");
    const std::string key_before = testing::read_file(dir_.path() / "db.key");
    log_.clear();
    // A fresh environment for each case, so its journal holds entries of the failing start alone
    // and not those of the healthy run.
    auto env = std::make_shared<MemoryEnvironment>();
    LinkSeam seam;
    CoreOptions options;
    options.env = env;
    options.link_starter = seam.starter();
    auto h = start(std::move(options));
    ASSERT_FALSE(h);
    // Both cases give this message: a wrong key is reported in the same way as damaged contents.
    EXPECT_NE(h.error().long_text().find("file is not a database"), std::string::npos) << h.error().long_text();
    const auto entries = env->journal_entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries.front().text, "Запуск Korvel Veko");
    EXPECT_EQ(seam.tries.load(), 0);
    EXPECT_TRUE(log_.events().empty());
    EXPECT_EQ(testing::read_file(dir_.path() / "korvel.db"), db_before);
    EXPECT_EQ(testing::read_file(dir_.path() / "db.key"), key_before);
  }
}

TEST_F(CoreStartTest, PublishedLinkOpensTheGatesToTheNode) {
  LinkSeam seam;
  // Set before the core starts, so the first command already meets a locked node.
  seam.node->locked = true;
  std::optional<CoreHandle> handle = start_linked(seam);
  ASSERT_TRUE(handle);
  // The lock's own text, not the one about a link still starting, shows that the gate asked the
  // published node.
  EXPECT_EQ(ask(*handle, R"({"type":"comm_send"})", "error")["text"], "Korvel Veko заблокирован");
  // The refused command made the node save its lock state once.
  EXPECT_EQ(seam.node->lock_saves, 1);
  stop(handle);
}

TEST_F(CoreStartTest, StartClearsOnlyTheOpenAndSendCacheFolders) {
  for (const char* f : {"cache/open/a/b.txt", "cache/tarni-send/x.bin", "cache/upload/keep.part", "cache/other"}) {
    fs::create_directories((dir_ / f).parent_path());
    testing::write_file(dir_ / f, "x");
  }
  auto h = start();
  ASSERT_OK(h);
  std::optional<CoreHandle> handle = std::move(*h);
  // Looked at without polling, as the clearing is finished when the start returns.
  EXPECT_FALSE(fs::exists(dir_ / "cache/open"));
  EXPECT_FALSE(fs::exists(dir_ / "cache/tarni-send"));
  // An unfinished upload's file is kept, like every other folder of the cache.
  EXPECT_TRUE(fs::exists(dir_ / "cache/upload/keep.part"));
  EXPECT_TRUE(fs::exists(dir_ / "cache/other"));
  // The journal is listed oldest first, so the last item is the newest entry.
  auto items = journal_tail(10);
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(items.back()["text"], "Запуск Korvel Veko");
  EXPECT_EQ(items.back()["detail"], "Korvel Veko 1.0.9, Linux");
  stop(handle);
}

TEST_F(CoreStartTest, TheEnvironmentGetsTheStartEntryAndTheWatchdog) {
  auto env = std::make_shared<MemoryEnvironment>();
  CoreOptions options;
  options.env = env;
  auto h = start(std::move(options));
  ASSERT_OK(h);
  std::optional<CoreHandle> handle = std::move(*h);
  const auto entries = env->journal_entries();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.front(),
            (MemoryEnvironment::JournalEntry{"app", "Запуск Korvel Veko", "Korvel Veko 1.0.9, Linux"}));
  // Comparing the whole list proves one watchdog start, made for the data directory.
  EXPECT_EQ(env->watchdog_starts(), std::vector<fs::path>{dir_.path()});
  // Without a link starter the link start fails, and says so in the same environment.
  EXPECT_TRUE(testing::eventually([&] {
    for (const auto& l : env->log_lines()) {
      if (l == "link: не запущен: узел связи не входит в эту сборку") return true;
    }
    return false;
  }));
  stop(handle);
}

// What a writer killed mid-write left goes at the next start, in the data directory and
// in the local Cloud's folders; a writer that still runs keeps its file.
TEST_F(CoreStartTest, StartRemovesTheTemporaryFilesOfWritersThatAreGone) {
  // The child exits at once and is then reaped by the wait. Without the reaping it would stay in
  // the process table and its number would still look like that of a running writer.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ::waitpid(gone, nullptr, 0);
  // This child sleeps until it is killed below, so its number belongs to a live process throughout
  // the core's start.
  pid_t alive = ::fork();
  if (alive == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(alive, 0);
  // For "index.bin" and process 4711 this gives ".index.bin.tmp-4711-3"; the process number tells
  // whose file it is.
  const auto tmp_of = [](const char* name, pid_t pid) { return fmt::format(".{}.tmp-{}-3", name, pid); };
  const std::vector<std::string> left = {tmp_of("link_storage.json", gone), "tarni_local/" + tmp_of("index.bin", gone),
                                         "tarni_local/docs/" + tmp_of("notes.bin", gone)};
  // The last name has "x" in place of a process number. No writer can be looked up for it, so it
  // has to stay.
  const std::vector<std::string> kept = {tmp_of("link_storage.json", alive), "tarni_local/docs/" + tmp_of("notes.bin", alive),
                                         ".link_storage.json.tmp-x-3"};
  for (const auto& names : {left, kept}) {
    for (const std::string& name : names) {
      fs::create_directories((dir_ / name).parent_path());
      testing::write_file(dir_ / name, "{");
    }
  }
  auto env = std::make_shared<MemoryEnvironment>();
  CoreOptions options;
  options.env = env;
  auto h = start(std::move(options));
  ::kill(alive, SIGKILL);
  ::waitpid(alive, nullptr, 0);
  // The sleeping child is ended before this check, because a failed assertion returns from the
  // test and would leave the child behind.
  ASSERT_OK(h);
  std::optional<CoreHandle> handle = std::move(*h);
  const auto lines = env->log_lines();
  for (const std::string& name : left) {
    EXPECT_FALSE(fs::exists(dir_ / name)) << name;
    // The log gives the path relative to the data directory, and exactly one line for each removed
    // file.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "ядро: удалён временный файл прерванной записи: " + name), 1) << name;
  }
  for (const std::string& name : kept) EXPECT_TRUE(fs::exists(dir_ / name)) << name;
  stop(handle);
}

TEST_F(CoreStartTest, FirstStartInAMissingDataDirectoryKeepsTheStartEntry) {
  // Neither "new" nor "data" exists yet, so the start has to create both levels before the journal
  // file can be written.
  CoreArgs args{dir_ / "new" / "data", ClientConfig{}, "Linux"};
  auto h = core_start(std::move(args), log_.sink());
  ASSERT_OK(h);
  std::optional<CoreHandle> handle = std::move(*h);
  // Read from the disk while the core still runs: the entry must already be written when the start
  // returns, not first at shutdown.
  auto text = testing::read_file(dir_ / "new" / "data" / "journal.jsonl");
  EXPECT_NE(text.find("Запуск Korvel Veko"), std::string::npos) << text;
  // Equality, not a mere subset: the owner has full rights, while group and others have none.
  EXPECT_EQ(fs::status(dir_ / "new" / "data").permissions() & fs::perms::all, fs::perms::owner_all);
  stop(handle);
}

// A command given twice among the rows of the build stops core start before anything runs.
TEST_F(CoreStartTest, ACommandGivenTwiceFailsTheStart) {
  static const std::vector<CommandRow> twice = {{"unlock", Gate::kLockOpen, BeforeLink::kNone, {}}};
  // The host's rows already contain "unlock", so the added row is its second appearance.
  CoreOptions options = host_core_options();
  options.command_rows.push_back(twice);
  int before = count_threads("korvel-core");
  auto h = core_start(CoreArgs{dir_.path(), ClientConfig{}, "Linux"}, log_.sink(), nullptr, nullptr, std::move(options));
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error().long_text(), "таблица команд: команда «unlock» задана дважды");
  // Compared at once, as a refused start must not have created the core thread at all.
  EXPECT_EQ(count_threads("korvel-core"), before);
}

// Environment switches for one test, restored afterwards.
class ScopedEnv {
 public:
  // A null value removes the variable for the test. Only the pointer to the name is kept, so the
  // name has to outlive the object, as a literal does.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied into a string before the change, since the pointer from getenv may
    // stop being valid once the variable is set again.
    if (const char* old = getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    // A variable that was absent is removed again, while one that was set but empty comes back
    // empty; the optional keeps the two apart.
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(DefaultFoldersTest, FollowTheHomeAndConfigRules) {
  TempDir home, data;
  fs::path h = home.path();
  ClientConfig none;
  {
    // With both variables set, HOME decides; the profile path does not exist, so using it would
    // show in the results.
    ScopedEnv e1("HOME", h.c_str());
    ScopedEnv e2("USERPROFILE", "/nonexistent-profile");
    auto f = default_folders(data.path(), none);
    // No Downloads folder: received files go to the data directory; the Cloud still lives
    // in the home folder.
    EXPECT_EQ(f.recv_dir, data.path() / "received");
    EXPECT_EQ(f.cloud_dir, h / "Korvel" / "Облако");
    // The same call now gives another answer, so the presence of the folder is looked up at each
    // call and not remembered.
    fs::create_directory(h / "Downloads");
    f = default_folders(data.path(), none);
    EXPECT_EQ(f.recv_dir, h / "Downloads" / "Korvel");
    // Configured folders win; empty ones count as not configured.
    ClientConfig set;
    set.recv_dir = "/srv/in";
    set.cloud_dir = "";
    f = default_folders(data.path(), set);
    EXPECT_EQ(f.recv_dir, fs::path("/srv/in"));
    EXPECT_EQ(f.cloud_dir, h / "Korvel" / "Облако");
  }
  {
    // Without HOME the profile folder takes its place.
    ScopedEnv e1("HOME", nullptr);
    ScopedEnv e2("USERPROFILE", h.c_str());
    EXPECT_EQ(default_folders(data.path(), none).cloud_dir, h / "Korvel" / "Облако");
  }
  {
    // With no home at all, both folders fall back to the data directory.
    ScopedEnv e1("HOME", nullptr);
    ScopedEnv e2("USERPROFILE", nullptr);
    auto f = default_folders(data.path(), none);
    EXPECT_EQ(f.recv_dir, data.path() / "received");
    EXPECT_EQ(f.cloud_dir, data.path() / "cloud");
  }
  {
    // A home that is set but does not exist counts as none. The temporary path lives to the end of
    // this statement, which is enough because setenv copies the value.
    ScopedEnv e1("HOME", (h / "missing").c_str());
    ScopedEnv e2("USERPROFILE", nullptr);
    EXPECT_EQ(default_folders(data.path(), none).cloud_dir, data.path() / "cloud");
  }
}

TEST(ServiceQueuesTest, InterleavesQueuesKeepingOrderWithinEach) {
  auto q = ServiceQueues::create();
  auto commands = q->command_sender();
  auto names = q->name_sender();
  // Both queues are filled before the first item is taken, so the loop has a real choice for most
  // of the run.
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(commands.send(fmt::format("c{}", i)));
    ASSERT_TRUE(names.send(fmt::format("n{}", i)));
  }
  int next_c = 0, next_n = 0, switches = 0;
  std::optional<ServiceQueues::Which> last;
  for (int i = 0; i < 400; ++i) {
    auto item = q->next();
    ASSERT_TRUE(item);
    // Emptying one queue and then the other would give a single switch, strict alternation 399.
    // The bound of 20 demands mixing without fixing a pattern.
    if (last && *last != item->from) ++switches;
    last = item->from;
    if (item->from == ServiceQueues::Which::kCommand) {
      EXPECT_EQ(item->text, fmt::format("c{}", next_c++));
    } else {
      EXPECT_EQ(item->text, fmt::format("n{}", next_n++));
    }
  }
  EXPECT_GT(switches, 20);  // neither queue was drained first
}

TEST(ServiceQueuesTest, ClosedNameQueueDoesNotEndTheLoopButClosedCommandQueueDoes) {
  auto q = ServiceQueues::create();
  auto commands = q->command_sender();
  {
    // The only name sender dies at the end of this block, which closes the name queue while "n" is
    // still in it; the item must be delivered all the same.
    auto names = q->name_sender();
    ASSERT_TRUE(names.send("n"));
  }
  ASSERT_TRUE(commands.send("c"));
  std::vector<std::string> got;
  got.push_back(q->next()->text);
  got.push_back(q->next()->text);
  // The order between the two queues is not fixed, so the items are sorted before they are
  // compared.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"c", "n"}));
  // Names left queued do not keep the loop alive once the commands are closed.
  auto names2 = q->name_sender();
  ASSERT_TRUE(names2.send("late"));
  commands = CommandSender();
  EXPECT_FALSE(q->next().has_value());
  q->close_receivers();
  // Once the receivers are closed a send reports failure, so a late sender learns that its text
  // will not be served.
  EXPECT_FALSE(names2.send("after"));
}

// A session's own sender counts only its commands until the loop is done with each, and
// tells it at each end, so a window held back by its own share wakes as soon as it has room.
TEST(ServiceQueuesTest, OwnSenderCountsItsCommandsAndTellsEachEnd) {
  auto q = ServiceQueues::create();
  auto commands = q->command_sender();
  // Feeds the same queue as `commands` but keeps a count of its own.
  CommandSender own = commands.another();
  int told = 0;
  SenderPending at_tell;
  // The callback asks the sender for its count, so the count has to be lowered before the call:
  // after the last command it must read 0, not 1.
  own.on_done([&] {
    ++told;
    at_tell = own.own_pending();
  });
  ASSERT_TRUE(commands.send("other"));
  ASSERT_TRUE(own.send("a"));
  ASSERT_TRUE(own.send("bcd"));
  EXPECT_EQ(own.own_pending().texts, 2u);
  // One byte for "a" and three for "bcd"; the five bytes of "other" belong to the first sender.
  EXPECT_EQ(own.own_pending().bytes, 4u);
  // Order within the queue is kept. While "other" is in hand the own count is 2, with "a" in hand
  // it is still 2, and with "bcd" in hand it is 1, because a count falls only when its command is
  // done.
  for (int i = 0; i < 3; ++i) {
    auto item = q->next();
    ASSERT_TRUE(item);
    // Taken but not done: still under way.
    EXPECT_EQ(own.own_pending().texts, i == 0 ? 2u : static_cast<size_t>(3 - i));
    q->command_done(*item);
  }
  EXPECT_EQ(told, 2);  // the other sender's command tells nobody
  EXPECT_EQ(at_tell.texts, 0u);
  EXPECT_EQ(at_tell.bytes, 0u);
  EXPECT_EQ(commands.own_pending().texts, 0u);
}

TEST(ServiceTest, EmitReplacesInvalidUtf8) {
  EventLog log;
  // The JSON library throws by default when it writes a string that is not valid UTF-8, so the
  // emitter has to ask for replacement; the stray byte becomes U+FFFD and the event still goes
  // out.
  service_emit(log.sink(), Json{{"type", "error"}, {"text", std::string("a\xff")}});
  ASSERT_EQ(log.texts().size(), 1u);
  EXPECT_EQ(log.texts()[0], "{\"text\":\"a\xEF\xBF\xBD\",\"type\":\"error\"}");
}

}  // namespace
}  // namespace korvel
