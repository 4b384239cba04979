// The artefact download: into the data folder's "update", resumable within a check and
// across checks through a partial file and a companion naming the artefact it belongs
// to, hashed on the way and proved against the manifest before anything may install it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <fmt/format.h>

#include "base/blake3.h"
#include "base/codec.h"
#include "base/fs.h"
#include "base/hashed_writer.h"
#include "base/utf8.h"
#include "core/link/node.h"
#include "features/update/update_internal.h"

namespace korvel::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kResumptions = 5;
constexpr auto kReportGap = 700ms;

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd >= 0) ::close(fd);
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Result<Fd> open_for_writing(const fs::path& path, bool append) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) return fail(Error::from_errno(errno, fmt::format("не открыть {}", path_to_text(path))));
  return Fd(fd);
}

// The partial file behind the download: hashed from byte 0 on, whatever was read back.
// The bytes are hashed and written behind the network reads (base/hashed_writer.h).
class FileSink final : public ByteSink {
 public:
  static Result<std::unique_ptr<FileSink>> open(fs::path path, bool resume, std::shared_ptr<Clock> clock) {
    auto sink = std::unique_ptr<FileSink>(new FileSink(std::move(path), std::move(clock)));
    Blake3Hasher hash;
    uint64_t held = 0;
    struct stat st {};
    if (resume && ::stat(sink->path_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      held = TRY(blake3_file_into(hash, sink->path_));
    }
    TRY(sink->start(held, std::move(hash)));
    return sink;
  }

  void on_progress(std::function<void(uint64_t)> cb) { progress_ = std::move(cb); }

  Status write(std::span<const uint8_t> bytes) override {
    TRY(file_->write(bytes));
    handed(bytes.size());
    return {};
  }
  // The body is read straight into the writer's buffers.
  Result<std::span<uint8_t>> space() override { return file_->space(); }
  Status commit(std::size_t n) override {
    TRY(file_->commit(n));
    handed(n);
    return {};
  }

  Status reset() override {
    TRY(start(0, Blake3Hasher()));
    if (progress_) progress_(0);
    return {};
  }

  // Bytes in the partial file, once what was handed over is written.
  uint64_t offset() const override {
    (void)file_->drain();  // a failed write keeps failing every later write and drain()
    return file_->written();
  }
  // Waits for the bytes handed over; the first failed write.
  Status drain() { return file_->drain(); }
  std::string digest_hex() const {
    (void)file_->drain();  // a failed write keeps failing every later write and drain()
    return hex_encode(file_->hash().finalize());
  }

 private:
  FileSink(fs::path path, std::shared_ptr<Clock> clock)
      : path_(std::move(path)), clock_(std::move(clock)), last_report_(clock_->mono_now()) {}

  void handed(std::size_t n) {
    given_ += n;
    MonoTime now = clock_->mono_now();
    if (now - last_report_ >= kReportGap) {
      last_report_ = now;
      if (progress_) progress_(given_);
    }
  }

  // A writer appending after `held` bytes, or on the emptied file when there are none;
  // the old writer stays when the file does not open.
  Status start(uint64_t held, Blake3Hasher hash) {
    Fd fd = TRY(open_for_writing(path_, held > 0));
    auto writer = TRY(HashedFileWriter::start(std::exchange(fd.fd, -1), path_to_text(path_), std::move(hash), held));
    file_ = std::move(writer);
    given_ = held;
    return {};
  }

  fs::path path_;
  std::shared_ptr<Clock> clock_;
  std::unique_ptr<HashedFileWriter> file_;
  uint64_t given_ = 0;  // bytes handed to the writer, `held` included
  MonoTime last_report_;
  std::function<void(uint64_t)> progress_;
};

// The companion is written plainly, not synced: one lost or torn by a crash only names no
// artefact, and the download then starts from byte 0 (two syncs cost more than a
// handshake).
Status write_companion(const fs::path& of, std::string_view blake3) {
  Fd file = TRY(open_for_writing(of, false));
  for (std::string_view rest = blake3; !rest.empty();) {
    ssize_t n = ::write(file.fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno, fmt::format("не записать {}", path_to_text(of))));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The target is complete when its size and hash match (hashed in blocks, never read whole).
bool complete(const fs::path& target, const FileRef& entry) {
  std::error_code ec;
  if (!fs::is_regular_file(target, ec) || fs::file_size(target, ec) != entry.size || ec) return false;
  auto hex = blake3_file_hex(target);
  return hex && *hex == entry.blake3;
}

bool resumable(const fs::path& part, const fs::path& of, const FileRef& entry) {
  auto companion = read_file(of, 4096);
  if (!companion || trim_unicode_space(*companion) != entry.blake3) return false;
  std::error_code ec;
  if (!fs::is_regular_file(part, ec)) return false;
  auto size = fs::file_size(part, ec);
  return !ec && size > 0 && size < entry.size;
}

Status clean(const fs::path& dir, bool resume, const fs::path& part, const fs::path& of) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(Error::from_errno(ec.value(), fmt::format("не прочитать папку {}", path_to_text(dir))));
  std::vector<fs::path> drop;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(Error::from_errno(ec.value(), fmt::format("не прочитать папку {}", path_to_text(dir))));
    const fs::path& p = it->path();
    if (resume && (p == part || p == of)) continue;
    drop.push_back(p);
  }
  for (const auto& p : drop) fs::remove_all(p, ec);
  return {};
}

