#include "base/fs.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/test_util.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Sets the umask for one scope.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t m) : old_(::umask(m)) {}
  ~UmaskScope() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(ReadFileTest, ReadsWholeFileAndHonoursCap) {
  TempDir dir;
  const std::string content(40000, 'x');  // more than one read buffer
  testing::write_file(dir / "a", content);

  auto all = read_file(dir / "a");
  ASSERT_OK(all);
  EXPECT_EQ(*all, content);

  auto exact = read_file(dir / "a", content.size());
  ASSERT_OK(exact);
  EXPECT_EQ(exact->size(), content.size());

  auto over = read_file(dir / "a", content.size() - 1);
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().is(ErrorKind::kLimit));
  EXPECT_EQ(over.error().message(), "не прочитать " + (dir / "a").string());

  testing::write_file(dir / "empty", "");
  auto empty = read_file(dir / "empty");
  ASSERT_OK(empty);
  EXPECT_EQ(*empty, "");
}

TEST(ReadFileTest, ErrorsCarryPathAndSystemText) {
  TempDir dir;
  auto missing = read_file(dir / "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrorKind::kNotFound));
  EXPECT_EQ(missing.error().sys_errno(), ENOENT);
  EXPECT_EQ(missing.error().long_text(), "не прочитать " + (dir / "nope").string() + ": " + errno_text(ENOENT));

  fs::create_directory(dir / "folder");
  auto folder = read_file(dir / "folder");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().sys_errno(), EISDIR);
  EXPECT_EQ(folder.error().long_text(), "не прочитать " + (dir / "folder").string() + ": " + errno_text(EISDIR));
}

TEST(ReadFileTest, RefusesFifoWithoutBlocking) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  auto r = read_file(dir / "pipe");  // would hang forever if it waited for a writer
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "не прочитать " + (dir / "pipe").string());
}

// The replacing writes keep one contract apart from the flushes: every case runs on each.
struct Writer {
  const char* name;
  Status (*write)(const fs::path&, std::string_view, mode_t);
};
void PrintTo(const Writer& w, std::ostream* os) { *os << w.name; }

class FileReplaceTest : public ::testing::TestWithParam<Writer> {
 protected:
  static Status write(const fs::path& p, std::string_view bytes, mode_t mode = 0600) {
    return GetParam().write(p, bytes, mode);
  }
};

