// Exclusive locks on files, one holder per file at a time: the single-instance guarantee
// of a data directory rests on it. The system form is flock(2) on an open file, so the
// lock ends with the holder (also when it is killed) and a second open in the same
// process is busy too. MemoryFileLocks is the stand-in for tests.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/os/fd.h"

namespace korvel {

// A held lock; released when destroyed.
class HeldFileLock {
 public:
  virtual ~HeldFileLock() = default;
  // Replaces the locked file's content (without giving the lock up).
  virtual Status replace_content(std::string_view text) = 0;
};

class FileLocks {
 public:
  virtual ~FileLocks() = default;
  // Opens `path` (created 0600 when missing, never truncated) and locks it without
  // waiting. The lock; nullptr when another holder has it; an error when the file cannot
  // be opened or locked.
  virtual Result<std::unique_ptr<HeldFileLock>> try_lock(const std::filesystem::path& path) = 0;
};

class FlockFileLocks final : public FileLocks {
 public:
  Result<std::unique_ptr<HeldFileLock>> try_lock(const std::filesystem::path& path) override;
};

// Locks and contents kept in memory; nothing touches the disk.
class MemoryFileLocks final : public FileLocks {
 public:
  Result<std::unique_ptr<HeldFileLock>> try_lock(const std::filesystem::path& path) override;
  bool is_locked(const std::filesystem::path& path) const;
  std::string content(const std::filesystem::path& path) const;

  struct State;

 private:
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Whether the process `pid` has `path` open: one of its descriptors (/proc/<pid>/fd) is
// that very file. A lock file's holder keeps it open for as long as it holds the lock, so
// an id written there by a process that ended, and since taken by an unrelated one, fails
// this. False when either cannot be looked at (no such process, another user's).
bool process_has_open(pid_t pid, const std::filesystem::path& path);

struct MemoryFileLocks::State {
  mutable std::mutex mu;
  std::set<std::filesystem::path> held;
  std::map<std::filesystem::path, std::string> contents;
};

}  // namespace korvel
