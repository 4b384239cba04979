// The update server's HTTP/1.1 GET (see update_http.h).
#include "features/update/update_http.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "base/codec.h"
#include "base/utf8.h"

namespace korvel::update {
namespace {

constexpr std::size_t kReaderBuffer = 8192;
// Every read of the body takes at most this many bytes.
constexpr std::size_t kBodyBuffer = 65536;

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

// An unsigned number in `base`, all of `s`, one leading "+" tolerated.
std::optional<uint64_t> parse_unsigned(std::string_view s, int base) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Reads lines and then raw bytes through one buffer of kReaderBuffer bytes: whatever it
// read beyond the headers is the start of the body.
class Reader {
 public:
  Reader(ByteStream& stream, std::string_view host) : stream_(stream), host_(host), buf_(kReaderBuffer) {}

  // One line up to and including its line feed (the rest of the stream when it ends
  // first); the empty text when the stream had ended already.
  asio::awaitable<Result<std::string>> line() {
    std::string out;
    for (;;) {
      if (pos_ == end_) {
        auto n = co_await fill();
        if (!n) co_return fail(std::move(n).error());
        if (*n == 0) break;
      }
      auto begin = buf_.begin() + static_cast<std::ptrdiff_t>(pos_);
      auto stop = buf_.begin() + static_cast<std::ptrdiff_t>(end_);
      auto lf = std::find(begin, stop, uint8_t('\n'));
      bool done = lf != stop;
      auto take = done ? lf + 1 : stop;
      out.append(begin, take);
      pos_ += static_cast<std::size_t>(take - begin);
      if (out.size() > kHeaderLineMax)
        co_return fail(ErrorKind::kLimit, "{}: строка заголовка длиннее {} байт", host_, kHeaderLineMax);
      if (done) break;
    }
    if (!utf8_valid(out)) co_return fail(ErrorKind::kParse, "{}: строка заголовка не UTF-8", host_);
    co_return out;
  }

  // Up to out.size() bytes: first those left in the buffer, then from the stream.
  asio::awaitable<Result<std::size_t>> read_some(std::span<uint8_t> out) {
    if (pos_ < end_) {
      std::size_t n = std::min(out.size(), end_ - pos_);
      std::copy_n(buf_.begin() + static_cast<std::ptrdiff_t>(pos_), n, out.begin());
      pos_ += n;
      co_return n;
    }
    co_return co_await stream_.read_some(out);
  }

 private:
  asio::awaitable<Result<std::size_t>> fill() {
    pos_ = 0;
    end_ = 0;
    auto n = co_await stream_.read_some(buf_);
    if (n) end_ = *n;
    co_return n;
  }

  ByteStream& stream_;
  std::string_view host_;
  std::vector<uint8_t> buf_;
  std::size_t pos_ = 0, end_ = 0;
};

class Body {
 public:
  Body(ByteSink& s, Reader& r, std::string_view h, uint64_t room_left)
      : sink(s), reader(r), host(h), room(room_left) {}
  ByteSink& sink;
  Reader& reader;
  std::string_view host;
  uint64_t room;
  uint64_t count = 0;
  std::vector<uint8_t> buf;  // made on first use, for a sink without a buffer of its own
  bool direct = false;       // the last read went into the sink's own buffer

  // Where the next read of at most `want` bytes goes.
  Result<std::span<uint8_t>> target(std::size_t want) {
    std::span<uint8_t> own = TRY(sink.space());
    direct = !own.empty();
    if (direct) return own.first(std::min(want, own.size()));
    if (buf.empty()) buf.resize(kBodyBuffer);
    return std::span<uint8_t>(buf.data(), std::min(want, buf.size()));
  }

  // The read put `n` bytes in the target: counted against the room, then handed over.
  Status take(std::size_t n) {
    count += n;
    if (count > room) return fail(ErrorKind::kLimit, "{}: слишком большой ответ", host);
    if (direct) return sink.commit(n);
    return sink.write(std::span<const uint8_t>(buf.data(), n));
  }

  asio::awaitable<Status> copy_exactly(uint64_t n) {
    while (n > 0) {
      auto into = target(static_cast<std::size_t>(std::min<uint64_t>(kBodyBuffer, n)));
      if (!into) co_return fail(std::move(into).error());
      auto got = co_await reader.read_some(*into);
      if (!got) co_return fail(std::move(got).error());
      if (*got == 0) co_return fail(ErrorKind::kClosed, "{}: ответ оборвался", host);
      CO_TRY(take(*got));
      n -= *got;
    }
    co_return Status{};
  }

  asio::awaitable<Status> copy_to_end() {
    for (;;) {
      auto into = target(kBodyBuffer);
      if (!into) co_return fail(std::move(into).error());
      auto got = co_await reader.read_some(*into);
      if (!got) co_return fail(std::move(got).error());
      if (*got == 0) co_return Status{};
      CO_TRY(take(*got));
    }
  }

