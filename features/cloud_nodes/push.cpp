#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <regex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/blake3.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/runtime.h"
#include "base/utf8.h"
#include "core/crypto.h"
#include "core/file_copy.h"
#include "core/link/device_kinds.h"
#include "core/link/device_names.h"
#include "core/link/node.h"
#include "core/link/send_file.h"
#include "features/cloud/cloud.h"
#include "features/cloud_nodes/cloud_nodes.h"
#include "features/cloud_nodes/cloud_nodes_internal.h"
#include "features/cloud_nodes/transfer_link.h"
#include "features/delivery/delivery.h"
#include "features/notify/notify.h"
#include "platform/p2p/endpoint.h"

namespace korvel {
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// The one receive buffer of a receive. While its bytes are hashed and written the stream
// goes on taking the sender's bytes into its own window, so the connection does not wait
// for the disk.
constexpr std::size_t kRecvBuffer = 65'536;
constexpr std::chrono::milliseconds kRecvProgressEvery{300};

std::string random_id() { return cloud_batch_id(); }

double seconds_since(LinkNode& node, MonoTime start) {
  return std::chrono::duration<double>(node.clock->mono_now() - start).count();
}

// The descriptor of a partial file, the hash of the bytes written to it and how far their
// disk writes were started. Shared with the write jobs of the blocking pool, which may
// outlive a cancelled receive: the descriptor closes only when the last of them lets go,
// so no job writes into a reused number.
struct Sink {
  int fd = -1;
  Blake3Hasher hasher;
  DiskWriteStarter disk;
  // Written bytes whose disk writes are yet to be started (while an earlier start runs).
  std::optional<DiskWriteStarter::Span> due;
  // A start of disk writes runs; one at a time per file.
  std::atomic<bool> starting{false};
  Sink() = default;
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  ~Sink() {
    if (fd >= 0) ::close(fd);
  }
};

// Hashes one chunk and appends it to the partial file (a job of the blocking pool); the
// jobs of one sink run one after another.
Status write_chunk(std::shared_ptr<Sink> sink, std::shared_ptr<const std::vector<uint8_t>> chunk, std::size_t n) {
  const std::span<const uint8_t> bytes(chunk->data(), n);
  sink->hasher.update(bytes);
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t w = ::write(sink->fd, bytes.data() + off, bytes.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return fail(Error::from_errno(errno, "запись файла"));
    off += static_cast<size_t>(w);
  }
  if (auto span = sink->disk.due(bytes.size())) {
    sink->due = sink->due ? DiskWriteStarter::Span{sink->due->offset, sink->due->length + span->length} : *span;
  }
  return {};
}

// A start of the disk writes of a partial file on the blocking pool, with a descriptor of
// its own: the partial file may be closed (and its number reused) before the start ends.
class WriteStart {
 public:
  WriteStart(int fd, std::shared_ptr<Sink> sink, DiskWriteStarter::Span span)
      : fd_(fd), sink_(std::move(sink)), span_(span) {}
  ~WriteStart() {
    ::close(fd_);
    sink_->starting.store(false);
  }
  WriteStart(const WriteStart&) = delete;
  WriteStart& operator=(const WriteStart&) = delete;
  void run() const { DiskWriteStarter::start(fd_, span_); }

