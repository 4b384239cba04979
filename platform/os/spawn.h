// Starting other programs: always an argv array (never a shell), standard streams on the
// null device unless captured, every descriptor above 2 closed in the child, a session of
// its own (setsid), signals at their defaults.
//
// Thread safety: every function and member may be called from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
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
