// Starting other programs: always an argv array (never a shell), standard streams on the
// null device unless captured, every descriptor above 2 closed in the child, a session of
// its own (setsid), signals at their defaults.
//
// Thread safety: every function and member may be called from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korvel {

// The full path of `name` found as an executable file in $PATH (a name with '/' is
// checked as it is). Nothing when it is not found.
std::optional<std::filesystem::path> find_program(const std::string& name);

// Starts argv[0] (searched on PATH when it has no '/') detached: not waited for, reaped
// in the background so it leaves no zombie. Fails with the system's message when the
// program cannot be started (not found, not executable).
Result<pid_t> spawn_detached(const std::vector<std::string>& argv);

// spawn_detached with standard output and error both on `log_fd` (the null device when -1).
Result<pid_t> spawn_detached_logged(const std::vector<std::string>& argv, int log_fd);

// spawn_detached whose reaper, once the program has ended, calls `ended` with its exit code
// (-1 for a signal) on the reaper's thread. Nothing is called when it cannot be started.
Result<pid_t> spawn_detached_then(const std::vector<std::string>& argv, std::function<void(int exit_code)> ended);

struct CaptureResult {
  int exit_code = -1;      // -1 when it ended by a signal (or was killed at the deadline)
  bool timed_out = false;  // killed (with its process group) at the deadline
  std::string out;         // standard output, at most `max_out` bytes kept
};

// Runs argv[0] like spawn_detached but waits for it, at most `timeout`, and keeps its
// standard output. Fails when it cannot be started.
// `with_errors`: its error output is kept too, in the same text.
Result<CaptureResult> run_capture(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                                  size_t max_out = 1 << 20, bool with_errors = false);

// A child with piped standard streams, owned by this object: dropping it kills the child's
// whole process group and reaps it, so a cancelled or failed task never leaves the program
// running. Its standard input is a pipe when asked for (for a graceful stop by writing to
// it, such as ffmpeg's "q\n"), else the null device; output and error are pipes whose
// read ends the owner takes.
class PipedChild {
 public:
  // Fails with the system's message when the program cannot be started.
  static Result<PipedChild> start(const std::vector<std::string>& argv, bool stdin_pipe);

  PipedChild() = default;
  PipedChild(PipedChild&& other) noexcept;
  PipedChild& operator=(PipedChild&& other) noexcept;
  PipedChild(const PipedChild&) = delete;
  PipedChild& operator=(const PipedChild&) = delete;
  ~PipedChild();

  pid_t pid() const { return pid_; }
  // The read ends of standard output and error; the caller owns what it takes (-1 once taken).
  int take_stdout();
  int take_stderr();
  // Writes all of `text` to standard input (false when there is none or it fails) and
  // closes it.
  bool write_and_close_stdin(std::string_view text);
  void close_stdin();
  // The exit code once the child has ended (-1 for a signal), without waiting.
  std::optional<int> try_wait();
  // Kills the process group and reaps the child; nothing when it has ended already.
  void kill();
  bool running() const { return pid_ > 0 && !exit_code_; }

 private:
  void reset();
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::optional<int> exit_code_;
};

// The running program's own path (/proc/self/exe); nothing when unavailable.
std::optional<std::filesystem::path> self_exe_path();

// Starting programs as an object: SystemProcesses does what the functions above do;
// MemoryProcesses is the stand-in for tests, which starts nothing, records each argv and
// answers as it was told.
class Processes {
 public:
  virtual ~Processes() = default;
  virtual Result<pid_t> spawn_detached(const std::vector<std::string>& argv) = 0;
  virtual Result<CaptureResult> run_capture(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                                            size_t max_out = 1 << 20) = 0;
};

class SystemProcesses final : public Processes {
 public:
  Result<pid_t> spawn_detached(const std::vector<std::string>& argv) override;
  Result<CaptureResult> run_capture(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                                    size_t max_out = 1 << 20) override;
};

class MemoryProcesses final : public Processes {
 public:
  Result<pid_t> spawn_detached(const std::vector<std::string>& argv) override;
  Result<CaptureResult> run_capture(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                                    size_t max_out = 1 << 20) override;
  // Every argv asked for, in order.
  std::vector<std::vector<std::string>> started() const;
  // What later starts answer: an error, or (run_capture) this result, standard output
  // cut to max_out. By default a start succeeds with exit code 0 and no output.
  void set_failure(std::optional<Error> error);
  void set_capture(CaptureResult result);

 private:
  mutable std::mutex mu_;
  std::vector<std::vector<std::string>> started_;
  std::optional<Error> failure_;
  CaptureResult capture_{.exit_code = 0};
  pid_t next_pid_ = 1000;
};

}  // namespace korvel
