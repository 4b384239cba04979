#include "core/journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/dropped.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/utf8.h"
#include "core/diag.h"

namespace korvel {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

constexpr std::uint64_t kDayMs = 86'400'000;
constexpr std::size_t kReadBuffer = 8192;
// Each retry needs another process to have replaced the file meanwhile; the bound only
// guards against a file system that never settles.
constexpr int kMaxReopen = 1000;

std::mutex g_path_mu;
std::optional<fs::path> g_path;  // guarded by g_path_mu

std::mutex g_sink_mu;
SharedSink g_sink;  // guarded by g_sink_mu

std::atomic<std::uint64_t> g_max_bytes{kJournalMaxBytes};

// The process's wall clock, which tests replace with a manual one.
std::uint64_t now_ms() {
  std::int64_t ms = default_clock()->unix_ms();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::optional<fs::path> current_path() {
  std::lock_guard lock(g_path_mu);
  return g_path;
}

// A descriptor closed on scope exit; closing it also releases its flock.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Opens `path` and takes flock(lock_op) on it, reopening until the locked descriptor is
// the file currently at `path`: a rewrite may have renamed a new file over the one we
// opened while we waited. -1 when the file cannot be opened or is not a regular file
// (O_NONBLOCK keeps a FIFO put there from blocking the open; regular files ignore it).
int open_locked(const fs::path& path, int flags, int lock_op) {
  for (int attempt = 0; attempt < kMaxReopen; ++attempt) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) return -1;
    struct stat held {}, named {};
    if (::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) {
      ::close(fd);
      return -1;
    }
    int rc;
    do {
      rc = ::flock(fd, lock_op);
    } while (rc < 0 && errno == EINTR);
    if (rc == 0 && ::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      return fd;
    }
    bool retry = rc == 0;  // a failed flock will not get better
    ::close(fd);
    if (!retry) return -1;
  }
  return -1;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<std::string> read_all(int fd) {
  std::string out;
  char buf[65536];
  off_t off = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    off += n;
  }
}

// Lines split at each line feed, a carriage return ending a line dropped; a last line
// without a line feed counts.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

bool is_json(std::string_view line) { return Json::accept(line); }

std::string join_lines(const std::vector<std::string_view>& lines) {
  std::string out;
  for (std::string_view l : lines) {
    out.append(l);
    out.push_back('\n');
  }
  return out;
}

// Replaces the content of the journal, whose lock the caller holds on `locked_fd`,
// through a temporary file renamed over it, so a crash leaves the old or the new file
// whole. The lock stays on the old file; see open_locked for how others notice.
bool replace_content(const fs::path& path, int locked_fd, std::string_view content) {
  struct stat st {};
  mode_t mode = ::fstat(locked_fd, &st) == 0 ? (st.st_mode & 07777) : 0600;
  return write_file_atomic(path, content, mode).has_value();
}

// The newer half (rounded up) of the JSON lines of `text`, one line feed after each.
std::string halve(std::string_view text) {
  std::vector<std::string_view> kept;
  for (std::string_view l : split_lines(text)) {
    if (is_json(l)) kept.push_back(l);
  }
  kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(kept.size() / 2));
  return join_lines(kept);
}

// The "at" of one entry as prune reads it: its unsigned integer value, else 0.
std::uint64_t entry_at(const Json& v) {
  if (!v.is_object()) return 0;
  auto it = v.find("at");
  if (it == v.end() || !it->is_number_unsigned()) return 0;
  return it->get<std::uint64_t>();
}

// Where an appended line ended up: the file and the end of the line, read under the lock.
struct Landed {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t end = -1;
};

Landed landed_at(const struct stat& st) { return Landed{st.st_dev, st.st_ino, st.st_size}; }

Landed append_to_file(const fs::path& path, const std::string& line) {
  Fd fd(open_locked(path, O_RDWR | O_APPEND | O_CREAT, LOCK_EX));
  if (!fd.ok()) return {};
  const std::uint64_t limit = g_max_bytes.load(std::memory_order_relaxed);
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > limit) {
    std::optional<std::string> text = read_all(fd.get());
    if (text && utf8_valid(*text)) {
      // The new entry goes into the replacement, so it lands in one step with the halving.
      std::string content = halve(*text);
      content += line;
      if (replace_content(path, fd.get(), content)) {
        // Still under the old file's lock, which every writer takes first.
        return ::stat(path.c_str(), &st) == 0 ? landed_at(st) : Landed{};
      }
    }
  }
  if (!write_all(fd.get(), line)) return {};
  return ::fstat(fd.get(), &st) == 0 ? landed_at(st) : Landed{};
}

