// The window feed on 127.0.0.1: its accept loop, and one HTTP request per connection
// answered with the opened file (or a byte range of it) from this disk or relayed from
// the storage device.
#include <cerrno>
#include <chrono>
#include <fstream>
#include <system_error>

#include <asio/experimental/as_tuple.hpp>
#include <asio/error.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "base/json.h"
#include "base/utf8.h"
#include "core/crypto.h"
#include "core/link/device_names.h"
#include "features/media/media.h"
#include "features/media/media_internal.h"

namespace korvel {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using asio::ip::tcp;

namespace {

// With this token a failed socket operation comes back as an error_code in the result tuple
// instead of an exception, so the code below can tell a closed window from a real failure by
// looking at `ec`.
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr size_t kHeadPiece = 2048;
// Checked before a piece is appended, so it is a threshold and not an exact cap: a head of 16384
// bytes may still take one more piece of 2048 and reach 18432.
constexpr size_t kHeadMax = 16384;
// The window sends its request at once; a connection that never does is not kept.
constexpr auto kHeadLimit = std::chrono::seconds(30);
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// Limits handed to media_exchange: this one for reading a byte range, the next for a video
// fragment.
constexpr auto kReadWait = std::chrono::seconds(30);
constexpr auto kFragmentWait = std::chrono::seconds(90);
// Relayed copies of more than this many bytes leave a speed line in the log; exactly 4194304 bytes
// does not.
constexpr uint64_t kNoteOver = 4194304;

constexpr std::string_view kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";


// async_write goes on until the whole span is sent or an error comes, so a success means that
// nothing was left over. The span is not copied: the caller's buffer has to live until the
// co_await returns.
asio::awaitable<Status> sock_write(tcp::socket& sock, std::span<const uint8_t> data) {
  auto [ec, n] = co_await asio::async_write(sock, asio::buffer(data.data(), data.size()), kAsTuple);
  if (ec) co_return fail(media_socket_error(ec, "запись в окно"));
  co_return Status{};
}
// The same for text, whose bytes go out as they are, with no terminator added.
asio::awaitable<Status> sock_write(tcp::socket& sock, std::string_view text) {
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  Status sent = co_await sock_write(sock, bytes);
  co_return sent;
}

// The bytes up to the blank line; nothing when the window closed first or sent too much.
asio::awaitable<Result<std::optional<std::string>>> read_head(tcp::socket& sock) {
  std::string head;
  head.reserve(kHeadPiece);
  char piece[kHeadPiece];
  for (;;) {
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(piece), kAsTuple);
    // A window that closes before the blank line is no error: the empty optional makes
    // media_window_conn end the connection without an answer and without a log line.
    if (ec == asio::error::eof || (!ec && n == 0)) co_return std::optional<std::string>();
    if (ec) co_return fail(media_socket_error(ec, "чтение запроса окна"));
    if (head.size() > kHeadMax) co_return std::optional<std::string>();
    head.append(piece, n);
    // The whole text is searched again after each piece, because the four bytes of the blank line
    // may be split between two reads. Whatever followed the blank line in the same piece stays in
    // the returned string.
    if (head.find("\r\n\r\n") != std::string::npos) co_return std::optional<std::string>(std::move(head));
  }
}

// The parts of the request that the feed acts on, as owned strings, so they outlive the text they
// were cut from. `range` stays empty when there was no such header, which is different from a
// header with an empty value.
struct WindowRequest {
  std::string method;
  std::string path;
  std::optional<std::string> range;
};

// Cuts the head line by line. "GET /m/T/7/s3.m4s HTTP/1.1" gives the method "GET" and the path
// "/m/T/7/s3.m4s"; a first line without a space leaves the path empty, which parse_path then
// answers with an empty id and the window sees as 404.
WindowRequest parse_head(const std::string& raw) {
  // `rest` and the lines taken from it are views into this string, so it has to stay alive and
  // unchanged until the function returns.
  const std::string text = utf8_sanitize(raw);
  WindowRequest req;
  std::string_view rest = text;
  auto next_line = [&rest]() {
    const auto end = rest.find("\r\n");
    std::string_view line = rest.substr(0, end);
    // Without a further line break the remainder becomes empty, and this is what ends the header
    // loop below.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    return line;
  };
  const std::string_view first = next_line();
  const auto sp1 = first.find(' ');
  req.method = std::string(first.substr(0, sp1));
  if (sp1 != std::string_view::npos) {
    const std::string_view after = first.substr(sp1 + 1);
    req.path = std::string(after.substr(0, after.find(' ')));
  }
  while (!rest.empty()) {
    const std::string_view line = next_line();
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(media_trim(line.substr(0, colon)));
    // Header names are case-insensitive, so "Range" and "RANGE" must both match. The cast to
    // unsigned char is needed because tolower is undefined for negative values, which bytes above
    // 127 can be.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "range") {
      req.range = std::string(media_trim(line.substr(colon + 1)));
      // The first range header wins; later ones are not looked at.
      break;
    }
  }
  return req;
}

