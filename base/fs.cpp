#include "base/fs.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>

#include "base/utf8.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

std::string shown(const fs::path& p) { return path_to_text(p); }

// Closes the descriptor on every path out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  // Closes now and reports the result: close can report a failed write-back.
  int close_now() {
    int r = ::close(fd_);
    fd_ = -1;
    return r;
  }

 private:
  int fd_;
};

Status write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno, ""));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

// The folder that holds `path`, "." for a bare name.
fs::path folder_of(const fs::path& path) {
  fs::path parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

std::atomic<uint64_t> g_temp_counter{0};

}  // namespace

Status fsync_folder(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(Error::from_errno(errno, ""));
  Fd guard(fd);
  if (::fsync(fd) != 0 && errno != EINVAL) return fail(Error::from_errno(errno, ""));
  return {};
}

void DiskWriteStarter::appended(int fd, uint64_t n) {
  if (auto span = due(n)) start(fd, *span);
}

std::optional<DiskWriteStarter::Span> DiskWriteStarter::due(uint64_t n) {
  end_ += n;
  if (end_ - started_ < kEvery) return std::nullopt;
  const Span span{started_, end_ - started_};
  started_ = end_;
  return span;
}

void DiskWriteStarter::start(int fd, Span span) {
  // Only a hint: the fsync that makes the file durable reports any failure.
  (void)::sync_file_range(fd, static_cast<off_t>(span.offset), static_cast<off_t>(span.length), SYNC_FILE_RANGE_WRITE);
}

namespace {

// The opening that open_for_reading and read_file share, `what` leading every error; the
// descriptor stays non-blocking.
Result<int> open_nonblocking(const fs::path& path, bool folder_ok, const std::string& what, ErrorKind refused,
                             struct stat& st) {
  const auto cant = [&](int err) { return fail(Error::from_errno(err, what)); };
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return cant(errno);
  Fd guard(fd);
  if (::fstat(fd, &st) != 0) return cant(errno);
  if (S_ISDIR(st.st_mode) && !folder_ok) return cant(EISDIR);
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return fail(Error(refused, what).with_cause(Error(ErrorKind::kInvalid, "это не обычный файл")));
  }
  return guard.release();
}

}  // namespace