struct Prepared {
  std::unique_ptr<FileSink> sink;
  bool done = false;  // the target was complete already
};

// Steps that touch the disk before the first request; on the blocking pool.
Result<Prepared> prepare(fs::path dir, fs::path target, fs::path part, fs::path of, FileRef entry,
                         std::shared_ptr<Clock> clock) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(Error::from_errno(ec.value(), fmt::format("не создать папку {}", path_to_text(dir))));
  if (complete(target, entry)) return Prepared{nullptr, true};
  bool resume = resumable(part, of, entry);
  TRY(clean(dir, resume, part, of));
  TRY(write_companion(of, entry.blake3));
  auto sink = TRY(FileSink::open(part, resume, std::move(clock)));
  return Prepared{std::move(sink), false};
}

}  // namespace

asio::awaitable<Result<fs::path>> update_download(Link node, const FileRef& entry, std::string version) {
  const fs::path dir = node->data_dir / "update";
  std::string name = entry.path.substr(entry.path.rfind('/') + 1);
  if (name.empty()) name = "update.bin";
  const fs::path target = dir / name;
  const fs::path part = dir / (name + ".part");
  const fs::path of = dir / (name + ".part.of");

  auto prepared = co_await run_blocking(prepare, dir, target, part, of, entry, node->clock);
  if (!prepared) co_return fail(std::move(prepared).error());
  if (prepared->done) co_return target;
  std::unique_ptr<FileSink> sink = std::move(prepared->sink);

  set_downloading(*node, sink->offset());
  if (sink->offset() > 0)
    node->env->log(fmt::format("обновление: докачиваю {} с {} из {} байт", entry.path, sink->offset(), entry.size));
  else
    node->env->log(fmt::format("обновление: качаю {} ({} байт)", entry.path, entry.size));
  std::weak_ptr<LinkNode> weak = node;
  sink->on_progress([weak](uint64_t got) {
    if (Link n = weak.lock()) set_got(*n, got);
  });

  Result<std::string> fetched;
  for (int resumed = 0;; ++resumed) {
    const uint64_t before = sink->offset();
    fetched = co_await update_fetch(node, entry.path, *sink, std::chrono::seconds(3600), entry.size);
    if (auto written = sink->drain(); fetched && !written) fetched = fail(std::move(written).error());
    if (fetched || resumed >= kResumptions || sink->offset() <= before || sink->offset() >= entry.size) break;
    node->env->log(fmt::format("обновление: обрыв на {} из {} байт ({:#}) — продолжаю", sink->offset(), entry.size,
                               fetched.error()));
    co_await sleep_for(resume_pause(node->env->variables()));
  }
  const std::string digest = sink->digest_hex();
  const uint64_t offset = sink->offset();
  sink.reset();
  std::error_code ec;
  if (fetched) {
    if (offset == entry.size && digest == entry.blake3) {
      fs::remove(of, ec);
      fs::rename(part, target, ec);
      if (ec)
        co_return fail(Error::from_errno(ec.value(), fmt::format("не переименовать {}", path_to_text(part))));
      node->env->log(fmt::format("обновление: {} скачана и проверена — {}", version, path_to_text(target)));
      node->env->journal("app", fmt::format("Версия {} скачана", version), name);
      co_return target;
    }
    fs::remove(part, ec);
    fs::remove(of, ec);
    co_return fail(ErrorKind::kCrypto, "файл версии {} не совпал с манифестом (размер или BLAKE3)", version);
  }
  if (offset >= entry.size) fs::remove(part, ec);
  node->env->log(fmt::format("обновление: скачано {} из {} байт — продолжу при следующей проверке", offset, entry.size));
  co_return fail(fetched.error().wrap(
      fmt::format("скачивание {} (скачано {} из {} байт, продолжу с этого места)", version, offset, entry.size)));
}

}  // namespace korvel::update