INSTANTIATE_TEST_SUITE_P(Writers, FileReplaceTest,
                         ::testing::Values(Writer{"atomic", write_file_atomic},
                                           Writer{"folder_later", write_file_atomic_folder_later},
                                           Writer{"unsynced", write_file_unsynced}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(FileReplaceTest, WritesExactModeWhateverTheUmask) {
  TempDir dir;
  struct Case {
    mode_t mode;
    mode_t umask;
  };
  for (Case c : {Case{0644, 022}, Case{0600, 0}, Case{0640, 077}, Case{0644, 0}}) {
    SCOPED_TRACE(::testing::Message() << std::oct << c.mode << " umask " << c.umask);
    UmaskScope um(c.umask);
    const fs::path p = dir / "f";
    ASSERT_OK(write(p, "hello", c.mode));
    EXPECT_EQ(testing::read_file(p), "hello");
    EXPECT_EQ(testing::file_mode(p), c.mode);
  }
  // An existing file of wider rights is replaced by one of exactly the mode asked for.
  UmaskScope um(0);
  testing::write_file(dir / "f", "public");
  ::chmod((dir / "f").c_str(), 0666);
  ASSERT_OK(write(dir / "f", "private"));
  EXPECT_EQ(testing::file_mode(dir / "f"), 0600u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"f"});  // no temporary files left
}

TEST_P(FileReplaceTest, ReplacesContentAndSymlinkWithoutFollowingIt) {
  TempDir dir;
  testing::write_file(dir / "f", "old old old");
  ASSERT_OK(write(dir / "f", "new"));
  EXPECT_EQ(testing::read_file(dir / "f"), "new");

  // A link planted at the target must not redirect the write to the file it points at.
  testing::write_file(dir / "victim", "untouched");
  fs::create_symlink(dir / "victim", dir / "link");
  ASSERT_OK(write(dir / "link", "mine"));
  EXPECT_FALSE(fs::is_symlink(dir / "link"));
  EXPECT_EQ(testing::read_file(dir / "link"), "mine");
  EXPECT_EQ(testing::read_file(dir / "victim"), "untouched");
}

// A reader that opens the file while it is being replaced over and over finds one of the
// two whole contents each time: never an empty, short or mixed file (which a write in place
// would show).
TEST_P(FileReplaceTest, ReaderSeesOnlyWholeOldOrNewContent) {
  TempDir dir;
  const fs::path p = dir / "view.json";
  const std::string small = "{\"n\":1}";
  const std::string large = "{\"n\":2,\"pad\":\"" + std::string(100000, 'x') + "\"}";
  ASSERT_OK(write(p, small));
  std::atomic<bool> done{false};
  std::atomic<bool> bad{false};
  std::atomic<int> reads{0};
  std::string odd;  // the reader's, read after the join
  std::thread reader([&] {
    while (!done.load() || reads.load() == 0) {
      auto text = read_file(p);
      if (!text || (*text != small && *text != large)) {
        odd = text ? "size " + std::to_string(text->size()) : text.error().long_text();
        bad = true;
        return;
      }
      reads.fetch_add(1);
    }
  });
  for (int i = 0; i < 200 && !bad.load(); ++i) EXPECT_OK(write(p, i % 2 ? small : large));
  done = true;
  reader.join();
  EXPECT_EQ(odd, "");
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"view.json"});
}

// A real mid-write fault that also hits root: the file size limit makes write() fail
// with EFBIG after part of the data is on disk.
TEST_P(FileReplaceTest, FailedWriteKeepsOldContentAndLeavesNoTemporaryFile) {
  TempDir dir;
  const fs::path p = dir / "state.json";
  testing::write_file(p, "{\"old\":true}");

  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = write(p, std::string(100000, 'n'));
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old_limit), 0);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().sys_errno(), EFBIG);
  EXPECT_EQ(r.error().long_text(), "не записать " + p.string() + ": " + errno_text(EFBIG));
  EXPECT_EQ(testing::read_file(p), "{\"old\":true}");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state.json"});
}

// A writer killed mid-write (the size limit's signal left at its default) leaves its
// temporary file; the clean-up of leftovers knows its name and removes it, and the old
// content is still there.
TEST_P(FileReplaceTest, KilledWritersTemporaryFileIsRemovedAsALeftover) {
  TempDir dir;
  const fs::path p = dir / "state.json";
  testing::write_file(p, "{\"old\":true}");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::signal(SIGXFSZ, SIG_DFL);
    struct rlimit small {};
    ::getrlimit(RLIMIT_FSIZE, &small);
    small.rlim_cur = 4096;
    ::setrlimit(RLIMIT_FSIZE, &small);
    (void)write(p, std::string(100000, 'n'));
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
  const std::vector<std::string> names = names_in(dir.path());
  ASSERT_EQ(names.size(), 2u);
  const std::string left = names[0];
  EXPECT_EQ(left.rfind(".state.json.tmp-" + std::to_string(child) + "-", 0), 0u) << left;
  EXPECT_EQ(names[1], "state.json");

  EXPECT_EQ(remove_atomic_leftovers(dir.path()), std::vector<std::string>{left});
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state.json"});
  EXPECT_EQ(testing::read_file(p), "{\"old\":true}");
}

