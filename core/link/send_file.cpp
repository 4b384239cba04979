#include "core/link/send_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/runtime.h"
#include "core/link/device_names.h"
#include "core/link/framed.h"
#include "core/link/link_conn.h"
#include "core/link/own_request.h"
#include "core/link/request_server.h"

namespace korvel {

using Json = nlohmann::json;

// ---- SendSource --------------------------------------------------------------------------

Result<SendSource> SendSource::open(const std::filesystem::path& path) {
  // Opened without waiting, and only a regular file: a FIFO would hold the thread.
  return SendSource(TRY(open_for_reading(path)));
}

SendSource::SendSource(SendSource&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }

SendSource& SendSource::operator=(SendSource&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

SendSource::~SendSource() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::size_t> SendSource::read_at(uint64_t offset, std::span<uint8_t> out) const {
  for (;;) {
    ssize_t n = ::pread(fd_, out.data(), out.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return fail(Error::from_errno(errno, "чтение файла"));
  }
}

Result<std::optional<std::size_t>> SendSource::read_cached(uint64_t offset, std::span<uint8_t> out) const {
  iovec v{out.data(), out.size()};
  for (;;) {
    ssize_t n = ::preadv2(fd_, &v, 1, static_cast<off_t>(offset), RWF_NOWAIT);
    if (n >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(n));
    if (errno == EINTR) continue;
    // Not in memory, or a file system that cannot tell: the blocking pool reads it.
    if (errno == EAGAIN || errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL) {
      return std::optional<std::size_t>{};
    }
    return fail(Error::from_errno(errno, "чтение файла"));
  }
}

Result<uint64_t> SendSource::length() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return fail(Error::from_errno(errno, "чтение файла"));
  return static_cast<uint64_t>(st.st_size);
}

// ---- gates -------------------------------------------------------------------------------

Status stealth_gate_request(LinkNode& node, std::string_view device_id, std::string_view kind) {
  const std::optional<LinkKind> row = node.kinds.find(kind);
  if (node.stealth_is_on()) {
    if (row && row->sent_in_stealth) return {};
    return fail(ErrorKind::kDenied, "режим невидимки — связи с устройствами нет");
  }
  // A removed device is not held back by its stealth mark: it must still get its tombstone.
  bool target_stealth = false;
  {
    std::lock_guard lock(node.topo_mu);
    auto it = node.topo.find(std::string(device_id));
    target_stealth = it != node.topo.end() && it->second.stealth && !it->second.removed;
  }
  if (target_stealth && !(row && row->open_in_stealth)) return fail(ErrorKind::kDenied, "устройство в режиме невидимки");
  return {};
}

namespace {

// What a removed device is still sent: the check's "ping" (so that one which forgot us is
// forgotten in turn, and one back on line is handed its tombstone) and a "topo" of its own
// tombstone alone.
bool sent_to_removed(std::string_view device_id, std::string_view kind, const Json& request) {
  if (kind == "ping") return true;
  if (kind != "topo" || !request.contains("recs")) return false;
  auto recs = devrecs_from_value(request.at("recs"));
  return recs && recs->size() == 1 && recs->front().id == device_id && recs->front().removed;
}


// ---- the call ------------------------------------------------------------------------------

// The job holds the file and the buffer: a push cancelled while the read runs stops
// waiting for it and frees its frame, and the read must not write into that frame.
Result<std::size_t> read_chunk(std::shared_ptr<const SendSource> source, uint64_t offset,
                               std::shared_ptr<std::vector<uint8_t>> out) {
  return source->read_at(offset, std::span<uint8_t>(out->data(), out->size()));
}

// One chunk of the file into `buffer`: straight from memory where the bytes are there
// already, else on the blocking pool. A hop to the pool and back for each 64 KiB cost a
// push more than the read itself.
asio::awaitable<Result<std::size_t>> next_chunk(const FileSend& file, uint64_t offset,
                                                const std::shared_ptr<std::vector<uint8_t>>& buffer) {
  auto cached = file.file->read_cached(offset, std::span<uint8_t>(buffer->data(), buffer->size()));
  if (!cached) co_return fail(std::move(cached).error());
  if (*cached) co_return **cached;
  co_return co_await run_blocking(read_chunk, file.file, offset, buffer);
}

// One chunk onto the stream within the per-chunk limit. What the stream's send buffer
// takes at once is written then; only the rest waits, under the limit.
asio::awaitable<Status> write_chunk(p2p::SendStream& send, std::span<const uint8_t> chunk) {
  auto now = send.write_now(chunk);
  if (!now) co_return fail(std::move(now).error());
  if (*now == chunk.size()) co_return Status{};
  auto rest = send.write_all(chunk.subspan(*now));
  co_return co_await with_timeout(std::move(rest), kChunkWriteLimit);
}

// The file phase: the bytes from file->offset to the end of the file, through one buffer
// for the whole transfer, each chunk read and then written under the per-chunk limit.
// The stream's send buffer holds what the connection has not taken yet, so the next read
// overlaps with the sending of this chunk.
asio::awaitable<Status> push_bytes(Link node, p2p::SendStream& send, FileSend& file, bool& stalled) {
  auto buffer = std::make_shared<std::vector<uint8_t>>(kSendChunk);
  uint64_t sent = 0;
  MonoTime last = node->clock->mono_now();
  for (;;) {
    Result<std::size_t> n = co_await next_chunk(file, file.offset + sent, buffer);
    if (!n) co_return fail(std::move(n).error());
    if (*n == 0) {
      if (file.offset + sent == file.size) co_return Status{};
      co_return fail(ErrorKind::kInvalid, "файл изменился во время отправки");
    }
    Status written = co_await write_chunk(send, std::span<const uint8_t>(buffer->data(), *n));
    if (!written) {
      if (written.error().is(ErrorKind::kTimeout)) {
        stalled = true;
        co_return fail(ErrorKind::kTimeout, "{}: данные не уходят {} с", "передача зависла",
                       kChunkWriteLimit.count());
      }
      co_return written;
    }
    sent += *n;
    const MonoTime now = node->clock->mono_now();
    if (now > last && now - last > kProgressInterval) {
      last = now;
      if (file.ctx.report) file.ctx.report(file.ctx, file.offset + sent);
      if (file.ctx.tracked) {
        if (file.ctx.stopped && file.ctx.stopped(file.ctx))
          co_return fail(ErrorKind::kCancelled, "передача остановлена (пауза или отмена)");
        if (file.ctx.is_canceled && file.ctx.is_canceled(file.ctx))
          co_return fail(ErrorKind::kCancelled, "передача отменена");
      }
    }
  }
}

asio::awaitable<Result<Json>> exchange(Link node, p2p::Connection conn, const Json& request,
                                       std::optional<FileSend>& file, bool& stalled) {
  const bool with_file = file.has_value();
  Result<p2p::BiStream> opened = fail(ErrorKind::kOther, "");
  if (with_file) {
    auto open = conn.open_bi();
    opened = co_await with_timeout(std::move(open), kStreamOpenLimit);
    if (!opened && opened.error().is(ErrorKind::kTimeout)) {
      stalled = true;
      co_return fail(ErrorKind::kTimeout, "устройство не открыло поток за {} с", kStreamOpenLimit.count());
    }
  } else {
    opened = co_await conn.open_bi();
  }
  if (!opened) co_return fail(std::move(opened).error());
  p2p::SendStream send = std::move(opened->first);
  p2p::RecvStream recv = std::move(opened->second);

  Status sent = co_await send_json(send, request);
  if (sent && with_file) {
    sent = co_await push_bytes(node, send, *file, stalled);
    file.reset();  // the file is closed on every way out of the file phase
  }
  if (sent) sent = send.finish();
  // A receiver that stopped the stream (it refused the surplus of a file that grew) ends
  // the call with the stream's own error.
  if (!sent) co_return fail(std::move(sent).error());

  Result<Json> answer = fail(ErrorKind::kOther, "");
  if (with_file) {
    auto read = recv_json(recv);
    answer = co_await with_timeout(std::move(read), kFileAnswerLimit);
    if (!answer && answer.error().is(ErrorKind::kTimeout)) {
      stalled = true;
      co_return fail(ErrorKind::kTimeout, "устройство не подтвердило файл за {} с", kFileAnswerLimit.count());
    }
  } else {
    answer = co_await recv_json(recv);
  }
  if (!answer) co_return fail(std::move(answer).error());
  co_return own_answer_checked(std::move(*answer));
}

}  // namespace

asio::awaitable<Result<Json>> send_file(Link node, std::string device_id, Json request,
                                        std::optional<FileSend> file) {
  const std::string kind = request_kind(request);
  const bool with_file = file.has_value();
  if (Status gate = stealth_gate_request(*node, device_id, kind); !gate) co_return fail(std::move(gate).error());
  const bool to_removed = !with_file && sent_to_removed(device_id, kind, request);
  Result<p2p::Connection> conn = co_await link_connect(node, device_id, to_removed);
  if (!conn) co_return fail(std::move(conn).error());
  bool stalled = false;
  // Once only: a request lost with a connection the device's new run no longer knew fails
  // here, and the next request dials anew.
  Result<Json> answer = co_await exchange(node, *conn, request, file, stalled);
  if (answer) co_return answer;
  if (stalled) {
    conn->close(0, "stalled");
    node->env->log(fmt::format("link: соединение с {} зависло — переподключусь", short_id(device_id)));
    co_await conn_drop(node, device_id, *conn);
  } else if (conn->is_closed()) {
    co_await conn_drop(node, device_id, *conn);
  }
  co_return answer;
}

}  // namespace korvel
