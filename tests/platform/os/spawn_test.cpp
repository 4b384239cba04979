#include "platform/os/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <thread>

#include "tests/support/test_util.h"

namespace korvel {
namespace {

// Field `n` (1-based) of /proc/<pid>/stat; the name field may hold spaces, so count after ')'.
std::string stat_field(pid_t pid, int n) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), {});
  // The last ')' is the right one, since the name may hold ')' itself: in "42 (a) b) S 1 42 42",
  // close + 2 lands on the "S".
  auto close = all.rfind(')');
  // A process that is gone leaves nothing to read, so the caller gets an empty string, which
  // matches no state or pid.
  if (close == std::string::npos) return {};
  std::istringstream rest(all.substr(close + 2));
  std::string f;
  // The text now starts at field 3, so n = 3 reads once (the state) and n = 6 reads four times,
  // ending on the session id.
  for (int i = 3; i <= n; ++i) rest >> f;
  return f;
}

TEST(Spawn, DetachedChildHasItsOwnSessionAndOnlyStandardDescriptors) {
  int leaked = open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  // Were this 0, 1 or 2, the child would have that number open anyway and a leak could not be seen
  // in its list.
  ASSERT_GE(leaked, 3);
  auto pid = spawn_detached({"sleep", "5"});
  close(leaked);
  ASSERT_OK(pid);
  // Let the program finish starting (it opens and closes locale files) and fall asleep.
  for (int i = 0; i < 200 && stat_field(*pid, 3) != "S"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(stat_field(*pid, 6), std::to_string(*pid));  // session id = its own pid
  std::vector<std::string> fds;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(*pid) + "/fd")) {
    fds.push_back(e.path().filename().string());
    std::error_code ec;
    EXPECT_EQ(std::filesystem::read_symlink(e.path(), ec), "/dev/null");
  }
  // A directory is listed in no fixed order.
  std::sort(fds.begin(), fds.end());
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
  kill(*pid, SIGKILL);
}

// The reaper tells how the detached program ended: its exit code, or -1 for a signal;
// nothing for a program that did not start.
TEST(Spawn, DetachedThenTellsHowTheProgramEnded) {
  for (const auto& [script, code] : {std::pair{"exit 0", 0}, std::pair{"exit 3", 3}, std::pair{"kill -9 $$", -1}}) {
    // The callback shares ownership, so if an ASSERT leaves the test early, a late call still
    // finds a live promise.
    auto told = std::make_shared<std::promise<int>>();
    std::future<int> ended = told->get_future();
    ASSERT_OK(spawn_detached_then({"sh", "-c", script}, [told](int c) { told->set_value(c); })) << script;
    ASSERT_EQ(ended.wait_for(testing::scaled(std::chrono::seconds(10))), std::future_status::ready) << script;
    EXPECT_EQ(ended.get(), code) << script;
  }
  EXPECT_FALSE(spawn_detached_then({"korvel-no-such-program-xyz"}, [](int) { ADD_FAILURE() << "told of a program that never ran"; }));
}

TEST(Spawn, MissingProgramIsAnError) {
  auto r = spawn_detached({"korvel-no-such-program-xyz"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().sys_errno(), ENOENT);
  EXPECT_FALSE(run_capture({"korvel-no-such-program-xyz"}, std::chrono::seconds(1)));
  EXPECT_FALSE(spawn_detached({}));
}

TEST(Spawn, CaptureKeepsOutputExitCodeAndArgumentsVerbatim) {
  // A shell in between would expand $HOME, run `x` and split at the space; the '|' from the format
  // shows where one argument ends and the next begins.
  auto r = run_capture({"printf", "%s|%s", "a b;$HOME", "`x` & y"}, std::chrono::seconds(5));
  ASSERT_OK(r);
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->out, "a b;$HOME|`x` & y");
  auto f = run_capture({"false"}, std::chrono::seconds(5));
  // A non-zero exit is still a successful capture; the error side is for programs that could not
  // be run.
  ASSERT_OK(f);
  EXPECT_EQ(f->exit_code, 1);
}

TEST(Spawn, CaptureKillsAtTheDeadline) {
  auto start = std::chrono::steady_clock::now();
  auto r = run_capture({"sleep", "30"}, std::chrono::milliseconds(200));
  ASSERT_OK(r);
  EXPECT_TRUE(r->timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, korvel::testing::scaled(std::chrono::seconds(5)));
}

