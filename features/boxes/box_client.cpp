// The clients' side of "korvel/box/1": one request to a device, the upload and the fetch
// of a sealed file copy, and the fire-and-forget notice.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "base/utf8.h"
#include "core/link/framed.h"
#include "core/link/node.h"
#include "core/link/ui_events.h"
#include "features/boxes/boxes_internal.h"

namespace korvel {
namespace {

using box::Json;

constexpr std::chrono::seconds kConnectLimit{10};
// Covers the whole exchange on an open connection, from opening the stream to the answer, and
// starts after the connect limit, so a request may take about 30 seconds in all.
constexpr std::chrono::seconds kAnswerLimit{20};
constexpr std::chrono::milliseconds kProgressEvery{400};

// Bytes [offset, offset + n) of the file, fewer at its end (blocking).
Result<std::vector<uint8_t>> read_piece(std::filesystem::path path, uint64_t offset, size_t n) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::from_errno(errno, fmt::format("не открыть {}", path_to_text(path))));
  std::vector<uint8_t> out(n);
  size_t got = 0;
  while (got < n) {
    // pread takes its position explicitly and may return less than asked, so the loop goes on from
    // offset + got.
    ssize_t r = ::pread(fd, out.data() + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      // Saved first, because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return fail(Error::from_errno(e, fmt::format("не прочитать {}", path_to_text(path))));
    }
    // End of file. The buffer is then cut to what was read, so an offset at or past the end yields
    // an empty piece, which box_upload_file takes as its stop.
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

}  // namespace

// Appends `bytes` to the file, creating it (blocking); shared with the server's upload.
Status box_append(std::filesystem::path path, std::vector<uint8_t> bytes) {
  // O_APPEND puts the bytes at the current end whatever the caller believes the length to be;
  // callers that track an offset must keep it equal to the file's length. The mode 0600 applies
  // only when the file is created.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Error::from_errno(errno, fmt::format("не открыть {}", path_to_text(path))));
  size_t done = 0;
  // write may take only part of the bytes, so the loop continues after those done. An error midway
  // leaves the part already written in the file.
  while (done < bytes.size()) {
    ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      int e = errno;
      ::close(fd);
      return fail(Error::from_errno(e, fmt::format("не записать {}", path_to_text(path))));
    }
    done += static_cast<size_t>(w);
  }
  ::close(fd);
  return {};
}

// Any failure reads as 0, so a file that does not exist yet simply means that nothing has been
// received.
uint64_t box_file_length(const std::filesystem::path& path) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<uint64_t>(n);
}

// Prefers the ticket, which can carry more than the key, but only when its device matches "id" or
// no "id" is given. A ticket that does not parse or names another device is ignored, and the
// address then holds the key alone.
Result<p2p::NodeAddr> device_addr_from_json(const Json& device) {
  const auto id = box::text(device, "id");
  if (const Json* t = box::member(device, "ticket"); t && t->is_string()) {
    auto addr = p2p::Ticket::parse(t->get_ref<const std::string&>());
    if (addr && (!id || addr->id.to_hex() == *id)) return *addr;
  }
  auto key = p2p::NodeId::parse(id.value_or(std::string()));
  if (!key) return fail(ErrorKind::kInvalid, "неверный ключ устройства");
  return p2p::NodeAddr{*key, std::nullopt, {}};
}

// One request and one answer on a fresh stream of an existing connection, without a time limit of
// its own; box_holder_connection adds one.
asio::awaitable<Result<Json>> box_exchange(p2p::Connection connection, Json request) {
  auto bi = co_await connection.open_bi();
  if (!bi) co_return fail(std::move(bi).error());
  Status sent = co_await send_json(bi->first, request);
  if (!sent) co_return fail(std::move(sent).error());
  // Ends the sending side before waiting, so the other side can see that the request is complete.
  Status finished = bi->first.finish();
  if (!finished) co_return fail(std::move(finished).error());
  co_return co_await recv_json(bi->second);
}

// Opens a connection for one request, closes it again and returns the answer, with a refusal from
// the device turned into an error.
asio::awaitable<Result<Json>> box_holder_connection(Link node, p2p::NodeAddr address, Json request) {
  // Checked before the endpoint is used, so no connection is attempted in this mode.
  if (node->stealth_is_on()) co_return fail(ErrorKind::kDenied, "{}", kBoxStealth);
  p2p::Endpoint endpoint = node->endpoint;
  auto conn = co_await with_timeout(endpoint.connect(std::move(address), std::string(kBoxAlpn)), kConnectLimit);
  if (!conn) {
    if (conn.error().is(ErrorKind::kTimeout)) {
      co_return fail(ErrorKind::kTimeout, "устройство не ответило за {} с", kConnectLimit.count());
    }
    co_return fail(ErrorKind::kClosed, "нет связи с устройством: {:#}", conn.error());
  }
  auto answer = co_await with_timeout(box_exchange(*conn, std::move(request)), kAnswerLimit);
  // Closed before the result is examined, so the failure paths below need no close of their own.
  conn->close(0, "done");
  if (!answer) {
    if (answer.error().is(ErrorKind::kTimeout)) {
      co_return fail(ErrorKind::kTimeout, "устройство не ответило за {} с", kAnswerLimit.count());
    }
    co_return fail(std::move(answer).error());
  }
  // An answer that arrived and parsed may still be a refusal, and must not be returned as success.
  if (auto refused = answer_error(*answer, box::kFixedTexts)) co_return fail(std::move(*refused));
  co_return std::move(*answer);
}