// "/m/{token}/{id}[/{part}]": the id and the part; an empty id on any mismatch.
std::pair<std::string, std::string> parse_path(std::string_view path, std::string_view token) {
  if (!path.starts_with("/m/")) return {};
  path.remove_prefix(3);
  const auto slash = path.find('/');
  if (slash == std::string_view::npos) return {};
  // Compared in constant time: the token is what keeps other local programs out.
  if (!equal_ct(path.substr(0, slash), token)) return {};
  path.remove_prefix(slash + 1);
  const auto cut = path.find('/');
  if (cut == std::string_view::npos) return {std::string(path), {}};
  return {std::string(path.substr(0, cut)), std::string(path.substr(cut + 1))};
}

// "s{n}.m4s" with an optional "+" before the digits.
std::optional<uint64_t> segment_number(std::string_view part) {
  if (!part.starts_with("s") || !part.ends_with(".m4s")) return std::nullopt;
  // The five characters taken off are the "s" and ".m4s"; the check above guarantees at least that
  // many, so the subtraction cannot wrap. For "s12.m4s", 7 - 5 leaves the two characters "12".
  return media_decimal(part.substr(1, part.size() - 5));
}

// Answers with a plain text that explains the failure. Content-Length is the size in bytes, as
// HTTP wants it, so Cyrillic text in UTF-8 counts two bytes a letter. It can be used only while no
// other response head has been sent on the socket.
asio::awaitable<Status> media_http_500(tcp::socket& sock, std::string_view text) {
  const std::string head = fmt::format(
      "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
      "Access-Control-Allow-Origin: *\r\nConnection: close\r\n\r\n",
      text.size());
  auto head_sent = co_await sock_write(sock, head);
  if (!head_sent) co_return fail(std::move(head_sent).error());
  Status sent = co_await sock_write(sock, text);
  co_return sent;
}

// Up to `length` bytes of the stream to the window; the count copied.
asio::awaitable<Result<uint64_t>> relay_copy(p2p::RecvStream& from, tcp::socket& sock, uint64_t length) {
  std::vector<uint8_t> buf(kMediaCopyBuffer);
  uint64_t copied = 0;
  while (copied < length) {
    // Never asks for more than is still owed, because bytes past `length` would go beyond the
    // announced Content-Length.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(length - copied, buf.size()));
    auto n = co_await from.read_some(std::span<uint8_t>(buf.data(), want));
    if (!n) co_return fail(std::move(n).error());
    if (*n == 0) break;
    auto piece_sent = co_await sock_write(sock, std::span<const uint8_t>(buf.data(), *n));
    if (!piece_sent) co_return fail(std::move(piece_sent).error());
    copied += *n;
  }
  co_return copied;
}

// Serves a piece of converted video: with an `index` that segment, without one the initialization
// part. The exchange comes before the response head, so a refusal by the storage device can still
// reach the window as a 500 with its text.
asio::awaitable<Status> serve_fragment(tcp::socket& sock, Link node, const MediaItem& item, const std::string& method,
                                       std::optional<uint64_t> index) {
  // A set path means that the file lies on this disk, and fragments are served only from a storage
  // device.
  if (item.path) {
    Status sent = co_await media_http_500(sock, "на этом устройстве нет FFmpeg — видео только как есть");
    co_return sent;
  }
  Json request{{"t", index ? "seg" : "init"}, {"name", item.name}, {"mode", item.mode}};
  if (index) request["index"] = *index;
  auto exchanged = co_await media_exchange(node, item.device, std::move(request),
                                           std::chrono::duration_cast<MonoDuration>(kFragmentWait));
  if (!exchanged) co_return fail(std::move(exchanged).error());
  // The answer and its stream are kept together in this frame until the copy is over, as
  // relay_copy reads from the stream by reference.
  auto ex = std::move(*exchanged);
  if (auto e = json::member_as<std::string>(ex.answer, "error")) {
    Status sent = co_await media_http_500(sock, *e);
    co_return sent;
  }
  const Json* len = json::member_ptr(ex.answer, "len");
  const uint64_t length = len && len->is_number_unsigned() ? len->get<uint64_t>() : 0;
  const std::string head = fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nContent-Length: {}\r\n"
      "Access-Control-Allow-Origin: *\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n",
      length);
  auto head_sent = co_await sock_write(sock, head);
  if (!head_sent) co_return fail(std::move(head_sent).error());
  // HEAD gets the same head, with the real length from the storage device, but no body.
  if (method == "HEAD") co_return Status{};
  auto relayed = co_await relay_copy(ex.stream.second, sock, length);
  if (!relayed) co_return fail(std::move(relayed).error());
  co_return Status{};
}

