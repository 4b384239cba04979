/*
 * Reads HTTP/1 request heads from a byte source or a TCP socket and builds the heads of three
 * kinds of answer: forwarded answers, own pages and bridge replies. Bytes are collected up to the
 * blank line and only then parsed, so a body is left unread in the stream for http_read_exactly.
 * On the way out a head builder makes the text, http_write_answer sends it and half-closes, and
 * http_linger can then drain the peer. The functions share no state; a socket passed by reference
 * must outlive the awaited call.
 */
#include "core/local_http.h"

#include <algorithm>
#include <array>
#include <span>

#include <asio/buffer.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "base/json.h"
#include "base/runtime.h"
#include "base/utf8.h"

namespace korvel {
namespace {

constexpr std::string_view kCrlf = "\r\n";

// Header names whose repetition would let two readers of one request see different
// values (framing, the host and the asking site).
constexpr std::array<std::string_view, 4> kUniqueHeaders = {"host", "origin", "content-length", "transfer-encoding"};

// These headers describe one connection or one message's framing, so they are not copied into
// another answer; http_response_head writes its own Content-Length and Connection. Names are in
// lower case, and the comparison is exact.
constexpr std::array<std::string_view, 10> kHopHeaders = {
    "te",         "trailer",          "upgrade",           "connection",         "keep-alive",
    "content-length", "proxy-connection", "transfer-encoding", "proxy-authenticate", "proxy-authorization"};

Error parse_error(std::string text) { return Error(ErrorKind::kParse, std::move(text)); }

// Returns one part more than there are separators, so the result is never empty: "" gives one
// empty part and "a//b" split at "/" gives "a", "" and "b". The parts are views into `s` and live
// only as long as its text. `sep` must not be empty, or the search would never advance.
std::vector<std::string_view> split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + sep.size();
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_token_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// The phrase is for people only; clients act on the number. A code outside the list still gets a
// well-formed line, such as "418 Status".
std::string_view forwarded_reason(uint16_t code) {
  switch (code) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 423: return "Locked";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

std::string_view page_reason(uint16_t code) {
  switch (code) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 423: return "Locked";
    default: return "Error";
  }
}

// Here 500 has no case of its own: it shares the default with unlisted codes.
std::string_view bridge_reason(uint16_t code) {
  switch (code) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 423: return "Locked";
    case 429: return "Too Many Requests";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 507: return "Insufficient Storage";
    default: return "Internal Server Error";
  }
}

void add_line(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  out += value;
  out += kCrlf;
}

// The first lines that the answers of our own pages share.
std::string own_answer_lines(uint16_t status, std::string_view reason, std::string_view content_type,
                             std::string_view body) {
  // Leaves the head open: the caller adds its own lines and then the blank line that ends it.
  // Content-Length counts the bytes of `body`, so exactly that body must follow.
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status, reason);
  add_line(out, "Content-Type", content_type);
  add_line(out, "Content-Length", std::to_string(body.size()));
  add_line(out, "Connection", "close");
  add_line(out, "Cache-Control", "no-store");
  add_line(out, "X-Content-Type-Options", "nosniff");
  return out;
}

asio::awaitable<Result<HttpRequest>> read_head_bytes(HttpByteSource next) {
  std::string buf;
  buf.reserve(kHttpHeadInitial);
  // One byte is taken at a time so that nothing after the blank line is consumed; a larger read
  // could swallow the start of the body.
  while (true) {
    Result<std::optional<uint8_t>> byte = co_await next();
    if (!byte) co_return fail(std::move(byte).error());
    if (!*byte) co_return fail(Error(ErrorKind::kClosed, "запрос оборвался"));
    buf.push_back(static_cast<char>(**byte));
    // The end is tested before the limit, so a head whose last byte brings it to exactly
    // kHttpHeadMax is still accepted. The four closing bytes are cut off, otherwise the parser
    // would see empty header lines.
    if (buf.size() >= 4 && buf.ends_with("\r\n\r\n")) {
      co_return http_read_head(std::string_view(buf).substr(0, buf.size() - 4));
    }
    if (buf.size() >= kHttpHeadMax) co_return fail(Error(ErrorKind::kLimit, "слишком длинные заголовки"));
  }
}

}  // namespace

