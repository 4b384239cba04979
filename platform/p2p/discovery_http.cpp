/*
 * Frames HTTP messages over plain or TLS asio streams, and sends client requests through libcurl.
 * For a message, one read pulls in the head and perhaps the start of the body; parse_head splits
 * the head, and the leftover bytes go to the body reader, which fetches the rest by
 * Content-Length. Both stream types run through the same templates, so limits and errors match. A
 * client request takes another path: fetch moves its arguments to a blocking thread, where libcurl
 * drives callbacks that share one Transfer, and the curl result is then turned into a korvel error
 * or a response.
 */
#include "base/utf8.h"
#include "platform/p2p/discovery_http.h"

#include <algorithm>
#include <charconv>
#include <tuple>

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <atomic>
#include <memory>
#include <mutex>

#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/ssl/error.hpp>
#include <asio/streambuf.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "base/runtime.h"
#include "platform/p2p/discovery_internal.h"
#include "platform/p2p/ticket.h"

namespace korvel::p2p::http {
namespace {

// Makes asio hand errors back as a tuple value instead of throwing, so the readers and writers
// below can turn stream failures into a Status and rethrow only cancellation.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Keeps the system's message as the cause beneath a general text, so the detail is still there for
// whoever prints the chain.
Error stream_error(const std::error_code& ec) {
  return Error(ErrorKind::kIo, "обмен с сервером поиска прерван")
      .with_cause(Error(ErrorKind::kIo, ec.message()));
}

}  // namespace

// Consumes the view line by line up to the blank line. "GET / HTTP/1.1\r\nHost: a\r\n\r\n" gives
// that start line and one pair, "host" and "a". A missing final CRLF is accepted: the remainder
// then counts as the last line. The strings are copied, so the result doesn't depend on the
// caller's buffer.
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
    // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative and fail
    // the < 0x20 test, so UTF-8 values would be refused.
    for (unsigned char c : line) {
      if ((c < 0x20 && c != '\t') || c == 0x7f) {
        return fail(ErrorKind::kParse, "управляющий знак в заголовке HTTP");
      }
    }
    m.headers.emplace_back(ascii_lower(trim(line.substr(0, colon))),
                           std::string(trim(line.substr(colon + 1))));
  }
  return m;
}

