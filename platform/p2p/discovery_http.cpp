#include "platform/p2p/discovery_http.h"

#include <algorithm>
#include <charconv>
#include <tuple>

#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/ssl/error.hpp>
#include <asio/streambuf.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "platform/p2p/ticket.h"

namespace korvel::p2p::http {
namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool is_eof(const std::error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

Error stream_error(const std::error_code& ec) {
  return Error(ErrorKind::kIo, "обмен с сервером поиска прерван")
      .with_cause(Error(ErrorKind::kIo, ec.message()));
}

}  // namespace

Result<Message> parse_head(std::string_view head) {
  Message m;
  std::size_t pos = head.find("\r\n");
  m.start_line = std::string(head.substr(0, pos));
  if (m.start_line.empty()) return fail(ErrorKind::kParse, "пустая первая строка HTTP");
  head.remove_prefix(pos == std::string_view::npos ? head.size() : pos + 2);
  while (!head.empty()) {
    pos = head.find("\r\n");
    std::string_view line = head.substr(0, pos);
    head.remove_prefix(pos == std::string_view::npos ? head.size() : pos + 2);
    if (line.empty()) break;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      return fail(ErrorKind::kParse, "строка заголовка HTTP без двоеточия");
    }
    for (unsigned char c : line) {
      if ((c < 0x20 && c != '\t') || c == 0x7f) {
        return fail(ErrorKind::kParse, "управляющий знак в заголовке HTTP");
      }
    }
    m.headers.emplace_back(lower(trim(line.substr(0, colon))),
                           std::string(trim(line.substr(colon + 1))));
  }
  return m;
}

namespace {

template <typename Stream>
asio::awaitable<Status> read_body_impl(Stream& s, Message& m, std::string rest, const Limits& limits) {
  std::error_code ec;
  std::size_t n = 0;
  std::optional<std::size_t> length;
  if (const std::string* te = m.header("transfer-encoding"); te) {
    co_return fail(ErrorKind::kUnsupported, "кодирование тела HTTP не поддерживается");
  }
  if (const std::string* cl = m.header("content-length"); cl) {
    std::size_t v = 0;
    auto [p, e] = std::from_chars(cl->data(), cl->data() + cl->size(), v);
    if (e != std::errc() || p != cl->data() + cl->size() || cl->empty()) {
      co_return fail(ErrorKind::kParse, "неверная длина тела HTTP");
    }
    length = v;
  }
  if (length) {
    if (*length > limits.max_body) {
      co_return fail(ErrorKind::kLimit, "тело HTTP больше {} байт", limits.max_body);
    }
    if (rest.size() > *length) rest.resize(*length);
    if (rest.size() < *length) {
      std::size_t have = rest.size();
      rest.resize(*length);
      std::tie(ec, n) =
          co_await asio::async_read(s, asio::buffer(rest.data() + have, *length - have), kTuple);
      if (ec == asio::error::operation_aborted) throw asio::system_error(ec);
      if (ec) co_return fail(stream_error(ec));
    }
  } else if (limits.body_until_eof) {
    auto body = asio::dynamic_buffer(rest, limits.max_body + 1);
    std::tie(ec, n) = co_await asio::async_read(s, body, kTuple);
    if (ec == asio::error::operation_aborted) throw asio::system_error(ec);
    if (rest.size() > limits.max_body) {
      co_return fail(ErrorKind::kLimit, "тело HTTP больше {} байт", limits.max_body);
    }
    if (ec && !is_eof(ec) && ec != asio::error::not_found) co_return fail(stream_error(ec));
  } else {
    rest.clear();
  }
  m.body = std::move(rest);
  co_return Status{};
}

template <typename Stream>
asio::awaitable<Result<Message>> read_message_impl(Stream& s, const Limits& limits) {
  std::string buf;
  auto dyn = asio::dynamic_buffer(buf, limits.max_head + limits.max_body);
  std::error_code ec;
  std::size_t n = 0;
  std::tie(ec, n) = co_await asio::async_read_until(s, dyn, "\r\n\r\n", kTuple);
  if (ec == asio::error::operation_aborted) throw asio::system_error(ec);
  if (ec == asio::error::not_found || (!ec && n > limits.max_head)) {
    co_return fail(ErrorKind::kLimit, "заголовок HTTP больше {} байт", limits.max_head);
  }
  if (ec) co_return fail(stream_error(ec));
  auto m = parse_head(std::string_view(buf).substr(0, n));
  if (!m) co_return fail(m.error());
  std::string rest = buf.substr(n);
  Status body = co_await read_body_impl(s, *m, std::move(rest), limits);
  if (!body) co_return fail(body.error());
  co_return m;
}

template <typename Stream>
asio::awaitable<Status> write_impl(Stream& s, std::string_view data) {
  std::error_code ec;
  std::size_t n = 0;
  std::tie(ec, n) = co_await asio::async_write(s, asio::buffer(data.data(), data.size()), kTuple);
  if (ec == asio::error::operation_aborted) throw asio::system_error(ec);
  if (ec) co_return fail(stream_error(ec));
  co_return Status{};
}

}  // namespace

const std::string* Message::header(std::string_view lower_name) const {
  for (const auto& [k, v] : headers) {
    if (k == lower_name) return &v;
  }
  return nullptr;
}

Result<Url> parse_url(std::string_view text) {
  auto u = parse_service_url(text);
  if (!u) return fail(Error(ErrorKind::kInvalid, "неверный адрес сервера поиска").with_cause(u.error()));
  return u;
}

asio::awaitable<Result<Message>> read_message(asio::ip::tcp::socket& s, const Limits& limits) {
  return read_message_impl(s, limits);
}
asio::awaitable<Result<Message>> read_message(TlsStream& s, const Limits& limits) {
  return read_message_impl(s, limits);
}
asio::awaitable<Status> read_body(TlsStream& s, Message& m, std::string already, const Limits& limits) {
  return read_body_impl(s, m, std::move(already), limits);
}
asio::awaitable<Status> write_all(asio::ip::tcp::socket& s, std::string_view data) {
  return write_impl(s, data);
}
asio::awaitable<Status> write_all(TlsStream& s, std::string_view data) {
  return write_impl(s, data);
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

Result<int> response_status(const Message& m) {
  std::string_view line = m.start_line;
  if (!line.starts_with("HTTP/1.")) return fail(ErrorKind::kParse, "ответ сервера поиска не HTTP");
  std::size_t sp = line.find(' ');
  if (sp == std::string_view::npos || line.size() < sp + 4) {
    return fail(ErrorKind::kParse, "ответ сервера поиска не HTTP");
  }
  int v = 0;
  auto [p, e] = std::from_chars(line.data() + sp + 1, line.data() + sp + 4, v);
  if (e != std::errc() || p != line.data() + sp + 4 || v < 100) {
    return fail(ErrorKind::kParse, "ответ сервера поиска не HTTP");
  }
  return v;
}

}  // namespace korvel::p2p::http