Result<int> open_for_reading(const fs::path& path, bool folder_ok) {
  const std::string what = "не открыть " + shown(path);
  struct stat st {};
  Fd guard(TRY(open_nonblocking(path, folder_ok, what, ErrorKind::kInvalid, st)));
  const int flags = ::fcntl(guard.get(), F_GETFL);
  if (flags < 0 || ::fcntl(guard.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(Error::from_errno(errno, what));
  return guard.release();
}

Status check_readable_file(const fs::path& path, bool folder_ok) {
  struct stat st {};
  Fd guard(TRY(open_nonblocking(path, folder_ok, "не открыть " + shown(path), ErrorKind::kInvalid, st)));
  return {};
}

Result<std::string> read_file(const fs::path& path, std::size_t max_bytes) {
  const std::string what = "не прочитать " + shown(path);
  const auto cant = [&](int err) { return fail(Error::from_errno(err, what)); };
  struct stat st {};
  Fd guard(TRY(open_nonblocking(path, false, what, ErrorKind::kIo, st)));
  const int fd = guard.get();
  std::string out;
  // The reported size is only a hint (sparse and growing files): never reserve much on it.
  constexpr std::size_t kMaxReserve = 16u << 20;
  if (st.st_size > 0) {
    out.reserve(std::min({static_cast<std::size_t>(st.st_size), max_bytes, kMaxReserve}));
  }
  char buf[16384];
  // Key files are read through here: leave none of their bytes behind on the stack.
  struct Wipe {
    char* p;
    std::size_t n = 0;
    ~Wipe() { ::explicit_bzero(p, n); }
  } wipe{buf};
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return cant(errno);
    }
    if (n == 0) break;
    wipe.n = std::max(wipe.n, static_cast<std::size_t>(n));
    if (static_cast<std::size_t>(n) > max_bytes - out.size()) {
      return fail(Error(ErrorKind::kLimit, "не прочитать " + shown(path))
                      .with_cause(Error::make(ErrorKind::kLimit, "файл больше {} байт", max_bytes)));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

namespace {

// How much of a replacement waits for the disk.
enum class Flush { kNone, kData, kDataAndFolder };

// The replacement the writes share: a sibling ".<name>.tmp-<pid>-<n>" (the name
// remove_atomic_leftovers knows), exactly `mode`, renamed over the target; `flush` adds
// the flush of the data before the rename and, with kDataAndFolder, of the folder after it.
Status replace_file(const fs::path& path, std::string_view bytes, mode_t mode, Flush flush) {
  const std::string what = "не записать " + shown(path);
  const auto cant = [&](int err) { return fail(Error::from_errno(err, what)); };
  if (path.filename().empty()) return cant(EISDIR);

  const fs::path dir = folder_of(path);
  fs::path temp;
  int fd = -1;
  // The name is unique within this process; O_EXCL guards against any other writer.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    // Appended step by step: g++ 12 at -O3 warns falsely (-Wrestrict) on "." + a string.
    std::string name = ".";
    name += path.filename().string();
    name += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(g_temp_counter.fetch_add(1));
    temp = dir / name;
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode & 07777);
    if (fd < 0 && errno != EEXIST) return cant(errno);
  }
  if (fd < 0) return cant(EEXIST);
  Fd guard(fd);

  const auto abandon = [&](int err) {
    int saved = err;
    ::unlink(temp.c_str());
    return cant(saved);
  };
  // The umask may have taken bits away at creation; the caller asked for this mode.
  if (::fchmod(fd, mode & 07777) != 0) return abandon(errno);
  if (auto w = write_all(fd, bytes); !w) return abandon(w.error().sys_errno());
  if (flush != Flush::kNone && ::fsync(fd) != 0) return abandon(errno);
  if (guard.close_now() != 0) return abandon(errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) return abandon(errno);
  if (flush != Flush::kDataAndFolder) return {};
  // The new name is in place; only its durability is left to make sure of.
  if (auto s = fsync_folder(dir); !s) return cant(s.error().sys_errno());
  return {};
}

}  // namespace

Status write_file_atomic(const fs::path& path, std::string_view bytes, mode_t mode) {
  return replace_file(path, bytes, mode, Flush::kDataAndFolder);
}

Status write_file_atomic_folder_later(const fs::path& path, std::string_view bytes, mode_t mode) {
  return replace_file(path, bytes, mode, Flush::kData);
}

Status write_file_unsynced(const fs::path& path, std::string_view bytes, mode_t mode) {
  return replace_file(path, bytes, mode, Flush::kNone);
}

Status write_secret_file(const fs::path& path, std::string_view bytes) {
  return write_file_atomic(path, bytes, 0600);
}

bool path_strictly_inside(const fs::path& path, const fs::path& folder) {
  auto q = path.begin();
  for (auto r = folder.begin(); r != folder.end(); ++r, ++q) {
    if (r->empty() && std::next(r) == folder.end()) break;  // a trailing separator
    if (q == path.end() || *q != *r) return false;
  }
  return q != path.end() && !q->empty();
}

Status ensure_private_dir(const fs::path& path) {
  const std::string what = "не создать папку " + shown(path);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return fail(Error::from_errno(ENOTDIR, what));
    return {};
  }
  if (errno != ENOENT) return fail(Error::from_errno(errno, what));

  fs::path parent = path.parent_path();
  // "a/b/" has the parent "a/b": strip the empty last component first.
  if (path.filename().empty()) parent = parent.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return fail(Error::from_errno(ec.value(), what));
  }
  if (::mkdir(path.c_str(), 0700) != 0) {
    int err = errno;
    // Another process may have made it in the meantime.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(Error::from_errno(err, what));
  }
  // mkdir applies the umask; a folder of ours is exactly 0700.
  if (::chmod(path.c_str(), 0700) != 0) return fail(Error::from_errno(errno, what));
  return {};
}

int64_t unix_ms_now() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

Result<fs::path> move_aside(const fs::path& path, std::string_view tag, int64_t unix_ms) {
  if (tag.empty() || tag.find('/') != std::string_view::npos || path.filename().empty()) {
    return fail(ErrorKind::kInvalid, "не переименовать {}: неверная метка «{}»", shown(path), tag);
  }
  const std::string base = path.filename().string() + "." + std::string(tag) + "-" + std::to_string(unix_ms);
  for (int n = 0; n < 1000; ++n) {
    fs::path target = path.parent_path() / (n == 0 ? base : base + "-" + std::to_string(n));
    // RENAME_NOREPLACE: a file moved aside earlier is never overwritten.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return target;
    int err = errno;
    if (err == EEXIST) continue;
    if (err == EINVAL || err == ENOSYS) {
      // A file system without RENAME_NOREPLACE: check first, then rename.
      struct stat st {};
      if (::lstat(target.c_str(), &st) == 0) continue;
      if (::rename(path.c_str(), target.c_str()) == 0) return target;
      err = errno;
    }
    return fail(Error::from_errno(err, "не переименовать " + shown(path) + " в " + shown(target)));
  }
  return fail(Error::from_errno(EEXIST, "не переименовать " + shown(path)));
}

