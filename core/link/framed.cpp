#include "core/link/framed.h"

#include <array>
#include <span>
#include <string>
#include <vector>

namespace korvel {

namespace {

Error read_error(const Error& cause) {
  // The caller sees one line; the stream's own kind is kept for branching.
  return Error(cause.kind(), "чтение: " + cause.long_text());
}

}  // namespace

std::string frame_bytes(const json::Json& value) {
  std::string body = json::dump_compact(value);
  const auto n = static_cast<uint32_t>(body.size());
  std::string out;
  out.reserve(4 + body.size());
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  out += body;
  return out;
}

asio::awaitable<Status> send_json(p2p::SendStream& send, const json::Json& value) {
  std::string body = json::dump_compact(value);
  if (body.size() > kFrameMax) co_return fail(ErrorKind::kLimit, "сообщение длиннее 8 МиБ");
  const auto n = static_cast<uint32_t>(body.size());
  const char header[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                          static_cast<char>(n)};
  // One write for the length and the body: each write is a trip to the I/O thread and back,
  // and a short frame then leaves in one packet.
  body.insert(0, header, sizeof header);
  co_return co_await send.write_all(std::string_view(body));
}

asio::awaitable<Status> send_json_last(p2p::SendStream& send, const json::Json& value) {
  Status sent = co_await send_json(send, value);
  if (sent) sent = send.finish();
  co_return sent;
}

asio::awaitable<Result<json::Json>> request_on_stream(p2p::Connection conn, json::Json request) {
  auto bi = co_await conn.open_bi();
  if (!bi) co_return fail(std::move(bi).error());
  Status sent = co_await send_json(bi->first, request);
  if (!sent) co_return fail(std::move(sent).error());
  (void)bi->first.finish();  // a finish fails only on a stream already broken, which the read below reports
  co_return co_await recv_json(bi->second);
}

asio::awaitable<Result<json::Json>> recv_json(p2p::RecvStream& recv, std::size_t max_len) {
  if (max_len > kFrameMax) max_len = kFrameMax;
  std::array<uint8_t, 4> header{};
  Status got = co_await recv.read_exact(std::span<uint8_t>(header));
  if (!got) co_return fail(read_error(got.error()));
  const std::size_t len = (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) |
                          (std::size_t{header[2]} << 8) | std::size_t{header[3]};
  if (len > max_len) co_return fail(ErrorKind::kLimit, "слишком длинный заголовок");
  std::vector<uint8_t> body(len);
  got = co_await recv.read_exact(std::span<uint8_t>(body));
  if (!got) co_return fail(read_error(got.error()));
  json::ReadOptions options;
  options.duplicates = json::DuplicateKeys::kLaterWins;
  auto value = json::parse(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()),
                           options);
  if (!value) co_return fail(std::move(value).error());
  co_return std::move(*value);
}

}  // namespace korvel
