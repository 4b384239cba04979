/*
 * Starts other programs through posix_spawnp and makes sure they are reaped. SpawnSetup gives each
 * child its own session, default signals and only the three standard descriptors. From there the
 * paths part: spawn_reaped leaves the waiting to a detached thread, run_capture reads the output
 * and waits up to a deadline, and PipedChild owns the pid and pipe ends until it is reset or
 * destroyed. MemoryProcesses starts nothing; it records the command lines and answers with preset
 * results.
 */
#include "platform/os/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

// The child gets our environment unchanged; start passes this on.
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
    // The signal mask survives exec, so a signal blocked in the calling thread would stay blocked
    // in the child without this.
    posix_spawnattr_setsigmask(&attr_, &none);
    // The two sets above take effect only with their flags. SETSID makes the child leader of a new
    // process group whose id equals its pid; the kill(-pid) calls further down depend on that.
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  // A copy would destroy the same attributes and actions twice.
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Standard input on the null device; output on `out_fd` and error on `err_fd` (each
  // the null device when -1); every other descriptor closed.
  void streams(int out_fd, int err_fd = -1) {
    posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    if (out_fd >= 0) {
      // The copy made by dup2 has no close-on-exec flag, so a pipe end created with O_CLOEXEC
      // still reaches the program as descriptor 1.
      posix_spawn_file_actions_adddup2(&actions_, out_fd, 1);
    } else {
      posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0);
    }
    if (err_fd >= 0) {
      posix_spawn_file_actions_adddup2(&actions_, err_fd, 2);
    } else {
      posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0);
    }
    // Actions run in the order they were added, so this must come last: earlier, it would close
    // out_fd and err_fd before they were duplicated.
    posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
  }

  // Standard input from `in_fd` (the null device when -1), output and error on the given
  // descriptors; every other descriptor closed.
  void piped(int in_fd, int out_fd, int err_fd) {
    if (in_fd >= 0) {
      posix_spawn_file_actions_adddup2(&actions_, in_fd, 0);
    } else {
      posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions_, out_fd, 1);
    posix_spawn_file_actions_adddup2(&actions_, err_fd, 2);
    posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
  }

  Result<pid_t> start(const std::vector<std::string>& argv) {
    if (argv.empty() || argv[0].empty()) return fail(ErrorKind::kInvalid, "не задана программа для запуска");
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    // The pointers refer to the strings in argv, which outlive the call. The cast only satisfies
    // the signature; posix_spawnp does not change the arguments.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions_, &attr_, args.data(), environ);
    // posix_spawnp returns the error number instead of setting errno, so rc is what gets reported.
    if (rc != 0) return fail(Error::from_errno(rc, fmt::format("не запустить {}", argv[0])));
    return pid;
  }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

// The child's wait status; nothing when it could not be waited for.
std::optional<int> wait_child(pid_t pid) {
  int st = 0;
  pid_t w = -1;
  // A signal handled in this thread can interrupt the wait, which says nothing about the child, so
  // it is repeated.
  while ((w = waitpid(pid, &st, 0)) < 0 && errno == EINTR) {
  }
  if (w != pid) return std::nullopt;
  return st;
}

// A child that calls exit(3) gives 3; one ended by a signal has no exit code and gives -1.
int exit_code_of(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : -1; }

// Starts argv with standard output and error on `log_fd` and reaps it on a thread of its
// own, which then calls `ended` (when set) with the exit code.
Result<pid_t> spawn_reaped(const std::vector<std::string>& argv, int log_fd, std::function<void(int exit_code)> ended) {
  SpawnSetup setup;
  setup.streams(log_fd, log_fd);
  pid_t pid = TRY(setup.start(argv));
  try {
    // The callback runs on this detached thread, possibly after the caller has returned, so
    // whatever it captures must live that long. It must not throw, as that would terminate the
    // process.
    std::thread([pid, ended = std::move(ended)] {
      const std::optional<int> st = wait_child(pid);
      if (st && ended) ended(exit_code_of(*st));
    }).detach();
  } catch (...) {
    // Without a reaper the child stays a zombie until we exit; it still runs, but its end
    // is not told.
  }
  return pid;
}

}  // namespace

