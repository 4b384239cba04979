// The one client call of the own-device protocol: one request to an own device over its
// cached "korvel/link/1" connection, one answer, optionally with a pushed file.
//
// Wire exchange on one fresh bi-directional stream: the framed request; with a file, the
// file's raw bytes (exactly the announced count, from the resume offset on); the end of
// the sending direction; the framed answer. An answer object whose "error" is a text is a
// failure with exactly that text.
//
// With a file attached three limits hold: 45 s to open the stream, 45 s per written chunk,
// 120 s for the answer. When one runs out the connection counts as stalled: it is closed
// with code 0 and reason "stalled" and dropped from the cache, so the next request dials
// anew. Without a file the caller bounds the call.
//
// A cached connection that the device ends with a stateless reset belongs to an earlier
// run of a device that restarted: the request goes once more on a new connection, unless
// bytes of its file had already left.
//
// Progress of a file goes to the transfer context at most every 300 ms; with each report
// a tracked transfer checks whether its queue stopped (pause or cancel-all) and its own
// cancel.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "core/link/node.h"

namespace korvel {

inline constexpr std::chrono::seconds kStreamOpenLimit{45};
inline constexpr std::chrono::seconds kChunkWriteLimit{45};
inline constexpr std::chrono::seconds kFileAnswerLimit{120};
// One read of the file and one write to the stream, from the one buffer of the transfer.
inline constexpr std::size_t kSendChunk = 65'536;
inline constexpr std::chrono::milliseconds kProgressInterval{300};

// A file opened for reading, closed when destroyed. Reads block: run them on the
// blocking pool.
class SendSource {
 public:
  // Opens `path`; fails with the file system's text.
  static Result<SendSource> open(const std::filesystem::path& path);
  SendSource(SendSource&& o) noexcept;
  SendSource& operator=(SendSource&& o) noexcept;
  ~SendSource();
  // Up to out.size() bytes at `offset`; 0 at the end of the file.
  Result<std::size_t> read_at(uint64_t offset, std::span<uint8_t> out) const;
  // read_at of bytes already in memory, which never blocks: nullopt when the read would
  // have to wait for the disk. Runs on any thread.
  Result<std::optional<std::size_t>> read_cached(uint64_t offset, std::span<uint8_t> out) const;
  // The file's current length.
  Result<uint64_t> length() const;

 private:
  explicit SendSource(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The transfer context of the transfer queue, as far as this call reads it. The transit
// queue builds it; `report`, `stopped` and `is_canceled` are its progress note
// ("sending" and the bytes sent so far), its check for a pause or a cancel-all since the
// transfer was prepared, and its item-cancel check; any may be empty.
struct TrCtx {
  std::string id;
  bool tracked = false;
  std::function<void(const TrCtx& ctx, uint64_t sent)> report;
  std::function<bool(const TrCtx& ctx)> stopped;
  std::function<bool(const TrCtx& ctx)> is_canceled;
};

struct FileSend {
  // Shared with the read jobs of the blocking pool, which may outlive a cancelled push.
  std::shared_ptr<const SendSource> file;
  TrCtx ctx;
  uint64_t size = 0;  // the byte count the request announces
  // Resume: the bytes the receiver already holds. The file is sent from this offset on
  // and the call checks offset + sent against size; the request itself says so to the
  // receiver (the caller writes it).
  uint64_t offset = 0;
};

// Whether a request of kind `kind` may go out to `device_id` now, by the rules of the kind
// in this node's table (core/link/kinds.h): in stealth mode only the kinds sent in stealth
// mode go out («режим невидимки — связи с устройствами нет»); to a device recorded in
// stealth mode only the kinds open in stealth mode («устройство в режиме невидимки»). A
// kind the table does not list goes out in neither case. Never waits on the network.
Status stealth_gate_request(LinkNode& node, std::string_view device_id, std::string_view kind);

// Runs `a` and `b` at once on the caller's executor (its strand) and returns both values
// once both ended; an exception of either (a cancellation too) is rethrown.
template <typename A, typename B>
asio::awaitable<std::pair<A, B>> both_of(asio::awaitable<A> a, asio::awaitable<B> b) {
  namespace ex = asio::experimental;
  auto executor = co_await asio::this_coro::executor;
  auto group = ex::make_parallel_group(asio::co_spawn(executor, std::move(a), ex::deferred),
                                       asio::co_spawn(executor, std::move(b), ex::deferred));
  auto done = co_await std::move(group).async_wait(ex::wait_for_all(), asio::use_awaitable);
  if (std::get<1>(done)) std::rethrow_exception(std::get<1>(done));
  if (std::get<3>(done)) std::rethrow_exception(std::get<3>(done));
  std::pair<A, B> out(std::move(std::get<2>(done)), std::move(std::get<4>(done)));
  co_return out;
}

// Sends `request` to the own device and returns its answer (see the file comment).
asio::awaitable<Result<nlohmann::json>> send_file(Link node, std::string device_id,
                                                  nlohmann::json request,
                                                  std::optional<FileSend> file = std::nullopt);

}  // namespace korvel