TEST(Spawn, CaptureBoundsTheOutput) {
  auto r = run_capture({"head", "-c", "100000", "/dev/zero"}, std::chrono::seconds(5), 1000);
  ASSERT_OK(r);
  EXPECT_EQ(r->out.size(), 1000u);
  // Exit code 0 means head could write all 100000 bytes: what goes beyond the 1000 kept must still
  // be read, or head would block or die on a closed pipe.
  EXPECT_EQ(r->exit_code, 0);
}

TEST(Spawn, FindProgramSearchesPath) {
  auto sh = find_program("sh");
  ASSERT_TRUE(sh);
  EXPECT_TRUE(sh->is_absolute());
  EXPECT_FALSE(find_program("korvel-no-such-program-xyz"));
  EXPECT_EQ(find_program("/bin/sh"), std::filesystem::path("/bin/sh"));
  EXPECT_TRUE(self_exe_path().has_value());
}

}  // namespace
}  // namespace korvel

namespace korvel {
namespace {

TEST(ProcessesStandIn, RecordsArgvAndAnswersAsTold) {
  MemoryProcesses p;
  Processes& processes = p;
  EXPECT_TRUE(processes.spawn_detached({"xdg-open", "/tmp/a b"}));
  p.set_capture(CaptureResult{.exit_code = 3, .out = "0123456789"});
  auto r = processes.run_capture({"zenity", "--file-selection"}, std::chrono::seconds(1), 4);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->out, "0123");
  p.set_failure(Error(ErrorKind::kNotFound, "не запустить x"));
  EXPECT_FALSE(processes.spawn_detached({"x"}));
  // The failed start of "x" is recorded too, in call order.
  EXPECT_EQ(p.started(), (std::vector<std::vector<std::string>>{
                             {"xdg-open", "/tmp/a b"}, {"zenity", "--file-selection"}, {"x"}}));
  // The system form starts a real child.
  SystemProcesses system;
  auto echo = system.run_capture({"echo", "hi"}, std::chrono::seconds(10));
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->out, "hi\n");
}

}  // namespace
}  // namespace korvel

namespace korvel {
namespace {

// Takes over `fd` and closes it. On a pipe the loop ends only when every write end is closed, so a
// return also means the child is done with that stream.
std::string read_all_fd(int fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// Polls for about 10 s (1000 times 10 ms). The -100 lies outside the exit statuses 0 to 255, so a
// child that never ends fails the comparison instead of hanging the test.
int wait_exit(PipedChild& child) {
  for (int i = 0; i < 1000; ++i) {
    if (auto code = child.try_wait()) return *code;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -100;
}

TEST(PipedChild, StdinOutputAndErrorArePipes) {
  auto child = PipedChild::start({"/bin/sh", "-c", "read l; echo got:$l; echo oops >&2; exit 3"}, true);
  ASSERT_TRUE(child.has_value()) << child.error().long_text();
  // Certain to hold: the shell is blocked in `read l` until the next step writes a line.
  EXPECT_TRUE(child->running());
  ASSERT_TRUE(child->write_and_close_stdin("q\n"));
  EXPECT_EQ(read_all_fd(child->take_stdout()), "got:q\n");
  EXPECT_EQ(read_all_fd(child->take_stderr()), "oops\n");
  EXPECT_EQ(child->take_stdout(), -1);
  EXPECT_EQ(wait_exit(*child), 3);
  EXPECT_FALSE(child->running());
}

TEST(PipedChild, WithoutStdinPipeReadsTheNullDevice) {
  auto child = PipedChild::start({"/bin/sh", "-c", "cat; echo end"}, false);
  ASSERT_TRUE(child.has_value());
  EXPECT_FALSE(child->write_and_close_stdin("x"));
  // cat ends at once because the null device reads as end of file.
  EXPECT_EQ(read_all_fd(child->take_stdout()), "end\n");
  EXPECT_EQ(wait_exit(*child), 0);
}

TEST(PipedChild, DroppingKillsTheChildAndReapsIt) {
  pid_t pid = -1;
  {
    auto child = PipedChild::start({"/bin/sleep", "30"}, true);
    ASSERT_TRUE(child.has_value());
    pid = child->pid();
    PipedChild moved = std::move(*child);
    EXPECT_EQ(moved.pid(), pid);
    // Signal 0 only asks whether the pid exists, so this shows that the move did not end the
    // child.
    EXPECT_EQ(::kill(pid, 0), 0);
  }
  // Reaped: the pid no longer names a process (not even a zombie).
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(PipedChild, MissingProgramFails) {
  auto child = PipedChild::start({"/no/such/ffmpeg"}, true);
  ASSERT_FALSE(child.has_value());
  EXPECT_NE(child.error().long_text().find("/no/such/ffmpeg"), std::string::npos) << child.error().long_text();
}

}  // namespace
}  // namespace korvel