void call_sink(const Json& entry) {
  SharedSink sink;
  {
    std::lock_guard lock(g_sink_mu);
    sink = g_sink;
  }
  if (!sink) return;
  Json event = Json::object();
  event["item"] = entry;
  event["type"] = "journal_line";
  try {
    (*sink)(json::dump_compact(event));
  } catch (...) {
    // A failing sink must not make the append fail.
  }
}

void replace_sink(SharedSink sink) {
  SharedSink previous;
  {
    std::lock_guard lock(g_sink_mu);
    previous = std::exchange(g_sink, std::move(sink));
  }
  // `previous` is released here, outside the lock.
}

// One folded event: where its entry lies in the file, while it is the last line.
struct Repeat {
  std::string key;
  std::uint64_t first_at = 0;
  std::uint64_t count = 0;
  Json entry;         // as first written, text without the count
  dev_t dev = 0;      // the file that holds the entry
  ino_t ino = 0;
  off_t offset = 0;   // start and end of its line
  off_t end = 0;
};

std::mutex g_repeat_mu;
std::list<Repeat> g_repeats;  // newest first; guarded by g_repeat_mu

Json entry_of(std::string_view kind, std::string_view text, std::string_view detail) {
  Json entry = Json::object();
  entry["at"] = now_ms();
  entry["detail"] = std::string(detail);
  entry["kind"] = std::string(kind);
  entry["text"] = std::string(text);
  return entry;
}

Json with_count(const Repeat& r) {
  Json out = r.entry;
  out["text"] = fmt::format("{} (попыток: {})", r.entry.value("text", std::string()), r.count);
  return out;
}

enum class Fold { kRewritten, kNotLast, kGone };

// Rewrites the entry of `r` with its count when its line is still the file's last one.
// kNotLast: lines came after it; kGone: the file is another one now, or shorter.
Fold rewrite_last(const fs::path& path, Repeat& r) {
  Fd fd(open_locked(path, O_RDWR, LOCK_EX));
  if (!fd.ok()) return Fold::kGone;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || st.st_dev != r.dev || st.st_ino != r.ino || st.st_size < r.end) {
    return Fold::kGone;
  }
  if (st.st_size != r.end) return Fold::kNotLast;
  const std::string line = json::dump_compact(with_count(r)) + '\n';
  if (::ftruncate(fd.get(), r.offset) != 0) return Fold::kGone;
  if (::lseek(fd.get(), r.offset, SEEK_SET) < 0 || !write_all(fd.get(), line)) return Fold::kGone;
  r.end = r.offset + static_cast<off_t>(line.size());
  return Fold::kRewritten;
}

// Appends the first entry of `r` and notes where it landed.
void append_first(const fs::path& path, Repeat& r) {
  const std::string line = json::dump_compact(r.entry) + '\n';
  const Landed at = append_to_file(path, line);
  if (at.end < static_cast<off_t>(line.size())) return;
  r.dev = at.dev;
  r.ino = at.ino;
  r.end = at.end;
  r.offset = at.end - static_cast<off_t>(line.size());
}

}  // namespace

void journal_init(const fs::path& data_dir) {
  std::lock_guard lock(g_path_mu);
  g_path = data_dir / "journal.jsonl";
}

void journal_append(std::string_view kind, std::string_view text, std::string_view detail) {
  try {
    Json entry = entry_of(kind, text, detail);
    if (std::optional<fs::path> path = current_path()) {
      // The journal never makes its caller fail: a lost entry is one diagnostic line.
      if (append_to_file(*path, json::dump_compact(entry) + '\n').end < 0) {
        diag_log(fmt::format("журнал: запись не добавлена в {}", path_to_text(*path)));
      }
    }
    call_sink(entry);
  } catch (...) {
    // Out of memory is the only way here; the journal never makes its caller fail.
  }
}

void journal_append_security(std::string_view text, std::string_view detail) {
  journal_append(kJournalSecurity, text, detail);
}

