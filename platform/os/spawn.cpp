#include "platform/os/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace korvel {
namespace {

// posix_spawn attributes and file actions that give the child a clean start.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawnattr_init(&attr_);
    posix_spawn_file_actions_init(&actions_);
    sigset_t all;
    sigfillset(&all);
    sigset_t none;
    sigemptyset(&none);
    // SIGPIPE is ignored in our programs; the child must not inherit that.
    posix_spawnattr_setsigdefault(&attr_, &all);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Standard input on the null device; output on `out_fd` and error on `err_fd` (each
  // the null device when -1); every other descriptor closed.
  void streams(int out_fd, int err_fd = -1) {
    posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    if (out_fd >= 0) {
      posix_spawn_file_actions_adddup2(&actions_, out_fd, 1);
    } else {
      posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0);
    }
    if (err_fd >= 0) {
      posix_spawn_file_actions_adddup2(&actions_, err_fd, 2);
    } else {
      posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
  }

  Result<pid_t> start(const std::vector<std::string>& argv) {
    if (argv.empty() || argv[0].empty()) return fail(ErrorKind::kInvalid, "не задана программа для запуска");
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions_, &attr_, args.data(), environ);
    if (rc != 0) return fail(Error::from_errno(rc, fmt::format("не запустить {}", argv[0])));
    return pid;
  }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

void wait_child(pid_t pid) {
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
}

int exit_code_of(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : -1; }

}  // namespace

std::optional<std::filesystem::path> find_program(const std::string& name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    if (access(name.c_str(), X_OK) == 0) return std::filesystem::path(name);
    return std::nullopt;
  }
  const char* env = getenv("PATH");
  std::string_view path = env ? env : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    size_t colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    if (!dir.empty()) {
      std::filesystem::path p = std::filesystem::path(dir) / name;
      std::error_code ec;
      if (std::filesystem::is_regular_file(p, ec) && access(p.c_str(), X_OK) == 0) return p;
    }
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

Result<pid_t> spawn_detached(const std::vector<std::string>& argv) { return spawn_detached_logged(argv, -1); }

Result<pid_t> spawn_detached_logged(const std::vector<std::string>& argv, int log_fd) {
  SpawnSetup setup;
  setup.streams(log_fd, log_fd);
  pid_t pid = TRY(setup.start(argv));
  try {
    std::thread(wait_child, pid).detach();
  } catch (...) {
    // Without a reaper the child stays a zombie until we exit; it still runs.
  }
  return pid;
}

Result<CaptureResult> run_capture(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                                  size_t max_out, bool with_errors) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return fail(Error::from_errno(errno, "не создать канал для программы"));
  Result<pid_t> started = [&] {
    SpawnSetup setup;
    setup.streams(fds[1], with_errors ? fds[1] : -1);
    return setup.start(argv);
  }();
  close(fds[1]);
  if (!started) {
    close(fds[0]);
    return fail(std::move(started).error());
  }
  pid_t pid = *started;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto left_ms = [&] {
    auto d = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return d.count() < 0 ? 0 : static_cast<int>(std::min<long long>(d.count(), 1000));
  };
  CaptureResult res;
  char buf[4096];
  bool eof = false;
  while (!eof && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    int n = poll(&p, 1, left_ms());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    ssize_t r = read(fds[0], buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      eof = true;
      break;
    }
    size_t keep = std::min(static_cast<size_t>(r), max_out - std::min(max_out, res.out.size()));
    res.out.append(buf, keep);
  }
  close(fds[0]);
  // The child may have closed its output and still run: wait for it, bounded as well.
  int st = 0;
  while (true) {
    pid_t w = waitpid(pid, &st, WNOHANG);
    if (w == pid) {
      res.exit_code = exit_code_of(st);
      return res;
    }
    if (w < 0 && errno != EINTR) return res;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  res.timed_out = true;
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
  wait_child(pid);
  res.exit_code = -1;
  return res;
}

std::optional<std::filesystem::path> self_exe_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

Result<pid_t> SystemProcesses::spawn_detached(const std::vector<std::string>& argv) {
  return ::korvel::spawn_detached(argv);
}

Result<CaptureResult> SystemProcesses::run_capture(const std::vector<std::string>& argv,
                                                   std::chrono::milliseconds timeout, size_t max_out) {
  return ::korvel::run_capture(argv, timeout, max_out);
}

Result<pid_t> MemoryProcesses::spawn_detached(const std::vector<std::string>& argv) {
  std::lock_guard lock(mu_);
  started_.push_back(argv);
  if (failure_) return fail(*failure_);
  return next_pid_++;
}

Result<CaptureResult> MemoryProcesses::run_capture(const std::vector<std::string>& argv, std::chrono::milliseconds,
                                                   size_t max_out) {
  std::lock_guard lock(mu_);
  started_.push_back(argv);
  if (failure_) return fail(*failure_);
  CaptureResult r = capture_;
  if (r.out.size() > max_out) r.out.resize(max_out);
  return r;
}

std::vector<std::vector<std::string>> MemoryProcesses::started() const {
  std::lock_guard lock(mu_);
  return started_;
}

void MemoryProcesses::set_failure(std::optional<Error> error) {
  std::lock_guard lock(mu_);
  failure_ = std::move(error);
}

void MemoryProcesses::set_capture(CaptureResult result) {
  std::lock_guard lock(mu_);
  capture_ = std::move(result);
}

}  // namespace korvel
