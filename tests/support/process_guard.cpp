#include "tests/support/process_guard.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <utility>
#include <vector>

#include "base/fs.h"

namespace korvel::testing {
namespace {

// The watchers' own process name: a watcher never ends another, so that each one sweeps
// what its own program left (a test program that runs another has two).
constexpr const char* kWatcherName = "korvel-guard";

std::string& mark() {
  static std::string m;
  return m;
}

// The write end of the watcher's pipe, where every child this program forks tells its id.
int& forks_fd() {
  static int fd = -1;
  return fd;
}

// The pipe on which a fresh child tells its parent that it has named itself to the
// watcher: fork() returns in the parent only then. Else a program that forks and ends at
// once (an abort on a busy machine) could end before its child ran at all, and the
// watcher swept without knowing of it. Per forking thread (the child's one thread is its
// copy).
thread_local int told_fds[2] = {-1, -1};

void on_fork_prepare() {
  if (::pipe2(told_fds, O_CLOEXEC) != 0) told_fds[0] = told_fds[1] = -1;
}

// Also after a failed fork: with no child the read sees the end at once.
void on_fork_parent() {
  if (told_fds[1] >= 0) ::close(told_fds[1]);
  if (told_fds[0] >= 0) {
    char c = 0;
    while (::read(told_fds[0], &c, 1) < 0 && errno == EINTR) {
    }
    ::close(told_fds[0]);
  }
  told_fds[0] = told_fds[1] = -1;
}

// Runs in every child that fork() makes, in this program and in its forked children: such
// a child keeps the environment of this program's start, without the mark, so it is
// named to the watcher instead. Only async-signal-safe calls here.
void on_fork_child() {
  const pid_t self = ::getpid();
  const ssize_t n = ::write(forks_fd(), &self, sizeof self);
  (void)n;  // a full pipe or a gone watcher: nothing better to do in a fresh child
  if (told_fds[0] >= 0) ::close(told_fds[0]);
  if (told_fds[1] >= 0) {
    const char c = 1;
    const ssize_t m = ::write(told_fds[1], &c, 1);
    (void)m;  // the parent's read ends on the close all the same
    ::close(told_fds[1]);
  }
  told_fds[0] = told_fds[1] = -1;
}

std::string read_proc(const std::string& pid, const char* what) {
  std::ifstream in("/proc/" + pid + "/" + what, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Whether the environment `env` (as its program was started with it) carries `own`
// among the marks of KORVEL_TEST_RUN: each program started under a test program adds
// its own mark after those it inherited.
bool has_mark(const std::string& env, const std::string& own) {
  const std::string prefix = std::string(kTestRunVariable) + "=";
  for (size_t at = 0; at < env.size();) {
    size_t end = env.find('\0', at);
    if (end == std::string::npos) end = env.size();
    if (env.compare(at, prefix.size(), prefix) == 0) {
      const std::string value = env.substr(at + prefix.size(), end - at - prefix.size());
      for (size_t w = 0; w <= value.size();) {
        size_t stop = value.find(' ', w);
        if (stop == std::string::npos) stop = value.size();
        if (value.compare(w, stop - w, own) == 0 && stop - w == own.size()) return true;
        w = stop + 1;
      }
    }
    at = end + 1;
  }
  return false;
}

// A process that has ended but was not reaped yet ('Z' in its stat) takes no signal.
bool is_zombie(const std::string& pid) {
  const std::string stat = read_proc(pid, "stat");
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// The children this program forked, each with its start, so that an id taken again by
// another process is left alone.
using Forked = std::vector<std::pair<pid_t, uint64_t>>;

void take_forked(int fd, Forked& forked) {
  pid_t ids[256];
  for (;;) {
    const ssize_t n = ::read(fd, ids, sizeof ids);
    if (n <= 0) return;
    for (size_t i = 0; i < static_cast<size_t>(n) / sizeof(pid_t); ++i) {
      if (auto start = process_start_ticks(ids[i])) forked.emplace_back(ids[i], *start);
    }
    // Bounded: the ones gone meanwhile are dropped.
    if (forked.size() > 4096) {
      std::erase_if(forked, [](const auto& f) { return process_start_ticks(f.first) != f.second; });
    }
  }
}

bool is_forked(const Forked& forked, pid_t pid) {
  for (const auto& [id, start] : forked) {
    if (id == pid) return process_start_ticks(pid) == start;
  }
  return false;
}

// Waits until the process `owner`, started at `owner_start`, has ended, taking the ids
// of its forked children as they come.
void wait_for_end(pid_t owner, uint64_t owner_start, int forks, Forked& forked) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, owner, 0));
  // Opened before the look at its start, so the descriptor is of that very process.
  if (fd >= 0 && process_start_ticks(owner) == owner_start) {
    pollfd p[2] = {{fd, POLLIN, 0}, {forks, POLLIN, 0}};
    for (;;) {
      if (::poll(p, forks >= 0 ? 2 : 1, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (p[1].revents & POLLIN) take_forked(forks, forked);
      if (p[0].revents != 0) break;
      // The pipe stays open in the forked children; only its data counts.
      if (p[1].revents & (POLLHUP | POLLERR)) p[1].fd = -1;
    }
  } else {
    while (process_start_ticks(owner) == owner_start) {
      take_forked(forks, forked);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  take_forked(forks, forked);
}

// The watcher: once the test program is gone, ends every process that carries its mark
// or that it forked, until a look finds none (a program ending may have started another
// meanwhile).
[[noreturn]] void watch(pid_t owner, uint64_t owner_start, const std::string& own, int forks) {
  ::prctl(PR_SET_NAME, kWatcherName, 0, 0, 0);
  // A session of its own, so that a kill of the test's process group leaves it its work;
  // none of the test's descriptors but the pipe, so that nobody waits for their end on it.
  ::setsid();
  const int keep = 3;
  if (forks >= 0 && forks != keep) {
    ::dup2(forks, keep);
    forks = keep;
  }
  ::close_range(0, keep - 1, 0);
  ::close_range(forks >= 0 ? keep + 1 : keep, ~0U, 0);
  const int null = ::open("/dev/null", O_RDWR);
  if (null == 0) {
    ::dup2(0, 1);
    ::dup2(0, 2);
  }
  Forked forked;
  wait_for_end(owner, owner_start, forks, forked);
  const pid_t self = ::getpid();
  for (int round = 0; round < 50; ++round) {
    bool found = false;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string name = e.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = static_cast<pid_t>(std::stol(name));
      if (pid == self || read_proc(name, "comm") == std::string(kWatcherName) + "\n") continue;
      if (!has_mark(read_proc(name, "environ"), own) && !is_forked(forked, pid)) continue;
      if (is_zombie(name)) continue;
      ::kill(pid, SIGKILL);
      found = true;
    }
    if (!found) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::_exit(0);
}

}  // namespace

void guard_started_processes() {
  const pid_t owner = ::getpid();
  const uint64_t start = process_start_ticks(owner).value_or(0);
  mark() = std::to_string(owner) + "-" + std::to_string(start);
  // After the marks of the test programs that started this one: each of their watchers
  // finds what this one starts too.
  const char* outer = std::getenv(kTestRunVariable);
  const std::string marks = outer && *outer ? std::string(outer) + " " + mark() : mark();
  ::setenv(kTestRunVariable, marks.c_str(), 1);
  int pipe_fds[2] = {-1, -1};
  if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) pipe_fds[0] = pipe_fds[1] = -1;
  // Twice forked, so the watcher is no child of the test program (which may wait for its
  // children) and lives on after it.
  const pid_t first = ::fork();
  if (first == 0) {
    if (::fork() == 0) watch(owner, start, mark(), pipe_fds[0]);
    ::_exit(0);
  }
  if (first > 0) {
    while (::waitpid(first, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (pipe_fds[0] >= 0) ::close(pipe_fds[0]);
  if (pipe_fds[1] >= 0) {
    forks_fd() = pipe_fds[1];
    ::pthread_atfork(on_fork_prepare, on_fork_parent, on_fork_child);
  }
}

const std::string& test_run_mark() { return mark(); }

}  // namespace korvel::testing