void journal_append_repeat(std::string_view kind, std::string_view text, std::string_view detail,
                           std::string_view key, std::chrono::milliseconds window) {
  try {
    std::optional<fs::path> path = current_path();
    const std::uint64_t now = now_ms();
    const std::uint64_t span = window.count() < 0 ? 0 : static_cast<std::uint64_t>(window.count());
    // One fold at a time: the offsets stay true between the check and the rewrite.
    std::unique_lock lock(g_repeat_mu);
    auto it = std::find_if(g_repeats.begin(), g_repeats.end(), [&](const Repeat& r) { return r.key == key; });
    if (it != g_repeats.end() && now >= it->first_at && now - it->first_at < span) {
      ++it->count;
      if (!path || rewrite_last(*path, *it) != Fold::kGone) return;
    }
    if (it != g_repeats.end()) g_repeats.erase(it);
    Repeat r;
    r.key = std::string(key);
    r.first_at = now;
    r.count = 1;
    r.entry = entry_of(kind, text, detail);
    if (path) append_first(*path, r);
    Json first = r.entry;
    g_repeats.push_front(std::move(r));
    if (g_repeats.size() > kJournalRepeatKeys) g_repeats.pop_back();
    lock.unlock();
    call_sink(first);
  } catch (...) {
    // Out of memory: the entry is left out, as journal_append does.
  }
}

std::vector<nlohmann::json> journal_tail(std::size_t n) {
  std::vector<Json> out;
  if (n == 0) return out;
  try {
    std::optional<fs::path> path = current_path();
    if (!path) return out;
    Fd fd(open_locked(*path, O_RDONLY, LOCK_SH));
    if (!fd.ok()) return out;

    std::deque<Json> kept;
    auto take = [&](std::string_view line) {
      if (line.ends_with('\r')) line.remove_suffix(1);
      // A damaged line costs only itself: its broken bytes read as U+FFFD.
      std::string repaired;
      if (!utf8_valid(line)) {
        repaired = utf8_sanitize(line);
        line = repaired;
      }
      Json v = Json::parse(line, nullptr, false);
      if (v.is_discarded()) return;
      if (v.is_object()) {
        auto kind = v.find("kind");
        if (kind != v.end() && kind->is_string() && kind->get_ref<const std::string&>() == "page") {
          return;
        }
      }
      kept.push_back(std::move(v));
      if (kept.size() > n) kept.pop_front();
    };

    std::string line;
    char buf[kReadBuffer];
    for (;;) {
      ssize_t got = ::read(fd.get(), buf, sizeof buf);
      if (got < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (got == 0) {
        if (!line.empty()) take(line);
        break;
      }
      std::string_view chunk(buf, static_cast<std::size_t>(got));
      while (!chunk.empty()) {
        std::size_t nl = chunk.find('\n');
        if (nl == std::string_view::npos) {
          line.append(chunk);
          break;
        }
        line.append(chunk.substr(0, nl));
        take(line);
        line.clear();
        chunk.remove_prefix(nl + 1);
      }
    }
    out.assign(std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
  } catch (...) {
    // Out of memory: return what was gathered.
  }
  return out;
}

void journal_truncate() {
  // The path lock stays held for the whole operation, so a concurrent journal_init does
  // not redirect it halfway.
  std::lock_guard lock(g_path_mu);
  if (!g_path) return;
  Fd fd(open_locked(*g_path, O_WRONLY | O_CREAT, LOCK_EX));
  if (fd.ok()) drop_errno_failure(diag_log, ::ftruncate(fd.get(), 0), "ftruncate журнала", "журнал остаётся прежним");
}

void journal_prune(std::uint32_t days) {
  if (days == 0) return;
  try {
    std::optional<fs::path> path = current_path();
    if (!path) return;
    std::uint64_t now = now_ms();
    std::uint64_t span = std::uint64_t{days} * kDayMs;
    std::uint64_t cutoff = span > now ? 0 : now - span;

    Fd fd(open_locked(*path, O_RDONLY, LOCK_EX));
    if (!fd.ok()) return;
    std::optional<std::string> text = read_all(fd.get());
    if (!text || !utf8_valid(*text)) return;
    std::vector<std::string_view> kept;
    for (std::string_view l : split_lines(*text)) {
      Json v = Json::parse(l, nullptr, false);
      if (!v.is_discarded() && entry_at(v) >= cutoff) kept.push_back(l);
    }
    replace_content(*path, fd.get(), join_lines(kept));
  } catch (...) {
    // Out of memory: the file is left as it was.
  }
}

void journal_sink_set(SharedSink sink) { replace_sink(std::move(sink)); }

void journal_sink_clear() { replace_sink(nullptr); }


void test_journal_set_max_bytes(std::uint64_t max_bytes) {
  g_max_bytes.store(max_bytes == 0 ? kJournalMaxBytes : max_bytes, std::memory_order_relaxed);
}

}  // namespace korvel