namespace {

// Fills m.body from `rest`, the bytes that arrived along with the head, and reads from the stream
// only what is still lacking. Without a Content-Length the body is empty and any such bytes are
// discarded.
template <typename Stream>
asio::awaitable<Status> read_body_impl(Stream& s, Message& m, std::string rest, const Limits& limits) {
  std::error_code ec;
  std::size_t n = 0;
  std::optional<std::size_t> length;
  // Checked before the length, because with a transfer coding Content-Length wouldn't tell where
  // the body ends.
  if (const std::string* te = m.header("transfer-encoding"); te) {
    co_return fail(ErrorKind::kUnsupported, "кодирование тела HTTP не поддерживается");
  }
  if (const std::string* cl = m.header("content-length"); cl) {
    std::size_t v = 0;
    auto [p, e] = std::from_chars(cl->data(), cl->data() + cl->size(), v);
    // The whole value must be digits: "12x" stops before the end, "-1" doesn't parse as unsigned,
    // and a number too large for size_t reports an error.
    if (e != std::errc() || p != cl->data() + cl->size() || cl->empty()) {
      co_return fail(ErrorKind::kParse, "неверная длина тела HTTP");
    }
    length = v;
  }
  if (length) {
    // Must come before the resize below, or the peer's announced number would decide how much
    // memory is allocated.
    if (*length > limits.max_body) {
      co_return fail(ErrorKind::kLimit, "тело HTTP больше {} байт", limits.max_body);
    }
    // Bytes past the announced length are dropped, which suits one message per connection.
    if (rest.size() > *length) rest.resize(*length);
    if (rest.size() < *length) {
      // With a length of 100 and 30 bytes already here, the string grows to 100 and async_read
      // fills the 70 bytes from offset 30. It completes only when all of them came, so an early
      // close is an error and not a short body.
      std::size_t have = rest.size();
      rest.resize(*length);
      std::tie(ec, n) =
          co_await asio::async_read(s, asio::buffer(rest.data() + have, *length - have), kTuple);
      // Cancellation leaves as an exception, so callers don't mistake it for a broken stream.
      if (ec == asio::error::operation_aborted) throw asio::system_error(ec);
      if (ec) co_return fail(stream_error(ec));
    }
  } else {
    rest.clear();
  }
  m.body = std::move(rest);
  co_return Status{};
}

template <typename Stream>
asio::awaitable<Result<Message>> read_message_impl(Stream& s, const Limits& limits) {
  std::string buf;
  // The cap bounds how much a peer can make us buffer while the blank line is being looked for;
  // reaching it without a match gives not_found.
  auto dyn = asio::dynamic_buffer(buf, limits.max_head + limits.max_body);
  std::error_code ec;
  std::size_t n = 0;
  std::tie(ec, n) = co_await asio::async_read_until(s, dyn, "\r\n\r\n", kTuple);
  if (ec == asio::error::operation_aborted) throw asio::system_error(ec);
  // n counts the bytes through the blank line. Since the buffer has room for the body too, a head
  // longer than max_head can still be found, hence the second test.
  if (ec == asio::error::not_found || (!ec && n > limits.max_head)) {
    co_return fail(ErrorKind::kLimit, "заголовок HTTP больше {} байт", limits.max_head);
  }
  if (ec) co_return fail(stream_error(ec));
  auto m = parse_head(std::string_view(buf).substr(0, n));
  if (!m) co_return fail(m.error());
  // async_read_until may read beyond the delimiter; these bytes are already off the stream and
  // would be lost if not passed on.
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

// Compares exactly, so the name must be given in lower case. The first of several equal headers
// wins, and the pointer is valid only while `headers` is unchanged.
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

namespace {

// State shared by the libcurl callbacks of one request. It lives on fetch_blocking's stack, which
// holds for the whole transfer.
struct Transfer {
  std::size_t max_body = 0;
  bool too_large = false;
  std::string body;
  std::string extra_ca_file;
  std::shared_ptr<std::atomic<bool>> cancelled;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  std::size_t n = size * count;
  // With a limit of 16384 and 16000 bytes stored, a piece of 500 is refused whole. libcurl reports
  // that as a plain write error, so the flag records the real reason.
  if (t->body.size() + n > t->max_body) {
    t->too_large = true;
    return 0;  // aborts the transfer
  }
  t->body.append(data, n);
  return n;
}

int on_progress(void* arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A nonzero return makes libcurl stop with CURLE_ABORTED_BY_CALLBACK, which fetch_blocking
  // reports as kCancelled.
  return static_cast<Transfer*>(arg)->cancelled->load() ? 1 : 0;
}

// Adds the test's trust anchor to the system's, which libcurl has loaded by then.
CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  if (t->extra_ca_file.empty()) return CURLE_OK;
  if (SSL_CTX_load_verify_locations(static_cast<SSL_CTX*>(ssl_ctx), t->extra_ca_file.c_str(), nullptr) != 1) {
    return CURLE_SSL_CACERT_BADFILE;
  }
  return CURLE_OK;
}

// Maps a libcurl failure to kIo with a short reason. `detail` is the error buffer, which may stay
// empty; the generic text for the code is then used as the cause.
Error curl_error(CURLcode code, const char* detail) {
  std::string cause = *detail ? std::string(detail) : std::string(curl_easy_strerror(code));
  std::string_view what = "сервер поиска недоступен";
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST: what = "сервер поиска недоступен (имя не найдено)"; break;
    case CURLE_COULDNT_CONNECT: what = "сервер поиска недоступен (соединение)"; break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE: what = "сервер поиска недоступен (TLS)"; break;
    default: break;
  }
  return Error(ErrorKind::kIo, std::string(what)).with_cause(Error(ErrorKind::kIo, std::move(cause)));
}

Result<ClientResponse> fetch_blocking(std::string method, std::string url, std::string body, ClientOptions options,
                                      std::shared_ptr<std::atomic<bool>> cancelled) {
  static std::once_flag once;
  // Global setup must happen once before any handle is used, and requests may start on several
  // pool threads together.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return fail(ErrorKind::kIo, "сервер поиска недоступен (клиент HTTP не создан)");
  Transfer t;
  t.max_body = options.max_body;
  t.extra_ca_file = options.extra_ca_file.value_or("");
  t.cancelled = std::move(cancelled);
  char detail[CURL_ERROR_SIZE] = {};
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(nullptr, curl_slist_free_all);
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect comes back to the caller as its 3xx status.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // An empty string also switches off proxies named in environment variables; leaving the option
  // unset would not.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  // Keeps libcurl from using signals for timeouts, which don't work well in a process with many
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "korvel");
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, on_ssl_ctx);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &t);
  // Stops early when the server announces too large a body; on_body covers bodies whose size isn't
  // announced.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_body));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);
  if (method == "PUT") {
    // The list is released before the next append, since append returns the same head and
    // resetting to it while still owned would free it.
    headers.reset(curl_slist_append(nullptr, "Content-Type: application/json"));
    // No "Expect: 100-continue": our service reads the body at once, a wait would only delay.
    headers.reset(curl_slist_append(headers.release(), "Expect:"));
    // POSTFIELDS alone would send a POST; this replaces the verb. libcurl doesn't copy those
    // bytes, so `body` must stay alive and unchanged until perform returns.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "PUT");
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  } else if (method != "GET") {
    return fail(ErrorKind::kInvalid, "метод HTTP {} не поддерживается", method);
  }
  CURLcode rc = curl_easy_perform(c);
  // The specific outcomes are tested before the general one; otherwise a cancelled or oversized
  // transfer would read as an unreachable server.
  if (rc == CURLE_ABORTED_BY_CALLBACK) return fail(ErrorKind::kCancelled, "запрос отменён");
  if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    return fail(ErrorKind::kLimit, "тело HTTP больше {} байт", options.max_body);
  }
  if (rc == CURLE_OPERATION_TIMEDOUT) return fail(ErrorKind::kTimeout, "сервер поиска не ответил вовремя");
  if (rc != CURLE_OK) return fail(curl_error(rc, detail));
  // Any HTTP status counts as success here, so a 404 or 409 reaches the caller as a response to
  // interpret.
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return ClientResponse{static_cast<int>(status), std::move(t.body)};
}

}  // namespace

asio::awaitable<Result<ClientResponse>> fetch(std::string method, std::string url, std::string body,
                                              ClientOptions options) {
  // The job holds its own reference to the flag and owns its arguments, so it can outlast this
  // coroutine: if the coroutine is cancelled, the destructor sets the flag and on_progress sees
  // it.
  internal::CancelOnExit cancel;
  co_return co_await run_blocking(fetch_blocking, std::move(method), std::move(url), std::move(body),
                                  std::move(options), cancel.flag);
}

}  // namespace korvel::p2p::http
