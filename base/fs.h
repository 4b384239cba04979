// File helpers shared by every layer: whole-file reads with a size cap, crash-safe
// replacement of a file (and an unflushed one for derived files), private folders, secret
// files and moving a bad file aside.
//
// Every function is safe to call from any thread; none keeps state (a DiskWriteStarter
// is a plain value that one thread uses at a time). Every file descriptor is opened
// close-on-exec. Errors are Russian with the operating system's text as the cause
// (Error::from_errno), for example «не записать /x/state.json: No space left on device».
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korvel {

inline constexpr std::size_t kNoSizeCap = std::numeric_limits<std::size_t>::max();

// The whole content of the file at `path`. Reads until the end of the file (sizes that
// the file system reports are not trusted). More than `max_bytes` bytes give an error of
// kind kLimit and no content. A folder gives «не прочитать …» with EISDIR; another
// non-regular file (a FIFO, a device) is refused without blocking on it.
Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes = kNoSizeCap);

// Opens the file at `path` for reading without waiting on it: a FIFO or a device with no
// writer never holds the caller's thread. Anything but a regular file is refused (a folder
// too, unless `folder_ok`), and the descriptor returned blocks as usual again. The caller
// closes it. Errors: «не открыть …» with the system's reason, or with «это не обычный файл».
Result<int> open_for_reading(const std::filesystem::path& path, bool folder_ok = false);

// open_for_reading's check alone, for a path that a library opens itself: the same errors,
// nothing left open.
Status check_readable_file(const std::filesystem::path& path, bool folder_ok = false);

// Replaces the file at `path` with `bytes` so that a crash or a failed write leaves
// either the old content or the new one, never a torn file: a sibling temporary file
// (O_EXCL) is written, fsync'd, renamed over the target, and the folder fsync'd. The
// new file gets exactly `mode`, whatever the umask. On failure the temporary file is
// removed and the target is untouched. A symbolic link at `path` is replaced by the
// file, never followed. The folder must exist.
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0600);

// write_file_atomic without the folder's flush: the data is durable before the rename,
// the new name only once the caller calls fsync_folder on the folder. For several files
// placed in one folder, which then takes one flush for all of them.
Status write_file_atomic_folder_later(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0600);

// write_file_atomic without either flush: the same temporary file, mode, cleanup and
// rename, so a reader always finds the old whole file or the new whole one, but nothing
// waits for the disk. After a power cut the file may hold the old content, the new one,
// or (on file systems that do not order a rename after the data it names) nothing at all.
// Only for files that are derived, rebuilt from the stored state at every start and read
// by readers that take an empty or broken file as absent; anything that is the only copy
// of its content uses write_file_atomic.
Status write_file_unsynced(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0600);

// Makes the names in `dir` durable (a rename or link into it survives a power loss).
// A file system that cannot sync a folder is taken as done.
Status fsync_folder(const std::filesystem::path& dir);

// Starts the disk writes of a large file as it is appended to, without waiting for them
// to end, so that the fsync which makes it durable has only the last few MiB left rather
// than the whole file: the disk works while the file is still being written. Starting
// them waits while the disk's queue is full. Only a hint: a failure here is left for that
// fsync to report.
class DiskWriteStarter {
 public:
  static constexpr uint64_t kEvery = uint64_t(16) << 20;
  // Bytes of the file from `offset` on.
  struct Span {
    uint64_t offset = 0;
    uint64_t length = 0;
  };
  // `n` more bytes were just appended to `fd` (the same file at every call); starts the
  // writes when kEvery bytes are due.
  void appended(int fd, uint64_t n);
  // The same for a caller that starts the writes on another thread, so that its appends
  // never wait for the disk: the span now due (taken as started), if any.
  std::optional<Span> due(uint64_t n);
  // Starts the disk writes of `span` of `fd` (a length of 0: up to the file's end).
  static void start(int fd, Span span);

 private:
  uint64_t end_ = 0;      // bytes appended so far
  uint64_t started_ = 0;  // bytes whose writes were started
};

// write_file_atomic with mode 0600: the file is created 0600, so the secret is never
// readable by anyone else, not even for a moment before the rename.
Status write_secret_file(const std::filesystem::path& path, std::string_view bytes);

// Whether `path` lies strictly below `folder`, compared component by component as both
// are given (the caller makes them absolute and normal, resolving links where it must):
// the folder itself, with or without a trailing separator, is not inside it.
bool path_strictly_inside(const std::filesystem::path& path, const std::filesystem::path& folder);

// Creates the folder `path` with every missing parent. A folder this call creates gets
// exactly 0700; parents get the usual mode. An existing folder is fine and keeps its
// mode: it may be one the user chose and set up on purpose, and the secrets in it are
// protected by their own 0600 mode. Something other than a folder at `path` is an error.
Status ensure_private_dir(const std::filesystem::path& path);

// Milliseconds since the Unix epoch, from the system clock.
int64_t unix_ms_now();

// Renames the file or folder `path` to "<name>.<tag>-<unix ms>" beside it (for example
// "state.json.broken-1700000000000") and returns the new path. Never replaces an
// existing file: when the name is taken, "-1", "-2", ... is added. `tag` must be a
// plain word (no '/'). Several files moved aside with the same `unix_ms` are easy to
// match up afterwards.
Result<std::filesystem::path> move_aside(const std::filesystem::path& path, std::string_view tag,
                                         int64_t unix_ms = unix_ms_now());

// Removes the temporary files write_file_atomic or write_file_unsynced left directly in
// `dir` when a process was killed mid-write (".<name>.tmp-<pid>-<n>" of a process that no
// longer runs, or whose id a process started after the file's last write has taken since).
// The names removed.
std::vector<std::string> remove_atomic_leftovers(const std::filesystem::path& dir);

// When the process `pid` started, in clock ticks since boot (the 22nd field of
// /proc/<pid>/stat): with the id it tells one process from a later one that got the same
// id. Nothing when no such process runs.
std::optional<uint64_t> process_start_ticks(pid_t pid);

// `ticks` clock ticks of `per_second` each as a duration, exact to the nanosecond for any
// count (a home server's uptime of years included): the whole seconds and the rest are
// converted apart, so nothing is multiplied past 64 bits.
std::chrono::nanoseconds ticks_to_duration(uint64_t ticks, uint64_t per_second);

// Takes every right of the group and others from `dir` and from each entry directly in
// it, where they had any (the owner's rights stay); symbolic links are left alone. One
// text per change: "<name>: <old octal> → <new octal>".
std::vector<std::string> tighten_private_dir(const std::filesystem::path& dir);

}  // namespace korvel