namespace {

// The pid of ".<name>.tmp-<pid>-<n>", or nothing for any other name.
std::optional<pid_t> leftover_pid(std::string_view name) {
  if (name.size() < 2 || name[0] != '.') return std::nullopt;
  const size_t tag = name.rfind(".tmp-");
  if (tag == std::string_view::npos || tag < 2) return std::nullopt;
  std::string_view rest = name.substr(tag + 5);
  const size_t dash = rest.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == rest.size()) return std::nullopt;
  const auto digits = [](std::string_view d) {
    return !d.empty() && d.size() <= 18 && std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!digits(rest.substr(0, dash)) || !digits(rest.substr(dash + 1))) return std::nullopt;
  return static_cast<pid_t>(std::stoll(std::string(rest.substr(0, dash))));
}

// When `pid` started on the system clock (the clock of file times); nothing when that
// cannot be read.
std::optional<std::chrono::system_clock::time_point> process_started_wall(pid_t pid) {
  const auto ticks = process_start_ticks(pid);
  const long per_second = ::sysconf(_SC_CLK_TCK);
  if (!ticks || per_second <= 0) return std::nullopt;
  // The start is counted on the boot clock; the two clocks read together give its offset.
  timespec boot {}, wall {};
  if (::clock_gettime(CLOCK_BOOTTIME, &boot) != 0 || ::clock_gettime(CLOCK_REALTIME, &wall) != 0) return std::nullopt;
  using std::chrono::nanoseconds;
  const auto ns = [](const timespec& t) { return nanoseconds(t.tv_sec * 1'000'000'000LL + t.tv_nsec); };
  const auto since_boot = ticks_to_duration(*ticks, static_cast<uint64_t>(per_second));
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(ns(wall) - ns(boot) + since_boot));
}

// Whether the writer named by a leftover's id may still be writing it: this process, or a
// process of that id that started before the file's last write. Ids come round again
// (within seconds on a busy machine), and a process that started after the write is not
// the one that wrote it. The start time is cut to a clock tick and the file's time lags by
// up to one, hence the margin.
bool writer_may_run(pid_t pid, const fs::path& file) {
  if (pid == ::getpid()) return true;
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  const auto started = process_started_wall(pid);
  struct stat st {};
  if (!started || ::lstat(file.c_str(), &st) != 0) return true;
  const auto written = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return *started <= written + std::chrono::milliseconds(50);
}

std::string octal(mode_t m) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(m & 07777));
  return buf;
}

}  // namespace

std::vector<std::string> remove_atomic_leftovers(const fs::path& dir) {
  std::vector<std::string> removed;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const auto pid = leftover_pid(name);
    if (!pid || *pid <= 0) continue;
    // A writer that still runs (another program of this directory) keeps its file.
    if (writer_may_run(*pid, it->path())) continue;
    std::error_code rm;
    if (it->is_regular_file(rm) && fs::remove(it->path(), rm)) removed.push_back(name);
  }
  return removed;
}

std::chrono::nanoseconds ticks_to_duration(uint64_t ticks, uint64_t per_second) {
  if (per_second == 0) return std::chrono::nanoseconds(0);
  const uint64_t rest_ns = (ticks % per_second) * 1'000'000'000ULL / per_second;
  return std::chrono::seconds(static_cast<int64_t>(ticks / per_second)) +
         std::chrono::nanoseconds(static_cast<int64_t>(rest_ns));
}

std::optional<uint64_t> process_start_ticks(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  char buf[1024];
  const ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  // "pid (comm) state ..." with any characters in comm: the fields after it are counted
  // from its last ')'; the start time is the 20th of them.
  std::string_view text(buf, static_cast<size_t>(n));
  const size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  size_t at = close + 1;
  for (int field = 0; field < 20; ++field) {
    at = text.find(' ', at);
    if (at == std::string_view::npos) return std::nullopt;
    ++at;
  }
  uint64_t ticks = 0;
  size_t digits = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 20; ++at, ++digits)
    ticks = ticks * 10 + static_cast<uint64_t>(text[at] - '0');
  if (digits == 0) return std::nullopt;
  return ticks;
}

std::vector<std::string> tighten_private_dir(const fs::path& dir) {
  std::vector<std::string> changed;
  const auto tighten = [&](const fs::path& p, std::string shown_name) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
    if ((st.st_mode & 077) == 0) return;
    // The owner's own rights stay as they are; the group and others lose theirs.
    const mode_t next = st.st_mode & 0700;
    if (::chmod(p.c_str(), next) == 0) changed.push_back(std::move(shown_name) + ": " + octal(st.st_mode) + " → " + octal(next));
  };
  tighten(dir, path_to_text(dir));
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    tighten(it->path(), path_to_text(it->path().filename()));
  return changed;
}

}  // namespace korvel