 private:
  int fd_;
  std::shared_ptr<Sink> sink_;
  DiskWriteStarter::Span span_;
};

void write_start_job(std::shared_ptr<WriteStart> start) { start->run(); }

// Hands the due disk writes to the blocking pool, so that the stream is never held while
// the disk's queue is full; the final fsync covers whatever they had not reached. Called
// between the write jobs of the sink, when none runs.
void start_due_writes(const Link& node, const std::shared_ptr<Sink>& sink) {
  if (!sink->due || sink->starting.load()) return;
  const int fd = ::fcntl(sink->fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return;  // tried again after the next chunk
  sink->starting.store(true);
  auto start = std::make_shared<WriteStart>(fd, sink, *sink->due);
  sink->due.reset();
  spawn(node->executor, run_blocking(write_start_job, std::move(start)), "cloud receive disk writes");
}

// Makes the partial file durable and closes it (a job of the blocking pool), once no write
// job runs any more.
Status close_synced(std::shared_ptr<Sink> sink) {
  if (::fsync(sink->fd) != 0) return fail(Error::from_errno(errno, "запись на диск"));
  const int fd = std::exchange(sink->fd, -1);
  if (::close(fd) != 0) return fail(Error::from_errno(errno, "запись на диск"));
  return {};
}

// The partial file of one receive, (unless kept) removed when it goes.
class Partial {
 public:
  explicit Partial(fs::path path) : path_(std::move(path)), sink_(std::make_shared<Sink>()) {}
  ~Partial() {
    if (!kept_) ::unlink(path_.c_str());
  }
  Status open() {
    sink_->fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (sink_->fd < 0) return fail(Error::from_errno(errno, fmt::format("не создать {}", path_to_text(path_))));
    return {};
  }
  // The file was moved into place (or removed on purpose): nothing to remove any more.
  void keep() { kept_ = true; }
  const fs::path& path() const { return path_; }
  const std::shared_ptr<Sink>& sink() const { return sink_; }

 private:
  fs::path path_;
  std::shared_ptr<Sink> sink_;
  bool kept_ = false;
};

// Reads into `buffer` until it is full or the stream ends; `ended` tells which.
struct Filled {
  std::size_t n = 0;
  bool ended = false;
};
asio::awaitable<Result<Filled>> fill(p2p::RecvStream& stream, std::shared_ptr<std::vector<uint8_t>> buffer) {
  Filled f;
  while (f.n < buffer->size()) {
    auto got = co_await stream.read_some(std::span<uint8_t>(buffer->data() + f.n, buffer->size() - f.n));
    if (!got) co_return fail(std::move(got).error());
    if (*got == 0) {
      f.ended = true;
      break;
    }
    f.n += *got;
  }
  co_return f;
}

Result<fs::path> place_job(fs::path tmp, fs::path dir, std::string name, bool replace) {
  return replace ? place_over(tmp, dir, name) : place_new_file(tmp, dir, name);
}

}  // namespace

// ---- sending ------------------------------------------------------------------------------

asio::awaitable<Result<std::string>> cloud_send_item(Link node, std::string device, fs::path path,
                                                     std::optional<std::pair<std::string, std::string>> transfer,
                                                     bool cloud, bool replace) {
  std::string name = path.filename().empty() ? "file" : utf8_sanitize(path.filename().string());
  std::error_code ec;
  uint64_t size = fs::file_size(path, ec);
  if (ec) size = 0;
  const std::string id = transfer ? transfer->first : random_id();
  const bool internal = cloud && name.starts_with(kInternalPrefix);
  cloud_transfer::Record rec{id, "out", name, device, size, cloud, internal};
  const std::string suffix = cloud ? " (Облако)" : "";
  cloud_transfer::set_state(*node, rec, "sending", 0, "", "");
  node->env->log(fmt::format("link: файл «{}» ({} байт) → {}{}", name, size, short_id(device), suffix));
  const MonoTime start = node->clock->mono_now();

  Result<Json> answer = fail(ErrorKind::kOther, "");
  if (auto source = SendSource::open(path); !source) {
    answer = fail(std::move(source).error());
  } else {
    Json header{{"t", "file"}, {"id", id}, {"name", name}, {"size", size}, {"cloud", cloud}};
    if (replace) header["replace"] = true;
    if (transfer) header["batch"] = transfer->second;
    TrCtx ctx;
    ctx.id = id;
    ctx.tracked = cloud;
    std::weak_ptr<LinkNode> weak = node;
    ctx.report = [weak, rec](const TrCtx&, uint64_t sent) {
      if (auto n = weak.lock()) cloud_transfer::set_state(*n, rec, "sending", sent, "", "");
    };
    ctx.stopped = [weak, generation = transfer_generation(*node)](const TrCtx&) {
      auto n = weak.lock();
      return n && transfer_halted(*n, generation);
    };
    ctx.is_canceled = [weak](const TrCtx& c) {
      auto n = weak.lock();
      return n && cloud_transfer::is_canceled(*n, c.id);
    };
    FileSend file{std::make_shared<const SendSource>(std::move(*source)), std::move(ctx), size, 0};
    answer = co_await send_file(node, device, std::move(header), std::move(file));
  }

  if (!answer) {
    const std::string why = answer.error().long_text();
    node->env->log(fmt::format("link: файл «{}» не отправлен: {}", name, why));
    node->env->journal("error", fmt::format("«{}» не отправлен на «{}»", name, device_name_of(*node, device)), why);
    cloud_transfer::set_state(*node, rec, "error", 0, why, "");
    co_return fail(std::move(answer).error());
  }
  const std::string timing = timing_text(seconds_since(*node, start), size);
  cloud_nodes_state(*node).pushed_bytes += size;
  node->env->log(fmt::format("link: файл «{}» доставлен {}", name, timing));
  node->env->journal(cloud ? "cloud" : "file",
                     fmt::format("«{}» → «{}»{}", name, device_name_of(*node, device), suffix),
                     fmt::format("{} байт, {}", size, timing));
  cloud_transfer::set_state(*node, rec, "delivered", size, timing, "");
  auto stored = json::member_as<std::string>(*answer, "name");
  co_return stored && !stored->empty() ? *stored : name;
}

// ---- receiving ------------------------------------------------------------------------------

asio::awaitable<Result<Json>> recv_pushed_file(Link node, std::string peer, Json header, p2p::RecvStream& stream) {
  const std::string name = cloud_clean_name(json::member_as<std::string>(header, "name").value_or("file"));
  const uint64_t size = json::member_as<uint64_t>(header, "size").value_or(0);
  const std::string id = json::member_as<std::string>(header, "id").value_or("");
  const bool cloud = json::member_as<bool>(header, "cloud").value_or(false);
  const bool internal = cloud && name.size() >= kInternalPrefix.size() && name.starts_with(kInternalPrefix);

  // In the Cloud folder a dot name would land beside the folder's own bookkeeping files
  // (labels, sets, watch positions, the Trash) and be taken for one of them; only the
  // sealed copies kept for another device may begin with a dot there. The receive
  // folder keeps no such files.
  if (cloud && name.starts_with(".") && !internal) {
    co_return fail(ErrorKind::kDenied, "имя файла «{}» начинается с точки — файл не принят", name);
  }
  if (cloud) {
    if (!this_device_is_stationary(*node)) {
      co_return fail(ErrorKind::kDenied,
                     "это устройство не персональный компьютер, сервер или NAS — данные Облака на нём не хранятся");
    }
    if (auto refusal = cloud_transfer::accept_incoming(*node, peer, header)) {
      co_return fail(ErrorKind::kRefused, "{}", *refusal);
    }
  }
  const fs::path folder = cloud ? node->cloud_dir : node->recv_dir;
  cloud_transfer::Record rec{id, "in", name, peer, size, cloud, internal};
  const std::string suffix = cloud ? " (Облако)" : "";
  cloud_transfer::set_state(*node, rec, "receiving", 0, "", "");
  const MonoTime start = node->clock->mono_now();

  auto failed = [&](Error e) -> Result<Json> {
    const std::string why = e.long_text();
    node->env->log(fmt::format("link: файл «{}» не получен: {}", name, why));
    node->env->journal("error", fmt::format("«{}» от «{}» не получен", name, device_name_of(*node, peer)), why);
    cloud_transfer::set_state(*node, rec, "error", 0, why, "");
    return fail(std::move(e));
  };

  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) co_return failed(Error::from_errno(ec.value(), fmt::format("не создать папку {}", path_to_text(folder))));
  const bool replace = cloud && internal && json::member_as<bool>(header, "replace").value_or(false);

