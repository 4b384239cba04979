/*
 * Hands out a lock as an object whose lifetime is the lock's lifetime. In the system form that
 * object owns the open descriptor, and closing it gives the flock up; in the memory form it
 * removes its path from a shared set. A busy file is a successful result holding a null pointer,
 * so callers have to test both the result and the pointer.
 */
#include "platform/os/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/utf8.h"

namespace korvel {
namespace {

class FlockHeld final : public HeldFileLock {
 public:
  FlockHeld(OwnedFd fd, std::string shown) : fd_(std::move(fd)), shown_(std::move(shown)) {}
  Status replace_content(std::string_view text) override {
    if (::ftruncate(fd_.get(), 0) != 0) return fail(Error::from_errno(errno, "не записать " + shown_));
    // A short write returns a smaller count without setting errno; the zero lets that case be told
    // apart and reported as EIO.
    errno = 0;
    if (::pwrite(fd_.get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
      return fail(Error::from_errno(errno ? errno : EIO, "не записать " + shown_));
    return {};
  }

 private:
  OwnedFd fd_;
  std::string shown_;
};

// Shares ownership of the state, so a held lock may outlive the MemoryFileLocks that gave it.
class MemoryHeld final : public HeldFileLock {
 public:
  MemoryHeld(std::shared_ptr<MemoryFileLocks::State> state, std::filesystem::path path)
      : state_(std::move(state)), path_(std::move(path)) {}
  ~MemoryHeld() override {
    std::lock_guard lock(state_->mu);
    state_->held.erase(path_);
  }
  Status replace_content(std::string_view text) override {
    std::lock_guard lock(state_->mu);
    state_->contents[path_] = std::string(text);
    return {};
  }

 private:
  std::shared_ptr<MemoryFileLocks::State> state_;
  std::filesystem::path path_;
};

}  // namespace

Result<std::unique_ptr<HeldFileLock>> FlockFileLocks::try_lock(const std::filesystem::path& path) {
  const std::string shown = path_to_text(path);
  OwnedFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return fail(Error::from_errno(errno, "не открыть " + shown));
  int rc;
  do {
    // LOCK_NB makes a busy file return at once; the loop repeats just for a call interrupted by a
    // signal.
    rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EWOULDBLOCK) return std::unique_ptr<HeldFileLock>();
    return fail(Error::from_errno(errno, "не заблокировать " + shown));
  }
  return std::unique_ptr<HeldFileLock>(std::make_unique<FlockHeld>(std::move(fd), shown));
}

Result<std::unique_ptr<HeldFileLock>> MemoryFileLocks::try_lock(const std::filesystem::path& path) {
  std::lock_guard lock(state_->mu);
  // Paths are compared as written, not as files: "a/b" and "a/./b" are two separate locks.
  if (!state_->held.insert(path).second) return std::unique_ptr<HeldFileLock>();
  // Adds empty content for a new path and keeps what an earlier holder wrote, as opening without
  // truncation does.
  state_->contents.try_emplace(path);
  return std::unique_ptr<HeldFileLock>(std::make_unique<MemoryHeld>(state_, path));
}

bool MemoryFileLocks::is_locked(const std::filesystem::path& path) const {
  std::lock_guard lock(state_->mu);
  return state_->held.count(path) > 0;
}

std::string MemoryFileLocks::content(const std::filesystem::path& path) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->contents.find(path);
  return it == state_->contents.end() ? std::string() : it->second;
}

bool process_has_open(pid_t pid, const std::filesystem::path& path) {
  if (pid <= 0) return false;
  struct stat want {};
  if (::stat(path.c_str(), &want) != 0) return false;
  std::error_code ec;
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  // The process may end while its descriptors are read: the non-throwing steps.
  for (std::filesystem::directory_iterator it(fds, ec), end; !ec && it != end; it.increment(ec)) {
    // stat follows the descriptor's link to the open file itself, whatever its name now.
    struct stat got {};
    // Device and inode together identify a file, so a renamed file or another hard link matches,
    // while a new file put at the same path does not.
    if (::stat(it->path().c_str(), &got) == 0 && got.st_dev == want.st_dev && got.st_ino == want.st_ino) return true;
  }
  return false;
}

}  // namespace korvel