// Returns at once. The task holds a shared reference that keeps the node alive until it ends, so
// the node must already be owned by a shared_ptr.
void box_notify_task(LinkNode& node, p2p::NodeAddr address, Json request) {
  spawn(node.executor,
        [n = node.shared_from_this(), address = std::move(address),
         request = std::move(request)]() -> asio::awaitable<Result<Json>> {
          // A notice that does not arrive is logged by spawn under the task's name.
          co_return co_await box_holder_connection(n, address, request);
        },
        "box notice");
}

// The size of a sealed copy: 4 bytes, 44 for each chunk begun, and the plain bytes. An empty file
// still counts one chunk, giving 48; one byte more than a full chunk counts two, giving 92 plus
// the plain size.
uint64_t box_sealed_size(uint64_t plain) {
  const uint64_t chunks = std::max<uint64_t>(1, (plain + box::kChunk - 1) / box::kChunk);
  return 4 + 44 * chunks + plain;
}

// Sends a JSON request and then, on the same stream, the raw file bytes from `offset` on. The
// connection is left open, and the answer is returned as received: a refusal in it is for the
// caller to detect.
asio::awaitable<Result<Json>> box_upload_file(p2p::Connection connection, std::filesystem::path path, std::string id,
                                             std::string tag, uint64_t offset) {
  auto bi = co_await connection.open_bi();
  if (!bi) co_return fail(std::move(bi).error());
  Json request{{"t", "box_file"}, {"id", id}, {"tag", tag}, {"offset", offset}};
  Status sent = co_await send_json(bi->first, request);
  if (!sent) co_return fail(std::move(sent).error());
  for (uint64_t at = offset;;) {
    // One piece is read on the blocking pool and sent before the next is read, so memory use stays
    // at one chunk however large the file is. If `offset` is already the file's end, only the
    // request goes out.
    auto piece = co_await run_blocking(read_piece, path, at, box::kChunk);
    if (!piece) co_return fail(std::move(piece).error());
    if (piece->empty()) break;
    at += piece->size();
    Status wrote = co_await bi->first.write_all(std::span<const uint8_t>(*piece));
    if (!wrote) co_return fail(std::move(wrote).error());
  }
  Status finished = bi->first.finish();
  if (!finished) co_return fail(std::move(finished).error());
  co_return co_await recv_json(bi->second);
}

// Continues a download into `partial`. On entry `have` must equal that file's length, because
// pieces are appended; it is a reference, so the caller's variable must outlive the coroutine.
// After a broken transfer it shows where to resume.
asio::awaitable<Status> box_fetch_file(p2p::Connection connection, std::string id, uint64_t& have,
                                       std::filesystem::path partial, Link node, std::string contact,
                                       uint64_t announced) {
  auto bi = co_await connection.open_bi();
  if (!bi) co_return fail(std::move(bi).error());
  Json request{{"t", "box_get"}, {"id", id}, {"offset", have}};
  Status sent = co_await send_json(bi->first, request);
  if (!sent) co_return fail(std::move(sent).error());
  Status finished = bi->first.finish();
  if (!finished) co_return fail(std::move(finished).error());
  auto answer = co_await recv_json(bi->second);
  if (!answer) co_return fail(std::move(answer).error());
  if (auto refused = answer_error(*answer, box::kFixedTexts)) co_return fail(std::move(*refused));
  // A missing or malformed size becomes 0 and is rejected below.
  const uint64_t size = box::whole(*answer, "size").value_or(0);
  // A copy larger than the announced file can be sealed to is another file: nothing of it
  // is written, whatever the holder sends.
  if (size == 0 || have > size || size > box_sealed_size(announced)) {
    // The partial file and the count are reset together, so another attempt starts from the first
    // byte instead of appending to foreign data.
    std::error_code ec;
    std::filesystem::remove(partial, ec);
    have = 0;
    co_return fail(ErrorKind::kInvalid, "{}", kBoxOtherFile);
  }
  std::vector<uint8_t> buffer(box::kChunk);
  MonoTime last = node->clock->mono_now();
  while (have < size) {
    auto n = co_await bi->second.read_some(std::span<uint8_t>(buffer));
    if (!n) co_return fail(std::move(n).error());
    if (*n == 0) break;
    // Bytes beyond the stated size are dropped, so the file cannot outgrow it.
    const size_t take = static_cast<size_t>(std::min<uint64_t>(*n, size - have));
    std::vector<uint8_t> piece(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(take));
    // Awaited before `have` moves: the pieces land in order, and bytes from a failed write are not
    // counted.
    Status wrote = co_await run_blocking(box_append, partial, std::move(piece));
    if (!wrote) co_return fail(std::move(wrote).error());
    have += take;
    const MonoTime now = node->clock->mono_now();
    if (now - last >= kProgressEvery) {
      // Scales sealed progress to the announced size: with 1000 announced and 524 of 1048 sealed
      // bytes received, `got` is 500. The product is taken in 128 bits so that it cannot overflow.
      const auto got = static_cast<uint64_t>(static_cast<unsigned __int128>(announced) * have / size);
      emit_ui_event(*node, Json{{"type", "comm_filegot"}, {"id", contact}, {"msg", id}, {"got", got}, {"size", announced}});
      last = now;
    }
  }
  // Also reached without reading when everything was already there. A stream that ended early
  // gives an error but keeps the partial file.
  if (have >= size) co_return Status{};
  co_return fail(ErrorKind::kClosed, "передача оборвалась ({} из {} байт)", have, size);
}

}  // namespace korvel