  // A partial file of its own per push, so that two pushes of one name never share one.
  Partial partial(partial_path_for(folder));
  if (Status opened = partial.open(); !opened) co_return failed(std::move(opened).error());
  auto buffer = std::make_shared<std::vector<uint8_t>>(kRecvBuffer);
  uint64_t received = 0;
  MonoTime last = node->clock->mono_now();
  for (;;) {
    Result<Filled> filled = co_await fill(stream, buffer);
    if (!filled) co_return failed(std::move(filled).error());
    const Filled chunk = *filled;
    received += chunk.n;
    if (received > size) co_return failed(Error(ErrorKind::kInvalid, "получено больше, чем заявлено"));
    if (chunk.n == 0) break;
    auto write = run_blocking(write_chunk, partial.sink(), std::shared_ptr<const std::vector<uint8_t>>(buffer), chunk.n);
    if (Status w = co_await std::move(write); !w) co_return failed(std::move(w).error());
    if (chunk.ended) break;
    start_due_writes(node, partial.sink());
    const MonoTime now = node->clock->mono_now();
    if (now > last && now - last > kRecvProgressEvery) {
      last = now;
      cloud_transfer::set_state(*node, rec, "receiving", received, "", "");
      if (cloud && cloud_transfer::is_canceled(*node, id)) co_return failed(Error(ErrorKind::kCancelled, "передача отменена"));
    }
  }
  if (Status f = co_await run_blocking(close_synced, partial.sink()); !f) co_return failed(std::move(f).error());
  if (received != size) {
    co_return failed(Error::make(ErrorKind::kInvalid, "файл оборвался: получено {} из {} байт", received, size));
  }
  if (cloud && !replace) {
    auto same = co_await received_copy_job(folder, name, size, partial.sink()->hasher.finalize());
    if (same) {
      ::unlink(partial.path().c_str());
      partial.keep();
      node->env->log(fmt::format("link: «{}» уже есть в Облаке как «{}» — копия не сохранена", name, *same));
      node->env->journal(
          "cloud",
          fmt::format("«{}» от «{}» уже есть в Облаке — копия не сохранена", name, device_name_of(*node, peer)), *same);
      cloud_transfer::set_state(*node, rec, "received", size, "уже в Облаке", path_to_text(folder / *same));
      co_return Json{{"ok", true}, {"name", *same}, {"same", true}};
    }
  }
  auto placed = co_await run_blocking(place_job, partial.path(), folder, name, replace);
  if (!placed) co_return failed(std::move(placed).error());
  partial.keep();
  const std::string stored = path_to_text(placed->filename());
  const std::string timing = timing_text(seconds_since(*node, start), size);
  cloud_nodes_state(*node).received_bytes += size;
  node->env->log(fmt::format("link: файл «{}» получен {} → {}", name, timing, path_to_text(*placed)));
  if (!internal) {
    node->env->journal(cloud ? "cloud" : "file",
                       fmt::format("Получен «{}» от «{}»{}", name, device_name_of(*node, peer), suffix),
                       fmt::format("{} · {}", path_to_text(*placed), timing));
  }
  if (cloud && !internal) notify_new_cloud_file(node, peer, stored);
  cloud_transfer::set_state(*node, rec, "received", size, timing, path_to_text(*placed));
  if (cloud && !internal) {
    if (const CloudApi* cloud_feature = node->published<CloudApi>()) cloud_feature->prepare_previews(node, stored);
  }
  co_return Json{{"ok", true}, {"name", stored}};
}

// Partial files that a receive or a copy left when the program stopped mid-way.
void remove_stale_partials(const fs::path& dir) {
  static const std::regex partial_name(R"(^\.[0-9a-f]{16}\.part$)");
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string n = it->path().filename().string();
    if (std::regex_match(n, partial_name) && it->is_regular_file(ec)) fs::remove(it->path(), ec);
  }
}

}  // namespace korvel