  asio::awaitable<Status> copy_chunked() {
    for (;;) {
      auto line = co_await reader.line();
      if (!line) co_return fail(std::move(line).error());
      std::string_view size_text = trim(*line);
      size_text = size_text.substr(0, size_text.find(';'));
      auto size = parse_unsigned(size_text, 16);
      if (!size) co_return fail(ErrorKind::kParse, "{}: неверный chunked", host);
      if (*size == 0) co_return Status{};
      if (auto st_1 = co_await copy_exactly(*size); !st_1) co_return fail(std::move(st_1).error());
      auto end = co_await reader.line();
      if (!end) co_return fail(std::move(end).error());
    }
  }
};

// The second word of a status line.
std::string status_code(std::string_view rest) {
  for (int word = 0; word < 2; ++word) {
    while (!rest.empty() && ascii_space(rest.front())) rest.remove_prefix(1);
    std::size_t n = 0;
    while (n < rest.size() && !ascii_space(rest[n])) ++n;
    if (word == 1) return std::string(rest.substr(0, n));
    rest.remove_prefix(n);
  }
  return {};
}

Status unexpected_status(std::string_view host, std::string_view path, std::string_view status) {
  return fail(ErrorKind::kRefused, "{}{}: ответ «{}»", host, path, status);
}

}  // namespace

asio::awaitable<Status> update_http_get(ByteStream& stream, std::string_view host, std::string_view path,
                                        ByteSink& sink, uint64_t limit, std::string_view version) {
  const uint64_t resume = sink.offset();
  std::string request = fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: Korvel/{}\r\nAccept-Encoding: identity\r\n", path, host, version);
  if (resume > 0) request += fmt::format("Range: bytes={}-\r\n", resume);
  request += "Connection: close\r\n\r\n";
  if (auto st_2 = co_await stream.write_all(as_bytes(request)); !st_2) co_return fail(std::move(st_2).error());

  Reader reader(stream, host);
  auto status_line = co_await reader.line();
  if (!status_line) co_return fail(std::move(status_line).error());
  if (status_line->empty()) co_return fail(ErrorKind::kClosed, "{}: заголовки оборвались", host);
  const std::string status_text(trim(*status_line));
  const std::string code = status_code(status_text);
  if (code.size() != 3) co_return unexpected_status(host, path, status_text);
  uint64_t start = 0;
  if (code == "416" && resume > 0) {
    CO_TRY(sink.reset());
    co_return fail(ErrorKind::kInvalid, "{}{}: скачанное начало не подошло — начну заново", host, path);
  } else if (code == "200") {
    if (resume > 0) CO_TRY(sink.reset());
  } else if (code == "206" && resume > 0) {
    start = resume;
  } else {
    co_return unexpected_status(host, path, status_text);
  }
  const bool partial = code == "206";
  const uint64_t room = start > limit ? 0 : limit - start;

  std::optional<uint64_t> length;
  bool chunked = false;
  std::size_t header_bytes = status_line->size();
  for (;;) {
    auto line = co_await reader.line();
    if (!line) co_return fail(std::move(line).error());
    if (line->empty()) co_return fail(ErrorKind::kClosed, "{}: заголовки оборвались", host);
    header_bytes += line->size();
    if (header_bytes > kHeadersMax)
      co_return fail(ErrorKind::kLimit, "{}: заголовки больше {} байт", host, kHeadersMax);
    std::string_view text = *line;
    while (!text.empty() && ascii_space(text.back())) text.remove_suffix(1);
    if (text.empty()) break;
    auto colon = text.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = ascii_lower(trim(text.substr(0, colon)));
    std::string_view value = text.substr(colon + 1);
    if (name == "content-length") {
      length = parse_unsigned(trim(value), 10);
    } else if (name == "transfer-encoding") {
      chunked = ascii_lower(value).find("chunked") != std::string::npos;
    } else if (name == "content-range" && partial) {
      std::string_view v = trim(value);
      std::optional<uint64_t> from;
      if (v.size() > 4 && v.starts_with("bytes")) {
        std::string_view rest = trim(v.substr(5));
        from = parse_unsigned(trim(rest.substr(0, rest.find('-'))), 10);
      }
      if (!from || *from != start)
        co_return fail(ErrorKind::kInvalid, "{}{}: сервер продолжил не с того места («{}»)", host, path, v);
    }
  }
  if (length && *length > room) co_return fail(ErrorKind::kLimit, "{}{}: слишком большой ответ", host, path);

  Body body(sink, reader, host, room);
  if (chunked) co_return co_await body.copy_chunked();
  if (length) co_return co_await body.copy_exactly(*length);
  co_return co_await body.copy_to_end();
}

}  // namespace korvel::update