std::optional<std::filesystem::path> find_program(const std::string& name) {
  if (name.empty()) return std::nullopt;
  // A name with a slash is a path already and is not looked up in PATH.
  if (name.find('/') != std::string::npos) {
    if (access(name.c_str(), X_OK) == 0) return std::filesystem::path(name);
    return std::nullopt;
  }
  const char* env = getenv("PATH");
  std::string_view path = env ? env : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    size_t colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    // Empty entries are skipped, not read as the current directory: "/a::/b" searches /a and /b.
    if (!dir.empty()) {
      std::filesystem::path p = std::filesystem::path(dir) / name;
      std::error_code ec;
      // Directories can pass the X_OK check as well, hence the test for a regular file.
      if (std::filesystem::is_regular_file(p, ec) && access(p.c_str(), X_OK) == 0) return p;
    }
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

Result<pid_t> spawn_detached(const std::vector<std::string>& argv) { return spawn_detached_logged(argv, -1); }

Result<pid_t> spawn_detached_logged(const std::vector<std::string>& argv, int log_fd) {
  return spawn_reaped(argv, log_fd, {});
}

Result<pid_t> spawn_detached_then(const std::vector<std::string>& argv, std::function<void(int exit_code)> ended) {
  return spawn_reaped(argv, -1, std::move(ended));
}

Result<CaptureResult> run_capture(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                                  size_t max_out, bool with_errors) {
  int fds[2];
  // Close-on-exec keeps the pipe out of programs started meanwhile by other threads; a stray copy
  // of the write end would hold back end of file.
  if (pipe2(fds, O_CLOEXEC) != 0) return fail(Error::from_errno(errno, "не создать канал для программы"));
  Result<pid_t> started = [&] {
    SpawnSetup setup;
    setup.streams(fds[1], with_errors ? fds[1] : -1);
    return setup.start(argv);
  }();
  // Our copy of the write end must go before reading, or the pipe would never report end of file.
  close(fds[1]);
  if (!started) {
    close(fds[0]);
    return fail(std::move(started).error());
  }
  pid_t pid = *started;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto left_ms = [&] {
    auto d = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Limited to 0..1000 ms, so the value fits an int and is never negative, which poll would take
    // as "wait for ever". With 2500 ms left, poll waits 1000 and the loop comes round again.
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
    // Keeps only what still fits: with max_out 10000 and 8192 bytes held, a read of 4096 keeps
    // 1808. Later reads keep 0 but still drain the pipe, so the child does not block on a full
    // one. The inner min prevents unsigned underflow.
    size_t keep = std::min(static_cast<size_t>(r), max_out - std::min(max_out, res.out.size()));
    res.out.append(buf, keep);
  }
  close(fds[0]);
  // The child may have closed its output and still run: wait for it, bounded as well.
  int st = 0;
  while (true) {
    // Asked before the deadline is checked, so a child that has already ended gives its real code
    // even when reading used up the time.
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
  // The group goes first, to take along descendants that stayed in it. The child is not reaped
  // yet, so its pid cannot belong to another process. Output read so far stays in the result.
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
  (void)wait_child(pid);
  res.exit_code = -1;
  return res;
}

namespace {

// Resetting to -1 makes a second call harmless, which the cleanup in PipedChild::start and reset
// relies on.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

Result<PipedChild> PipedChild::start(const std::vector<std::string>& argv, bool stdin_pipe) {
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  auto close_all = [&] {
    for (int* fd : {&in[0], &in[1], &out[0], &out[1], &err[0], &err[1]}) close_fd(*fd);
  };
  if ((stdin_pipe && pipe2(in, O_CLOEXEC) != 0) || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    // Saved first, because the closes may overwrite errno.
    const int e = errno;
    close_all();
    return fail(Error::from_errno(e, "не создать канал для программы"));
  }
  Result<pid_t> started = [&] {
    SpawnSetup setup;
    // Without stdin_pipe, in[0] is still -1 and the child reads the null device.
    setup.piped(in[0], out[1], err[1]);
    return setup.start(argv);
  }();
  // The child has its own copies. Keeping ours would hide end of file on its output, and hide from
  // writers that nobody reads its input any more.
  close_fd(in[0]);
  close_fd(out[1]);
  close_fd(err[1]);
  if (!started) {
    close_all();
    return fail(std::move(started).error());
  }
  PipedChild child;
  child.pid_ = *started;
  child.in_ = in[1];
  child.out_ = out[0];
  child.err_ = err[0];
  return child;
}

// The assignment begins with reset(), so the members' initial values must already mean "no child,
// no descriptors".
PipedChild::PipedChild(PipedChild&& other) noexcept { *this = std::move(other); }

PipedChild& PipedChild::operator=(PipedChild&& other) noexcept {
  if (this != &other) {
    // The child held so far is killed and its pipes closed before the new one takes its place.
    reset();
    // The source is left empty, so its destructor neither kills the child nor closes the pipes
    // that moved here.
    pid_ = std::exchange(other.pid_, -1);
    in_ = std::exchange(other.in_, -1);
    out_ = std::exchange(other.out_, -1);
    err_ = std::exchange(other.err_, -1);
    exit_code_ = std::exchange(other.exit_code_, std::nullopt);
  }
  return *this;
}

PipedChild::~PipedChild() { reset(); }

void PipedChild::reset() {
  // Must come before pid_ is cleared. It blocks until the child has been reaped.
  kill();
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
  pid_ = -1;
  exit_code_.reset();
}

// The caller owns the descriptor from here on and must close it; a second call returns -1.
int PipedChild::take_stdout() { return std::exchange(out_, -1); }
int PipedChild::take_stderr() { return std::exchange(err_, -1); }

// Returns true only when the whole text was written; without an input pipe it is false, even for
// empty text. The write blocks while the pipe is full, so a child that produces much output
// meanwhile needs someone reading it.
bool PipedChild::write_and_close_stdin(std::string_view text) {
  bool ok = in_ >= 0;
  while (ok && !text.empty()) {
    // MSG_NOSIGNAL does not apply to pipes; SIGPIPE is ignored by our programs.
    ssize_t n = ::write(in_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    // A write may take only part of the text; the loop goes on with the rest.
    text.remove_prefix(static_cast<size_t>(n));
  }
  // Closed on failure as well, so that the child sees end of input either way.
  close_fd(in_);
  return ok;
}

void PipedChild::close_stdin() { close_fd(in_); }

std::optional<int> PipedChild::try_wait() {
  // A known exit code is final: once reaped, the pid may be given to another process and must not
  // be waited for again.
  if (pid_ <= 0 || exit_code_) return exit_code_;
  int st = 0;
  pid_t w;
  do {
    w = waitpid(pid_, &st, WNOHANG);
  } while (w < 0 && errno == EINTR);
  // While the child runs, waitpid returns 0, neither line applies and the result stays empty.
  if (w == pid_) exit_code_ = exit_code_of(st);
  if (w < 0) exit_code_ = -1;  // not our child any more (reaped elsewhere)
  return exit_code_;
}

void PipedChild::kill() {
  // try_wait reaps a child that has already ended, so its real code is kept and no signal goes to
  // a pid that is no longer ours.
  if (pid_ <= 0 || try_wait()) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  int st = 0;
  while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  exit_code_ = -1;
}

std::optional<std::filesystem::path> self_exe_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

Result<pid_t> SystemProcesses::spawn_detached(const std::vector<std::string>& argv) {
  // Qualified, since the plain name would find this member and recurse.
  return ::korvel::spawn_detached(argv);
}

Result<CaptureResult> SystemProcesses::run_capture(const std::vector<std::string>& argv,
                                                   std::chrono::milliseconds timeout, size_t max_out) {
  return ::korvel::run_capture(argv, timeout, max_out);
}

Result<pid_t> MemoryProcesses::spawn_detached(const std::vector<std::string>& argv) {
  std::lock_guard lock(mu_);
  // Recorded before the failure check, so refused starts show up in started() too.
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
  // Cut to max_out like real output; the timeout is ignored here.
  if (r.out.size() > max_out) r.out.resize(max_out);
  return r;
}

std::vector<std::vector<std::string>> MemoryProcesses::started() const {
  std::lock_guard lock(mu_);
  return started_;
}

void MemoryProcesses::set_failure(std::optional<Error> error) {
  std::lock_guard lock(mu_);
  // Stays in force for both calls until replaced; nullopt makes them succeed again.
  failure_ = std::move(error);
}

void MemoryProcesses::set_capture(CaptureResult result) {
  std::lock_guard lock(mu_);
  capture_ = std::move(result);
}

}  // namespace korvel