// Runs after media_window_conn has sent the response head, so a failure can no longer become an
// HTTP status: it ends the connection and goes to the caller as an error.
asio::awaitable<Status> copy_local(tcp::socket& sock, const fs::path& path, uint64_t start, uint64_t length) {
  std::ifstream in(path, std::ios::binary);
  if (!in) co_return fail(Error::from_errno(errno, fmt::format("«{}» не открылся", path_to_text(path.filename()))));
  in.seekg(static_cast<std::streamoff>(start));
  std::vector<uint8_t> buf(kMediaCopyBuffer);
  uint64_t left = length;
  while (left > 0 && in) {
    in.read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(std::min<uint64_t>(left, buf.size())));
    // The last read of a file may come up short and put the stream into a failed state, yet gcount
    // still tells how many bytes arrived. They are sent first, and only then does the loop
    // condition see the state.
    const auto n = static_cast<size_t>(in.gcount());
    if (n == 0) break;
    auto piece_sent = co_await sock_write(sock, std::span<const uint8_t>(buf.data(), n));
    if (!piece_sent) co_return fail(std::move(piece_sent).error());
    left -= n;
  }
  co_return Status{};
}

// The relayed counterpart of copy_local, also run after the response head. For this reason a
// refusal from the storage device is returned as an error here, while serve_fragment can still
// turn it into a 500.
asio::awaitable<Status> copy_relayed(tcp::socket& sock, Link node, const MediaItem& item, uint64_t start,
                                     uint64_t length) {
  Json request{{"t", "read"}, {"name", item.name}, {"offset", start}, {"len", length}};
  auto exchanged = co_await media_exchange(node, item.device, std::move(request),
                                           std::chrono::duration_cast<MonoDuration>(kReadWait));
  if (!exchanged) co_return fail(std::move(exchanged).error());
  auto ex = std::move(*exchanged);
  if (auto e = json::member_as<std::string>(ex.answer, "error")) co_return fail(ErrorKind::kRefused, "{}", *e);
  const auto began = std::chrono::steady_clock::now();
  auto relayed = co_await relay_copy(ex.stream.second, sock, length);
  if (!relayed) co_return fail(std::move(relayed).error());
  const uint64_t copied = std::move(*relayed);
  const double seconds =
      std::max(0.001, std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
  if (copied > kNoteOver) {
    const double mib = static_cast<double>(copied) / 1048576.0;
    node->env->log(fmt::format("media: «{}» с {}: {} МБ за {:.1f} с — {:.1f} МБ/с", item.name, short_id(item.device),
                               copied / 1048576, seconds, mib / seconds));
  }
  co_return Status{};
}

}  // namespace

// Keeps the system's error number where there is one, since media_window_gone recognizes a closed
// window by it. Errors of other categories have no errno meaning and keep just their message.
Error media_socket_error(const std::error_code& ec, std::string_view what) {
  if (ec.category() == asio::error::get_system_category() || ec.category() == std::system_category()) {
    return Error::from_errno(ec.value(), std::string(what));
  }
  return Error(ErrorKind::kIo, fmt::format("{}: {}", what, ec.message()));
}

// Looks through the whole chain of causes, because the socket error may be wrapped in others by
// the time it gets here. The accept loop uses the answer to leave such endings out of the log.
bool media_window_gone(const Error& e) {
  for (const Error* c = &e; c; c = c->cause()) {
    if (c->sys_errno() == EPIPE || c->sys_errno() == ECONNRESET) return true;
  }
  return false;
}