Result<HttpRequest> http_read_head(std::string_view head) {
  if (!utf8_valid(head)) return fail(parse_error("заголовки не UTF-8"));
  std::vector<std::string_view> lines = split(head, kCrlf);
  // lines[0] exists even for an empty head, because split returns at least one part.
  std::vector<std::string_view> request_line = split(lines[0], " ");
  if (request_line.size() != 3 || request_line[0].empty() || !request_line[1].starts_with("/") ||
      !request_line[2].starts_with("HTTP/1.")) {
    return fail(parse_error("строка запроса"));
  }
  HttpRequest request;
  request.method = std::string(request_line[0]);
  request.target = std::string(request_line[1]);
  std::string_view target = request_line[1];
  std::size_t q = target.find('?');
  std::string_view path_part = target.substr(0, q);
  // A path that does not decode does not fail the head; `path` is then left without a value. A "+"
  // stays a plus here, since it means a space only in the query.
  request.path = http_percent_decode(path_part, false);
  if (q != std::string_view::npos) {
    for (std::string_view piece : split(target.substr(q + 1), "&")) {
      if (piece.empty()) continue;
      // Only the first "=" divides: "a=b=c" gives key "a" and value "b=c", and a bare "a" gives an
      // empty value. A piece whose key or value does not decode is dropped while the others are
      // kept.
      std::size_t eq = piece.find('=');
      std::string_view key = piece.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
      auto k = http_percent_decode(key, true);
      auto v = http_percent_decode(value, true);
      if (k && v) request.query.emplace_back(std::move(*k), std::move(*v));
    }
  }
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return fail(parse_error("заголовок"));
    std::string name = ascii_lower(trim_unicode_space(line.substr(0, colon)));
    std::string value(trim_unicode_space(line.substr(colon + 1)));
    // For names outside kUniqueHeaders a repetition is allowed and the last value wins. Names are
    // lowered first, so "Host" and "host" count as the same header.
    if (request.headers.contains(name) &&
        std::find(kUniqueHeaders.begin(), kUniqueHeaders.end(), name) != kUniqueHeaders.end()) {
      return fail(parse_error(fmt::format("повтор заголовка {}", name)));
    }
    request.headers[std::move(name)] = std::move(value);
  }
  return request;
}

std::optional<std::string> http_percent_decode(std::string_view bytes, bool plus_is_space) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    char c = bytes[i];
    if (c == '%') {
      // Two digits must follow the percent sign: in "%41" the last index is 2 and size is 3, which
      // passes, while "%4" is refused.
      if (i + 2 >= bytes.size()) return std::nullopt;
      int hi = hex_value(bytes[i + 1]);
      int lo = hex_value(bytes[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%2F" becomes 2 * 16 + 15 = 47, a "/". A decoded path can therefore hold slashes that were
      // escaped in the target, so checks on segments belong after decoding.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  // Checked after decoding, because escapes can form bytes that are not UTF-8 even when the input
  // was plain ASCII.
  if (!utf8_valid(out)) return std::nullopt;
  return out;
}

asio::awaitable<Result<HttpRequest>> http_read_head_from(HttpByteSource next, MonoDuration limit) {
  // The limit covers the whole head and not each byte, so a peer that sends slowly cannot extend
  // it.
  Result<HttpRequest> r = co_await with_timeout(read_head_bytes(std::move(next)), limit);
  if (!r && r.error().is(ErrorKind::kTimeout)) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
    // Rounds up to whole seconds: 1500 ms reads as 2 s, and a limit below one second does not read
    // as 0.
    auto secs = (ms + 999) / 1000;
    co_return fail(ErrorKind::kTimeout, "нет запроса за {} с", secs);
  }
  co_return r;
}

asio::awaitable<Result<HttpRequest>> http_read_head_tcp(asio::ip::tcp::socket& stream, MonoDuration limit) {
  asio::ip::tcp::socket* s = &stream;
  // The source reports a normal end of stream as an empty optional, which read_head_bytes turns
  // into kClosed; other socket errors stay kIo.
  HttpByteSource next = [s]() -> asio::awaitable<Result<std::optional<uint8_t>>> {
    uint8_t byte = 0;
    asio::error_code ec;
    std::size_t n = co_await s->async_read_some(asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) co_return std::optional<uint8_t>();
    if (ec) co_return fail(Error(ErrorKind::kIo, ec.message()));
    if (n == 0) co_return std::optional<uint8_t>();
    co_return std::optional<uint8_t>(byte);
  };
  co_return co_await http_read_head_from(std::move(next), limit);
}

// The lookup is exact and the map holds lower-case names, so `name` must be given in lower case:
// "Host" finds nothing.
std::optional<std::string> http_header(const HttpRequest& request, std::string_view name) {
  auto it = request.headers.find(std::string(name));
  if (it == request.headers.end()) return std::nullopt;
  return it->second;
}

// The first match wins when a key is repeated, because the list keeps the order of the target.
std::optional<std::string> query_param(const HttpRequest& request, std::string_view name) {
  for (const auto& [k, v] : request.query) {
    if (k == name) return v;
  }
  return std::nullopt;
}

// Expects a name already in lower case: upper-case letters pass the token test but would not match
// kHopHeaders. Control bytes, CR and LF among them, are refused in the value, so a value cannot
// start a new header line; tab is allowed.
bool http_header_allowed(std::string_view name, std::string_view value) {
  if (name.empty() || name.size() > kHttpHeaderNameMax) return false;
  for (char c : name) {
    if (!is_token_char(static_cast<unsigned char>(c))) return false;
  }
  if (value.size() > kHttpHeaderValueMax) return false;
  for (char c : value) {
    auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != 0x09) || b == 0x7F) return false;
  }
  return std::find(kHopHeaders.begin(), kHopHeaders.end(), name) == kHopHeaders.end();
}