// Process ids come round again: a leftover whose id a process started after the file's
// last write has taken is still a leftover; a file written while its writer runs is kept.
TEST(RemoveAtomicLeftoversTest, AnIdTakenSinceByAnotherProcessDoesNotKeepTheLeftover) {
  TempDir dir;
  // The unrelated process that now has the id; the files are written after it started.
  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    ::pause();
    ::_exit(0);
  }
  const auto name = [](const char* file, pid_t pid) { return fmt::format(".{}.tmp-{}-0", file, pid); };
  const std::string reused = name("link_lock.json", other), live = name("pair.txt", other),
                    own = name("state.json", ::getpid());
  for (const std::string& n : {reused, live, own}) testing::write_file(dir / n, "{");
  // The killed writer's last write was a minute before the id was taken again.
  timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 60, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / reused).c_str(), times, 0), 0);

  const std::vector<std::string> removed = remove_atomic_leftovers(dir.path());
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
  EXPECT_EQ(removed, std::vector<std::string>{reused});
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{live, own}));
  EXPECT_EQ(process_start_ticks(other), std::nullopt) << "gone once reaped";
}

// A process's start is read in clock ticks since boot; a machine that has been up for
// years counts more ticks than a 64-bit product with 10^9 holds (about 2.9 years at 100
// per second), and the start must still come out exact.
TEST(ProcessStartTest, TicksOfAnyUptimeBecomeTheirExactDuration) {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  constexpr uint64_t kYear = 365ULL * 24 * 3600;
  struct Case {
    uint64_t ticks, per_second;
    nanoseconds want;
  };
  const Case cases[] = {
      {0, 100, nanoseconds(0)},
      {1, 100, nanoseconds(10'000'000)},
      {12'345, 100, seconds(123) + nanoseconds(450'000'000)},
      {7, 3, seconds(2) + nanoseconds(333'333'333)},
      // Past the old overflow: 3 and 40 years of uptime.
      {3 * kYear * 100 + 99, 100, seconds(3 * kYear) + nanoseconds(990'000'000)},
      {40 * kYear * 1000 + 1, 1000, seconds(40 * kYear) + nanoseconds(1'000'000)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ticks_to_duration(c.ticks, c.per_second), c.want) << c.ticks << " ticks of 1/" << c.per_second << " s";
  }
}

TEST_P(FileReplaceTest, FailedRenameLeavesTargetAndNoTemporaryFile) {
  TempDir dir;
  fs::create_directory(dir / "taken");
  testing::write_file(dir / "taken" / "inner", "x");
  auto r = write(dir / "taken", "data");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "не записать " + (dir / "taken").string());
  EXPECT_TRUE(fs::is_directory(dir / "taken"));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"taken"});

  auto no_folder = write(dir / "missing" / "f", "data");
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().sys_errno(), ENOENT);
}

TEST(WriteSecretFileTest, IsOwnerOnlyEvenWithOpenUmask) {
  TempDir dir;
  UmaskScope um(0);
  testing::write_file(dir / "k", "public");
  ::chmod((dir / "k").c_str(), 0666);
  ASSERT_OK(write_secret_file(dir / "k", std::string(32, '\x01')));
  EXPECT_EQ(testing::file_mode(dir / "k"), 0600u);
  EXPECT_EQ(testing::read_file(dir / "k"), std::string(32, '\x01'));
}

TEST(EnsurePrivateDirTest, CreatesWithParentsAndLastComponentOwnerOnly) {
  TempDir dir;
  UmaskScope um(0);
  const fs::path p = dir / "a" / "b" / "KorvelBrowser";
  ASSERT_OK(ensure_private_dir(p));
  EXPECT_TRUE(fs::is_directory(p));
  EXPECT_EQ(testing::file_mode(p), 0700u);
  EXPECT_TRUE(fs::is_directory(dir / "a" / "b"));

  ASSERT_OK(ensure_private_dir(dir / "x" / "y/"));  // a trailing separator
  EXPECT_EQ(testing::file_mode(dir / "x" / "y"), 0700u);
}

