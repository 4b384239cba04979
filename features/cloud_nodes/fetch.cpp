/*
 * Moves Cloud files between devices over a link stream, one file per stream. The asking side sends
 * a JSON request and closes its half; serve_get answers with a JSON head holding the size, then
 * the raw bytes, then the end of the stream. recv_file_part reads that into a partial file and
 * renames it once the byte count matches the head. fetch_file sits on top and picks the source:
 * the family Cloud, this device's own files or another device.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/runtime.h"
#include "base/utf8.h"
#include "core/link/device_names.h"
#include "core/link/file_names.h"
#include "core/link/framed.h"
#include "core/link/link_conn.h"
#include "core/link/node.h"
#include "core/link/send_file.h"
#include "core/vault_content.h"
#include "core/vault_files.h"
#include "features/cloud/cloud_internal.h"
#include "features/cloud_nodes/cloud_nodes.h"
#include "features/cloud_nodes/cloud_nodes_internal.h"
#include "features/delivery/delivery.h"
#include "features/famcloud/famcloud.h"
#include "platform/os/fd.h"

namespace korvel {
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

constexpr std::size_t kGetBuffer = 65'536;
constexpr std::chrono::seconds kGetDrainLimit{30};
constexpr std::chrono::milliseconds kGetProgressEvery{300};

// Takes its arguments by value because it runs through run_blocking, away from the coroutine that
// started it. The shared_ptr keeps the vault alive for as long as the decryption lasts.
Status decrypt_job(std::shared_ptr<Vault> vault, std::string id, fs::path dest) {
  return vault_file_read(*vault, id, dest);
}

}  // namespace

asio::awaitable<Result<Json>> serve_get(LinkRequest& r) {
  // A request without "name" is handled as an empty name, and goes through the same lookup as any
  // other.
  const std::string name = json::member_as<std::string>(r.req, "name").value_or("");
  auto path = cloud_file_path(r.node->cloud_dir, name);
  if (!path) co_return Json{{"error", "файла нет в Облаке"}};
  // From here on a failure ends the request without an answer; the request task logs it.
  r.answered = true;
  OwnedFd fd(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) co_return fail(Error::from_errno(errno, fmt::format("не открыть {}", path_to_text(*path))));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) co_return fail(Error::from_errno(errno, "чтение файла"));
  // The size is a snapshot. If the file grows or shrinks while it is being sent, the receiver
  // counts a different number of bytes and rejects the copy.
  const Json head{{"ok", true}, {"size", static_cast<uint64_t>(st.st_size)}};
  if (Status sent = co_await send_json(r.send, head); !sent) co_return fail(std::move(sent).error());
  std::vector<uint8_t> buffer(kGetBuffer);
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) co_return fail(Error::from_errno(errno, "чтение файла"));
    if (n == 0) break;
    // The next read waits for this write, so one buffer serves the whole file and a slow peer
    // slows the reading down instead of filling memory.
    Status w = co_await r.send.write_all(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)));
    if (!w) co_return fail(std::move(w).error());
  }
  // Marks the end of the file for the peer, whose read then returns 0.
  if (Status f = r.send.finish(); !f) co_return fail(std::move(f).error());
  // The answer is out: a peer slow to take it is let go at the limit.
  (void)co_await with_timeout(r.send.stopped(), kGetDrainLimit);
  co_return Json::object();
}

// Fetches `name` from `device` into `dest`. The folder of `dest` must exist already, since the
// partial file is created in it; fetch_file sees to that.
asio::awaitable<Status> recv_file_part(Link node, std::string device, std::string name, fs::path dest) {
  auto conn = co_await link_connect(node, device);
  if (!conn) co_return fail(std::move(conn).error());
  auto opened = co_await conn->open_bi();
  if (!opened) co_return fail(std::move(opened).error());
  p2p::SendStream send = std::move(opened->first);
  p2p::RecvStream recv = std::move(opened->second);
  const Json request{{"t", "get"}, {"name", name}};
  if (Status sent = co_await send_json(send, request); !sent) co_return fail(std::move(sent).error());
  if (Status f = send.finish(); !f) co_return fail(std::move(f).error());
  auto read = co_await recv_json(recv);
  if (!read) co_return fail(std::move(read).error());
  Json answer = std::move(*read);
  // This is how a file missing on the other side arrives. The peer's text is passed as an
  // argument, not as the format string, so braces in it are not interpreted.
  if (auto err = json::member_as<std::string>(answer, "error")) co_return fail(ErrorKind::kRefused, "{}", *err);
  // A head without "size" counts as 0, and then only an empty body passes the length check below.
  const uint64_t size = json::member_as<uint64_t>(answer, "size").value_or(0);
  // A partial file of its own: two fetches into one folder ("a.jpg" and "a.png", or one
  // file twice) never write into each other.
  const fs::path part = partial_path_for(dest.parent_path());
  OwnedFd out(::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (out.get() < 0) co_return fail(Error::from_errno(errno, fmt::format("не создать {}", path_to_text(part))));
  // Taken before the first byte, so that transfer_halted can tell a pause or cancel that comes
  // during this transfer from an earlier one.
  const uint64_t epoch = transfer_generation(*node);
  const std::string download_id = cloud_batch_id();
  transfer_note_state(node, false, download_id, "receiving", size, 0);
  uint64_t received = 0;
  MonoTime last = node->clock->mono_now();
  std::vector<uint8_t> buffer(kGetBuffer);
  // Reads against its name: a Status tests true on success, so `failed` is true while all is well
  // and `!failed` means an error was stored.
  Status failed;
  for (;;) {
    auto n = co_await recv.read_some(std::span<uint8_t>(buffer));
    if (!n) {
      failed = fail(std::move(n).error());
      break;
    }
    if (*n == 0) break;
    received += *n;
    size_t off = 0;
    // write() may take part of the data. If 40,000 of 65,536 bytes go out, the next turn writes
    // the remaining 25,536 from offset 40,000.
    while (off < *n) {
      ssize_t w = ::write(out.get(), buffer.data() + off, *n - off);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        failed = fail(Error::from_errno(errno, "запись файла"));
        break;
      }
      off += static_cast<size_t>(w);
    }
    // The break in the write loop leaves just that loop; this one ends the receive.
    if (!failed) break;
    const MonoTime now = node->clock->mono_now();
    // Limits progress reports to one per 300 ms. With chunks arriving 100, 250 and 310 ms after
    // the last report, only the third is reported. A pause or cancel is looked for at the same
    // moments.
    if (now > last && now - last > kGetProgressEvery) {
      last = now;
      transfer_note_state(node, false, download_id, "receiving", size, received);
      if (transfer_halted(*node, epoch)) {
        failed = fail(ErrorKind::kCancelled, "передача остановлена (пауза или отмена)");
        break;
      }
    }
  }
  // The data must be on disk before the rename, or a crash could leave the final name on a file
  // whose content was never written.
  if (failed && ::fsync(out.get()) != 0) failed = fail(Error::from_errno(errno, "запись на диск"));
  transfer_note_state(node, false, download_id, failed && received == size ? "received" : "error", size, received);
  ::close(out.release());
  if (!failed) {
    ::unlink(part.c_str());
    co_return failed;
  }
  // A clean end of the stream doesn't prove the file is whole: 900 bytes received against a head
  // that says 1000 is an error.
  if (received != size) {
    ::unlink(part.c_str());
    co_return fail(ErrorKind::kInvalid, "файл оборвался: {} из {} байт", received, size);
  }
  // Both paths are in the same folder, so the rename is atomic and replaces an earlier fetched
  // copy in one step.
  if (::rename(part.c_str(), dest.c_str()) != 0) {
    co_return fail(Error::from_errno(errno, fmt::format("не переместить в {}", path_to_text(dest))));
  }
  co_return Status{};
}

asio::awaitable<Result<fs::path>> fetch_file(Link node, std::string device, std::string name) {
  if (device.starts_with("fc:")) {
    const FamcloudApi* family = node->published<FamcloudApi>();
    if (!family) co_return fail(ErrorKind::kUnsupported, "Облако для Семьи ещё не поддерживается в этой сборке");
    co_return co_await family->fetch(node, std::move(device), std::move(name));
  }
  const fs::path open_cache = node->data_dir / "cache" / "open";
  if (device == own_id(*node)) {
    // Returns the path of the Cloud file itself, not a copy, so a caller that changes or deletes
    // it changes the Cloud.
    if (auto p = cloud_file_path(node->cloud_dir, name)) co_return *p;
    // Else a file of this device's encrypted Cloud, decrypted into the open cache.
    std::optional<Entry> entry = node->vault ? vault_file_find_local(*node->vault, name) : std::nullopt;
    if (!entry) co_return fail(ErrorKind::kNotFound, "файла нет");
    // The entry id gets a folder of its own, so two entries with the same name don't overwrite
    // each other in the cache.
    const fs::path dest = open_cache / entry->id / safe_file_name(entry->name);
    if (Status read = co_await run_blocking(decrypt_job, node->vault, entry->id, dest); !read) {
      co_return fail(std::move(read).error());
    }
    co_return dest;
  }
  const fs::path dir = open_cache / utf8_cut(device, 10);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) co_return fail(Error::from_errno(ec.value(), fmt::format("не создать папку {}", path_to_text(dir))));
  // The cleaned name is for the local path alone. The request below carries the name as given,
  // since that is what the other device looks up.
  const fs::path dest = dir / clean_file_name(name);
  if (Status got = co_await recv_file_part(node, device, name, dest); !got) co_return fail(std::move(got).error());
  co_return dest;
}

}  // namespace korvel
