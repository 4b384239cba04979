/*
 * Finds the server of a data directory or starts it, and keeps a second process from running the
 * same core. A client goes through ensure_service: connect_service reads port and token, connects
 * and sends the hello; when that fails, spawn_server starts the program and the connection is
 * tried again until it works or time runs out. The process that runs the core calls
 * core_lock_acquire first and passes the CoreLock to cloud_lock_take, which ties the Cloud
 * folder's lock to it. Processes share state here through files, so a text read without its lock
 * may be stale.
 */
#include "host/service_conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <limits>
#include <cstdio>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/utf8.h"
#include "host/local_api.h"
#include "host/local_frames.h"
#include "platform/os/spawn.h"

extern char** environ;

namespace korvel {

namespace {

constexpr int kConnectLimitMs = 2000;
// More than any process id needs, with room for white space around it.
constexpr std::size_t kCoreLockTextMax = 64;

// A TCP connection to 127.0.0.1:port, given up after kConnectLimitMs.
Result<OwnedFd> connect_loopback(uint16_t port) {
  // Non-blocking for the connect alone: a blocking connect waits as long as the kernel decides,
  // while the poll below has a limit.
  OwnedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fail(Error::from_errno(errno, "не создать сокет"));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Built before connect, since formatting in between could change errno before it is read.
  const std::string where = fmt::format("не подключиться к 127.0.0.1:{}", port);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return fail(Error::from_errno(errno, where));
    pollfd p{fd.get(), POLLOUT, 0};
    int rc;
    do {
      rc = ::poll(&p, 1, kConnectLimitMs);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return fail(Error::from_errno(errno, where));
    if (rc == 0) return fail(Error::from_errno(ETIMEDOUT, where));
    int err = 0;
    socklen_t len = sizeof err;
    // poll also returns when the connect was refused, so the outcome has to be fetched from
    // SO_ERROR.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return fail(Error::from_errno(err, where));
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return fail(Error::from_errno(errno, where));
  return fd;
}

std::string path_text(const std::filesystem::path& p) { return path_to_text(p); }

}  // namespace

std::filesystem::path server_exe_path() {
  auto self = self_exe_path();
  if (!self || self->empty()) return std::filesystem::path(std::string(kServerProgram));
  return self->parent_path() / std::string(kServerProgram);
}

Result<OwnedFd> connect_service(const std::filesystem::path& data_dir) {
  auto file = TRY(read_service_port_file(data_dir));
  auto fd = TRY(connect_loopback(file.port));
  // The token goes only to a listener of our own user: another user could have taken
  // the port after our server ended.
  TRY(local_api_check_peer_owner(fd.get()));
  int one = 1;
  if (::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
    return fail(Error::from_errno(errno, "не настроить сокет службы"));
  // run_session takes the first frame as the hello, so this must precede any command. Success
  // means written, not accepted: a server that refuses the token just closes the connection.
  TRY(host_write_frame(fd.get(), server_hello_text(file.token)));
  return fd;
}

Status spawn_server(const std::filesystem::path& data_dir) { return spawn_server(data_dir, server_exe_path()); }

Status spawn_server(const std::filesystem::path& data_dir, const std::filesystem::path& program) {
  TRY(ensure_private_dir(data_dir));
  const auto log_path = data_dir / std::string(kServerLogFile);
  // The log is appended to by every start: past the limit it becomes the one old copy.
  std::error_code size_ec;
  // A missing log sets size_ec and skips the rotation. 8388608 bytes still stay, 8388609 are
  // renamed. After a failed rename the start goes on with the large file.
  const auto size = std::filesystem::file_size(log_path, size_ec);
  if (!size_ec && size > kServerLogMaxBytes) {
    std::filesystem::path old = log_path;
    old += ".1";
    std::filesystem::rename(log_path, old, size_ec);
  }
  // O_APPEND puts each write at the current end, so standard output, standard error and a second
  // server started meanwhile do not overwrite one another.
  OwnedFd log(::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (!log) return fail(Error::from_errno(errno, "не открыть " + path_text(log_path)));

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // The child runs these actions in the order they were added: the log must be duplicated to 1 and
  // 2 before closefrom closes its own descriptor. The duplicates do not carry O_CLOEXEC and so
  // survive the exec.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, log.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, log.get(), 2);
  // Whatever the starter inherited (the browser's pipes, say) stays out of the server.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // A new session: no controlling terminal, and signals to our group do not reach it.
  // The signal mask and dispositions start clean, whatever the starter had.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // The mask and the default set stored in attr are ignored unless their flags are given here.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  const std::string prog = program.string();
  const std::string dir = data_dir.string();
  std::vector<char*> argv = {const_cast<char*>(prog.c_str()), const_cast<char*>("--data-dir"),
                             const_cast<char*>(dir.c_str()), nullptr};
  pid_t pid = -1;
  // The error number is the return value, not errno. Zero means the process was started, not that
  // it listens yet; ensure_service finds that out by connecting.
  const int rc = ::posix_spawn(&pid, prog.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(ErrorKind::kIo, "{}: {}", path_text(program), errno_text(rc));

  // Reap the child whenever it ends; the starter never waits for it otherwise.
  try {
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // Without the thread the ended server stays a zombie until we end; harmless.
  }
  return {};
}

std::optional<OwnedFd> ensure_service(const std::filesystem::path& data_dir, const ServiceStartPolicy& policy) {
  if (auto fd = connect_service(data_dir)) return std::move(*fd);
  const auto program = policy.program.empty() ? server_exe_path() : policy.program;
  std::error_code ec;
  if (!std::filesystem::exists(program, ec)) return std::nullopt;
  if (auto started = spawn_server(data_dir, program); !started) {
    fmt::print(stderr, "korvel: служба не запущена: {:#}\n", started.error());
    std::fflush(stderr);
    return std::nullopt;
  }
  // Two clients may get here together and both start a server; core.lock lets one of them run, and
  // both clients can then connect through its port file.
  const auto deadline = std::chrono::steady_clock::now() + policy.wait;
  for (;;) {
    if (auto fd = connect_service(data_dir)) return std::move(*fd);
    // Checked after the try, so even a zero wait gets one. The defaults allow at most 100 pauses
    // (15000 / 150), and a try begun just before the deadline may end after it.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(policy.pause);
  }
}

Result<std::optional<CoreLock>> core_lock_acquire(const std::filesystem::path& data_dir) {
  FlockFileLocks locks;
  return core_lock_acquire(data_dir, locks);
}

Result<std::optional<CoreLock>> core_lock_acquire(const std::filesystem::path& data_dir, FileLocks& locks) {
  TRY(ensure_private_dir(data_dir));
  auto held = TRY(locks.try_lock(data_dir / std::string(kCoreLockFile)));
  if (!held) return std::optional<CoreLock>();
  // Written only once the lock is held, or a losing process would wipe the holder's id. If writing
  // fails, `held` is destroyed on the way out and the lock goes with it.
  TRY(held->replace_content(std::to_string(::getpid())));
  return std::optional<CoreLock>(CoreLock(std::move(held)));
}

std::optional<uint32_t> lock_pid_parse(std::string_view text) {
  std::string_view s = trim_unicode_space(text);
  // from_chars takes no '+', hence the removal; the digit check then refuses a second sign. "
  // +123" gives 123, while "++5", "12a" and "4294967296" (one past 32 bits) give nothing.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  uint32_t pid = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), pid);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return pid;
}

std::optional<uint32_t> core_lock_holder(const std::filesystem::path& data_dir) {
  const std::filesystem::path file = data_dir / std::string(kCoreLockFile);
  auto text = read_file(file, kCoreLockTextMax);
  if (!text) return std::nullopt;
  const std::optional<uint32_t> pid = lock_pid_parse(*text);
  // A larger number would turn negative in the cast below: 4294967295 would become -1, which is no
  // process id.
  if (!pid || *pid > static_cast<uint32_t>(std::numeric_limits<pid_t>::max())) return std::nullopt;
  if (!process_has_open(static_cast<pid_t>(*pid), file)) return std::nullopt;
  return pid;
}

Status cloud_lock_take(CoreLock& core, const std::filesystem::path& data_dir, const std::filesystem::path& cloud_dir) {
  FlockFileLocks locks;
  return cloud_lock_take(core, data_dir, cloud_dir, locks);
}

Status cloud_lock_take(CoreLock& core, const std::filesystem::path& data_dir, const std::filesystem::path& cloud_dir,
                       FileLocks& locks) {
  std::error_code ec;
  std::filesystem::create_directories(cloud_dir, ec);
  if (ec) return fail(Error::from_errno(ec.value(), fmt::format("не создать папку Облака {}", path_text(cloud_dir))));
  const std::filesystem::path file = cloud_dir / std::string(kCloudLockFile);
  auto held = TRY(locks.try_lock(file));
  if (!held) {
    // The holder wrote its pid and data directory; a file of someone else's making is
    // only shown, cut and cleaned.
    std::string pid = "неизвестен";
    std::string other = "неизвестен";
    // The holder may have the lock but not have written its text yet; without a line break both
    // values stay «неизвестен». Otherwise the part before the first break is the pid and the rest
    // the directory.
    if (auto text = read_file(file, 4096)) {
      const std::string clean = utf8_sanitize(*text);
      const auto nl = clean.find('\n');
      if (nl != std::string::npos) {
        pid = clean_peer_text(clean.substr(0, nl), 16);
        other = clean_peer_text(clean.substr(nl + 1), 1024);
      }
    }
    return fail(ErrorKind::kDenied,
                "папка Облака {} уже занята каталогом данных {} (pid {}): два каталога данных не пишут в одну папку "
                "Облака. Укажите для этого каталога свою папку — ключ cloud_dir в {}",
                path_text(cloud_dir), other, pid, path_text(data_dir / "client.json"));
  }
  TRY(held->replace_content(fmt::format("{}\n{}\n", ::getpid(), path_text(data_dir))));
  // Handed over last, so a failed write leaves `core` unchanged. ~CoreLock empties core.lock, then
  // cloud_ is destroyed before held_, the reverse of their declaration: whoever gets core.lock
  // next finds this lock already let go.
  core.hold_cloud(std::move(held));
  return {};
}

}  // namespace korvel