HttpHeaders http_headers_clean(const HttpHeaders& pairs, std::size_t limit) {
  HttpHeaders out;
  for (const auto& [name, value] : pairs) {
    // The limit counts kept headers, so refused ones do not use it up. The pairs that come first
    // in the given order win.
    if (out.size() >= limit) break;
    std::string lower = ascii_lower(name);
    if (http_header_allowed(lower, value)) out.emplace_back(std::move(lower), value);
  }
  return out;
}

HttpHeaders http_headers_clean_map(const std::map<std::string, std::string>& headers, std::size_t limit) {
  // A map iterates in key order, so over the limit the headers with the smallest names are kept.
  HttpHeaders pairs(headers.begin(), headers.end());
  return http_headers_clean(pairs, limit);
}

HttpAnswer http_text_answer(uint16_t status, std::string_view text) {
  return HttpAnswer{{{"content-type", std::string(kHttpTextType)}}, std::string(text), status};
}

std::string_view http_method_not_allowed() { return "Method Not Allowed"; }

std::string http_response_head(const HttpAnswer& answer) {
  // A status outside 100 to 599, such as 0 or 700, is sent as 502 so that the status line stays
  // valid.
  uint16_t code = answer.status >= 100 && answer.status <= 599 ? answer.status : 502;
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", code, forwarded_reason(code));
  HttpHeaders headers = http_headers_clean(answer.headers, kHttpHeaderLinesMax);
  // Sorting makes the head independent of the order in which the headers arrived; it comes after
  // the cleaning, so it does not affect which ones fall under the limit.
  std::sort(headers.begin(), headers.end());
  for (const auto& [name, value] : headers) add_line(out, name, value);
  add_line(out, "Content-Length", std::to_string(answer.body.size()));
  add_line(out, "Connection", "close");
  out += kCrlf;
  return out;
}

PageAnswer json_page_answer(uint16_t status, const nlohmann::json& value) {
  return PageAnswer{std::string(kHttpJsonType), status, json::dump_compact(value)};
}

std::string json_str_name(const nlohmann::json& value) {
  return json::member_as<std::string>(value, "name").value_or("");
}

std::string page_answer_head(const PageAnswer& answer) {
  std::string out = own_answer_lines(answer.status, page_reason(answer.status), answer.content_type, answer.body);
  add_line(out, "Referrer-Policy", "no-referrer");
  // The page may load only from its own origin, with data: images as the one addition, and it may
  // not be framed, change its base address or submit forms.
  add_line(out, "Content-Security-Policy",
           "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'; base-uri 'none'; form-action 'none'");
  out += kCrlf;
  return out;
}

BridgeAnswer json_reply(uint16_t status, const nlohmann::json& value) {
  return BridgeAnswer{status, std::string(kHttpJsonType), json::dump_compact(value), {}};
}

BridgeAnswer json_error(uint16_t status, std::string_view code) {
  return json_reply(status, nlohmann::json{{"error", code}});
}

std::string bridge_answer_head(const BridgeAnswer& answer, const std::optional<std::string>& origin) {
  std::string out = own_answer_lines(answer.status, bridge_reason(answer.status), answer.content_type, answer.body);
  // Should a browser open a stored value as a page, it gets no scripts and no access to the origin
  // that served it.
  add_line(out, "Content-Security-Policy", "sandbox; default-src 'none'");
  // Without an origin no cross-origin lines are written, and a browser then keeps the answer from
  // scripts of other sites. Vary is needed because the answer differs by origin and a cache must
  // not mix them up. X-Tarni-Modified must be exposed, or a script could not read it.
  if (origin) {
    add_line(out, "Access-Control-Allow-Origin", *origin);
    add_line(out, "Vary", "Origin");
    add_line(out, "Access-Control-Allow-Methods", "GET, PUT, DELETE, POST, OPTIONS");
    add_line(out, "Access-Control-Allow-Headers", "Content-Type");
    add_line(out, "Access-Control-Expose-Headers", "X-Tarni-Modified");
    add_line(out, "Access-Control-Max-Age", "600");
  }
  for (const auto& [name, value] : answer.extra) add_line(out, name, value);
  out += kCrlf;
  return out;
}

