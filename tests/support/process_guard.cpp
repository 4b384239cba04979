#include "tests/support/process_guard.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "base/fs.h"

namespace korvel::testing {
namespace {

std::string& mark() {
  static std::string m;
  return m;
}

// The environment of `pid` as its program was started with it; empty when unreadable.
std::string environment_of(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/environ", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool has_entry(const std::string& env, const std::string& entry) {
  for (size_t at = 0; at < env.size();) {
    size_t end = env.find('\0', at);
    if (end == std::string::npos) end = env.size();
    if (env.compare(at, end - at, entry) == 0) return true;
    at = end + 1;
  }
  return false;
}

// Waits until the process `owner`, started at `owner_start`, has ended.
void wait_for_end(pid_t owner, uint64_t owner_start) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, owner, 0));
  // Opened before the look at its start, so the descriptor is of that very process.
  if (fd >= 0 && process_start_ticks(owner) == owner_start) {
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    return;
  }
  while (process_start_ticks(owner) == owner_start) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// The watcher: once the test program is gone, ends every process that carries its mark,
// until a look finds none (a program ending may have started another meanwhile).
[[noreturn]] void watch(pid_t owner, uint64_t owner_start, const std::string& entry) {
  // A session of its own, so that a kill of the test's process group leaves it its work;
  // none of the test's descriptors, so that nobody waits for their end on it.
  ::setsid();
  ::close_range(0, ~0U, 0);
  const int null = ::open("/dev/null", O_RDWR);
  if (null == 0) {
    ::dup2(0, 1);
    ::dup2(0, 2);
  }
  wait_for_end(owner, owner_start);
  const pid_t self = ::getpid();
  for (int round = 0; round < 50; ++round) {
    bool found = false;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string name = e.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = static_cast<pid_t>(std::stol(name));
      if (pid == self || !has_entry(environment_of(name), entry)) continue;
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
  ::setenv(kTestRunVariable, mark().c_str(), 1);
  const std::string entry = std::string(kTestRunVariable) + "=" + mark();
  // Twice forked, so the watcher is no child of the test program (which may wait for its
  // children) and lives on after it.
  const pid_t first = ::fork();
  if (first == 0) {
    if (::fork() == 0) watch(owner, start, entry);
    ::_exit(0);
  }
  if (first > 0) {
    while (::waitpid(first, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

const std::string& test_run_mark() { return mark(); }

}  // namespace korvel::testing