TEST(EnsurePrivateDirTest, LeavesExistingFolderAsItIsAndRefusesFile) {
  TempDir dir;
  fs::create_directory(dir / "mine");
  ::chmod((dir / "mine").c_str(), 0750);
  ASSERT_OK(ensure_private_dir(dir / "mine"));
  EXPECT_EQ(testing::file_mode(dir / "mine"), 0750u);

  testing::write_file(dir / "file", "x");
  auto r = ensure_private_dir(dir / "file");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().sys_errno(), ENOTDIR);
  EXPECT_EQ(r.error().message(), "не создать папку " + (dir / "file").string());
  EXPECT_FALSE(ensure_private_dir(dir / "file" / "sub"));
}

TEST(PathStrictlyInsideTest, OnlyPathsBelowTheFolder) {
  struct Case {
    const char* path;
    const char* folder;
    bool inside;
  } cases[] = {
      {"/d/cache/upload/u1/a.bin", "/d/cache/upload", true},
      {"/d/cache/upload/a.bin", "/d/cache/upload/", true},
      {"/d/cache/upload", "/d/cache/upload", false},
      {"/d/cache/upload/", "/d/cache/upload", false},
      {"/d/cache/upload/", "/d/cache/upload/", false},
      {"/d/cache/downloads/a.bin", "/d/cache/upload", false},
      {"/d/cache/uploads/a.bin", "/d/cache/upload", false},
      {"/d/cache", "/d/cache/upload", false},
      {"/e/cache/upload/a.bin", "/d/cache/upload", false},
      {"d/cache/upload/a.bin", "/d/cache/upload", false},
  };
  for (const Case& c : cases) EXPECT_EQ(path_strictly_inside(c.path, c.folder), c.inside) << c.path << " in " << c.folder;
}

TEST(MoveAsideTest, RenamesWithTagAndTimeAndNeverOverwrites) {
  TempDir dir;
  testing::write_file(dir / "db.key", "first");
  auto a = move_aside(dir / "db.key", "bad", 1700000000123);
  ASSERT_OK(a);
  EXPECT_EQ(*a, dir / "db.key.bad-1700000000123");
  EXPECT_FALSE(fs::exists(dir / "db.key"));

  // The same millisecond again: the earlier copy survives.
  testing::write_file(dir / "db.key", "second");
  auto b = move_aside(dir / "db.key", "bad", 1700000000123);
  ASSERT_OK(b);
  EXPECT_EQ(*b, dir / "db.key.bad-1700000000123-1");
  EXPECT_EQ(testing::read_file(*a), "first");
  EXPECT_EQ(testing::read_file(*b), "second");

  fs::create_directory(dir / "folder");
  auto c = move_aside(dir / "folder", "broken", 5);
  ASSERT_OK(c);
  EXPECT_TRUE(fs::is_directory(dir / "folder.broken-5"));
}

TEST(MoveAsideTest, UsesTheClockByDefaultAndRejectsBadInput) {
  TempDir dir;
  testing::write_file(dir / "s.json", "{");
  const int64_t before = unix_ms_now();
  auto moved = move_aside(dir / "s.json", "broken");
  const int64_t after = unix_ms_now();
  ASSERT_OK(moved);
  const std::string name = moved->filename().string();
  ASSERT_EQ(name.rfind("s.json.broken-", 0), 0u) << name;
  const int64_t ms = std::stoll(name.substr(std::string("s.json.broken-").size()));
  EXPECT_GE(ms, before);
  EXPECT_LE(ms, after);

  EXPECT_FALSE(move_aside(dir / "missing", "bad"));
  testing::write_file(dir / "t", "x");
  EXPECT_FALSE(move_aside(dir / "t", "../escape"));
  EXPECT_FALSE(move_aside(dir / "t", ""));
  EXPECT_TRUE(fs::exists(dir / "t"));
}

}  // namespace
}  // namespace korvel
