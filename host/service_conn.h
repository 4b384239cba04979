// Reaching the core of a data directory: the server program's path, the client side of
// the local API (connect and hello), starting the server in the background and waiting
// for it, and the single-instance lock core.lock.
//
// Files in the data directory:
//   korvel-server.port  written by the server; read here, only "port" and "token" count
//   korvel-server.log   the started server's standard output and error, appended to;
//                       over kServerLogMaxBytes at a start it is renamed to
//                       korvel-server.log.1 (replacing that) and begun anew
//   core.lock           flock'd by the one process that runs the core; while held it
//                       holds that process's id in decimal, nothing else; emptied when
//                       the holder lets go of it in order (a crash leaves the id: it
//                       names no holder once nothing has the file open under that id)
// and in the data directory's Cloud folder (client.json "cloud_dir", by default
// ~/Korvel/Облако):
//   .korvel-cloud.lock  flock'd by the same process as long as it holds core.lock; holds
//                       its id and its data directory, one per line
//
// Thread safety: every function may be called from any thread; none keeps state.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "platform/os/fd.h"
#include "platform/os/file_lock.h"

namespace korvel {

inline constexpr std::string_view kServerProgram = "korvel-server";
inline constexpr std::string_view kServerLogFile = "korvel-server.log";
inline constexpr std::string_view kCoreLockFile = "core.lock";
inline constexpr std::uintmax_t kServerLogMaxBytes = 8u * 1024 * 1024;

// "korvel-server" in the folder of the running program (/proc/self/exe); the bare name
// when that path cannot be read.
std::filesystem::path server_exe_path();

// Reads the port file, connects to 127.0.0.1 on its port (at most 2 s), checks that the
// listening socket belongs to this user, turns Nagle off and sends the hello frame. The
// connected stream, or the first failure (a bad "port" gives «порт службы»). Starts
// nothing and waits for no answer.
Result<OwnedFd> connect_service(const std::filesystem::path& data_dir);

// Starts `program --data-dir <data_dir>` detached: its own session, standard input from
// /dev/null, standard output and error appended to korvel-server.log (rotated first,
// see above), no other
// descriptor inherited. A thread reaps the child when it ends. The data directory is
// created first. A failed start gives «{program}: {system text}».
Status spawn_server(const std::filesystem::path& data_dir, const std::filesystem::path& program);
Status spawn_server(const std::filesystem::path& data_dir);

// How ensure_service waits for a server it started.
struct ServiceStartPolicy {
  std::filesystem::path program;  // empty: server_exe_path()
  std::chrono::milliseconds wait{15000};
  std::chrono::milliseconds pause{150};
};

// connect_service; when that fails and the server program exists, spawn_server and try
// again at once and then every `pause` until `wait` has passed. Nothing when no server
// answers: silently when the program is missing or the wait ran out; a failed start
// writes «korvel: служба не запущена: {long form}» to standard error. Blocks the caller.
std::optional<OwnedFd> ensure_service(const std::filesystem::path& data_dir,
                                      const ServiceStartPolicy& policy = {});

// The held core lock (platform/os/file_lock.h). Destroying it empties core.lock and
// releases the lock, so that the file names no process once the holder stops; the end of
// the process releases it too (and leaves the id, see core_lock_holder).
class CoreLock {
 public:
  explicit CoreLock(std::unique_ptr<HeldFileLock> held) : held_(std::move(held)) {}
  CoreLock(CoreLock&&) = default;
  CoreLock& operator=(CoreLock&&) = delete;
  ~CoreLock() {
    // A failure leaves the id, which then names no holder either.
    if (held_) (void)held_->replace_content("");
  }
  // Keeps the Cloud folder's lock as long as this one (cloud_lock_take).
  void hold_cloud(std::unique_ptr<HeldFileLock> cloud) { cloud_ = std::move(cloud); }

 private:
  std::unique_ptr<HeldFileLock> held_;
  std::unique_ptr<HeldFileLock> cloud_;
};

inline constexpr std::string_view kCloudLockFile = ".korvel-cloud.lock";

// Creates the data directory, opens core.lock without truncating it and takes the lock
// without waiting. The lock, or nothing when another holder has it (the file keeps the
// holder's id), or an error when the folder or file cannot be made, locked, cut or
// written (the lock is then not held). On success the file holds only our process id.
// The system's locks unless `locks` is given.
Result<std::optional<CoreLock>> core_lock_acquire(const std::filesystem::path& data_dir);
Result<std::optional<CoreLock>> core_lock_acquire(const std::filesystem::path& data_dir, FileLocks& locks);

// The process id of a lock file's text: trimmed, an unsigned 32-bit decimal number, a
// leading "+" allowed; nothing otherwise.
std::optional<uint32_t> lock_pid_parse(std::string_view text);
// The process that holds core.lock of `data_dir`: the id in the file, when that process
// has the file open. Nothing for an empty or missing file, and for an id left by a
// holder that was killed (gone, or the id now belongs to another process): use this,
// never the bare text, before acting on the id.
std::optional<uint32_t> core_lock_holder(const std::filesystem::path& data_dir);

// One Cloud folder serves one data directory: two of them under one HOME shared the
// default folder and overwrote each other's internal copies. Creates `cloud_dir` when
// missing and locks its .korvel-cloud.lock without waiting, kept in `core`. Another
// holder gives an error naming the folder, the holder's data directory and pid, and
// client.json's cloud_dir as the way out; nothing is held then.
Status cloud_lock_take(CoreLock& core, const std::filesystem::path& data_dir, const std::filesystem::path& cloud_dir);
Status cloud_lock_take(CoreLock& core, const std::filesystem::path& data_dir, const std::filesystem::path& cloud_dir,
                       FileLocks& locks);

}  // namespace korvel