// An empty result means that the key is acceptable; otherwise the text is an error code.
std::optional<std::string_view> bridge_key_check(std::string_view key) {
  // The length is in bytes, not characters: 256 two-byte letters just fit.
  if (key.empty() || key.size() > 512) return "key_length";
  // Controls are judged on characters: U+0080..U+009F are two bytes in UTF-8, and a key
  // that is not UTF-8 never got here (the path decoder refuses it).
  for (std::size_t i = 0; i < key.size();) {
    std::size_t len = 1;
    std::optional<char32_t> c = utf8_decode(key, i, len);
    if (!c) return "key_chars";
    if (*c <= 0x1F || *c == U'\\' || (*c >= 0x7F && *c <= 0x9F)) return "key_chars";
    // Steps by whole characters; a reported length of 0 still advances by one, so the loop ends.
    i += len == 0 ? 1 : len;
  }
  for (std::string_view segment : split(key, "/")) {
    // Refusing empty segments also refuses a leading, trailing or doubled slash; "a/../b" fails on
    // "..".
    if (segment.empty() || segment == "." || segment == "..") return "key_path";
  }
  return std::nullopt;
}

std::optional<std::string> parse_dht_site_url(std::string_view url) {
  std::string_view host;
  if (url.starts_with("http://")) {
    host = url.substr(7);
  } else if (url.starts_with("https://")) {
    host = url.substr(8);
  } else {
    return std::nullopt;
  }
  // The 253 and 63 character bounds are the DNS limits for a whole name and for one label.
  if (host.size() > 253) return std::nullopt;
  for (char c : host) {
    // Only a bare origin passes: a port, a path or even a trailing slash is refused. Upper case is
    // refused too, not lowered.
    if (c == '#' || c == '/' || c == ':' || c == '?' || c == '@' || (c >= 'A' && c <= 'Z')) return std::nullopt;
  }
  std::vector<std::string_view> labels = split(host, ".");
  if (labels.size() < 2 || labels.back() != "dht") return std::nullopt;
  for (std::string_view label : labels) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return std::nullopt;
    for (char c : label) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return std::nullopt;
    }
  }
  std::string site = fmt::format("{}.{}", labels[labels.size() - 2], labels.back());
  if (site == "tarni.dht") return std::nullopt;
  return site;
}

// The size of `buf` on entry is the number of bytes to read, so the caller resizes it first. A
// stream that ends early is a kIo failure, and `buf` may then be partly filled.
asio::awaitable<Status> http_read_exactly(asio::ip::tcp::socket& stream, std::string& buf) {
  asio::error_code ec;
  co_await asio::async_read(stream, asio::buffer(buf), asio::transfer_exactly(buf.size()),
                            asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(Error(ErrorKind::kIo, ec.message()));
  co_return Status{};
}

// Head and body are taken by value, so they stay in the coroutine's frame while the writes are
// pending.
asio::awaitable<Status> http_write_answer(asio::ip::tcp::socket& stream, std::string head, std::string body) {
  asio::error_code ec;
  co_await asio::async_write(stream, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(Error(ErrorKind::kIo, ec.message()));
  if (!body.empty()) {
    co_await asio::async_write(stream, asio::buffer(body), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(Error(ErrorKind::kIo, ec.message()));
  }
  asio::error_code ignored;
  // Closes only the sending side: the peer sees the end of the answer, and reading stays possible
  // for http_linger. An error here is ignored because the answer has already been handed to the
  // socket.
  stream.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  co_return Status{};
}

// Call after the answer is written and before the socket is closed. Closing with received bytes
// unread can make TCP send a reset, and the peer may then lose an answer that it has not read yet.
asio::awaitable<void> http_linger(asio::ip::tcp::socket& stream, MonoDuration limit) {
  asio::ip::tcp::socket* s = &stream;
  // The lambda captures nothing and gets the socket as a parameter, which is copied into the
  // coroutine's frame; a capture would live in the lambda object instead.
  auto drain = [](asio::ip::tcp::socket* s) -> asio::awaitable<void> {
    std::array<char, 16'384> sink{};
    while (true) {
      asio::error_code ec;
      co_await s->async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
  };
  // The peer's end or the limit ends the linger alike.
  (void)co_await with_timeout(drain(s), limit);
}

}  // namespace korvel