// Serves one request and returns; the answers carry "Connection: close". `sock` is a reference, so
// the caller must keep the socket alive until this coroutine ends. An unknown id, a wrong token
// and an unsupported method all get the same 404.
asio::awaitable<Status> media_window_conn(tcp::socket& sock, Link node, std::string token) {
  // The limit covers the whole head, not each read, so sending it byte by byte does not extend the
  // time.
  auto head = co_await with_timeout(read_head(sock), std::chrono::duration_cast<MonoDuration>(kHeadLimit));
  if (!head) {
    if (is_timeout_error(head.error())) co_return Status{};
    co_return fail(std::move(head).error());
  }
  if (!*head) co_return Status{};
  const WindowRequest req = parse_head(**head);
  const std::pair<std::string, std::string> where = parse_path(req.path, token);
  const std::string id = where.first;
  const std::string part = where.second;
  std::optional<MediaItem> item;
  if (!id.empty()) {
    MediaState& st = media_state(*node);
    std::lock_guard lock(st.items_mu);
    for (const auto& it : st.items) {
      // The entry is copied out so that the lock ends with this block. Everything after it may
      // suspend, and a mutex must not be held across a co_await, where the coroutine could resume
      // on another thread.
      if (it.id == id) item = it;
    }
  }
  if (!item || (req.method != "GET" && req.method != "HEAD")) {
    Status sent1 = co_await sock_write(sock, kNotFound);
    co_return sent1;
  }
  // "init.mp4" arrives at serve_fragment with an empty number, and that is how it tells the
  // initialization part from a segment.
  const std::optional<uint64_t> segment = segment_number(part);
  if (part == "init.mp4" || segment) {
    Status served = co_await serve_fragment(sock, node, *item, req.method, segment);
    co_return served;
  }
  if (!part.empty()) {
    Status sent2 = co_await sock_write(sock, kNotFound);
    co_return sent2;
  }

  // Three outcomes: an invalid range is refused with 416, a pair gives a 206 with that part, and
  // anything else gives a 200 with the whole file.
  const ByteRange range = parse_byte_range(req.range, item->size);
  if (std::holds_alternative<RangeInvalid>(range)) {
    const std::string refusal = fmt::format(
        "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */{}\r\nContent-Length: 0\r\n"
        "Connection: close\r\n\r\n",
        item->size);
    Status sent3 = co_await sock_write(sock, refusal);
    co_return sent3;
  }
  const auto* pair = std::get_if<std::pair<uint64_t, uint64_t>>(&range);
  const uint64_t start = pair ? pair->first : 0;
  // Both ends of the pair are inclusive, hence the + 1: for 0 and 1023 of a 5000-byte file the
  // length is 1024 and the header reads "bytes 0-1023/5000".
  const uint64_t length = pair ? pair->second - pair->first + 1 : item->size;
  // The blank line is left off here so that Content-Range can still be added. Expose-Headers is
  // needed because a page of another origin may not read Content-Range from a script otherwise.
  std::string out = fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nAccept-Ranges: bytes\r\n"
      "Access-Control-Allow-Origin: *\r\nAccess-Control-Expose-Headers: Content-Range, Accept-Ranges, "
      "Content-Length\r\nCache-Control: no-store\r\nConnection: close\r\n",
      pair ? "206 Partial Content" : "200 OK", item->mime, length);
  if (pair) out += fmt::format("Content-Range: bytes {}-{}/{}\r\n", pair->first, pair->second, item->size);
  out += "\r\n";
  auto head_sent = co_await sock_write(sock, out);
  if (!head_sent) co_return fail(std::move(head_sent).error());
  // An empty file ends here too, with a 200 and a length of 0, without opening the file or asking
  // the storage device.
  if (req.method == "HEAD" || length == 0) co_return Status{};
  if (item->path) {
    Status copied = co_await copy_local(sock, *item->path, start, length);
    co_return copied;
  }
  Status relayed = co_await copy_relayed(sock, node, *item, start, length);
  co_return relayed;
}

// Holds the node only weakly while waiting, so an open feed does not keep it alive. The loop ends
// when the acceptor is closed or the wait is cancelled, or when a connection arrives after the
// node is gone.
asio::awaitable<void> media_feed_accept_loop(std::shared_ptr<tcp::acceptor> acceptor, std::weak_ptr<LinkNode> weak,
                                             std::string token) {
  for (;;) {
    auto accepted = co_await acceptor->async_accept(kAsTuple);
    const std::error_code ec = std::get<0>(accepted);
    if (!acceptor->is_open() || ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors, for example: a pause instead of a busy loop.
      co_await sleep_for(std::chrono::duration_cast<MonoDuration>(kAcceptPause));
      continue;
    }
    Link node = weak.lock();
    if (!node) co_return;
    // Taken beforehand because `node` is moved away in the same call, and the order in which
    // arguments are evaluated is not fixed.
    const Executor executor = node->executor;
    spawn(
        executor,
        [](tcp::socket s, Link n, std::string t) -> asio::awaitable<void> {
          Status done = co_await media_window_conn(s, n, t);
          if (done) co_return;
          if (!media_window_gone(done.error())) n->env->log(fmt::format("media: {:#}", done.error()));
        }(std::move(std::get<1>(accepted)), std::move(node), token),
        "media window");
  }
}

}  // namespace korvel
