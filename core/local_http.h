// Local HTTP/1.1: the one request per connection that the browser proxy's own services
// answer (the local-store bridge, the Registrar page, local and zone sites) and the heads
// of their answers.
//
// Request head: read one byte at a time so that no byte after the terminating empty line
// is taken from the stream (a body stays there for the service), at most kHttpHeadMax
// bytes including CR LF CR LF, under one time limit for the whole head that the caller
// sets (every service passes kHttpHeadLimit). The head is UTF-8; the request line is
// exactly "METHOD SP /target SP HTTP/1.x"; header names are lower-cased, names and values
// trimmed; "host", "origin", "content-length" and "transfer-encoding" must not repeat,
// for any other name the later line wins. The path (before "?") is percent-decoded with
// "+" kept, query keys and values with "+" as space; a pair that does not decode is
// dropped, a path that does not decode is absent and the request is still returned.
//
// Answers: one per connection, always "Connection: close"; the writer sends the head,
// then the body, then shuts the sending side down.
//
// Everything here is a pure function of its arguments except the two readers, which
// touch only the stream they are given.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/error.h"

namespace korvel {

inline constexpr std::size_t kHttpHeadMax = 16'384;
inline constexpr std::size_t kHttpHeadInitial = 1'024;
inline constexpr std::chrono::seconds kHttpHeadLimit{15};
inline constexpr std::size_t kHttpHeaderLinesMax = 100;
inline constexpr std::size_t kHttpHeaderNameMax = 128;
inline constexpr std::size_t kHttpHeaderValueMax = 8'192;

inline constexpr std::string_view kHttpJsonType = "application/json; charset=utf-8";
inline constexpr std::string_view kHttpTextType = "text/plain; charset=utf-8";

// One parsed request head.
struct HttpRequest {
  std::string method;                                      // as sent; compared byte for byte
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in target order
  std::string target;                                      // as sent, query included
  std::optional<std::string> path;                         // decoded; absent when it does not decode
  std::map<std::string, std::string> headers;              // lower-case name → trimmed value
};

// Parses a head given without its terminating CR LF CR LF. Errors (kParse): «заголовки не
// UTF-8», «строка запроса», «заголовок», «повтор заголовка {name}».
Result<HttpRequest> http_read_head(std::string_view head);

// %XX (either case) becomes its byte, "+" a space when `plus_is_space`; nothing when an
// escape is broken or the result is not UTF-8.
std::optional<std::string> http_percent_decode(std::string_view bytes, bool plus_is_space);

// Gives the next byte of a stream, nothing at its end, or the read error.
using HttpByteSource = std::function<asio::awaitable<Result<std::optional<uint8_t>>>()>;

// Reads and parses one head from `next` within `limit`. Errors: «запрос оборвался»
// (kClosed) at the end of the stream, the read error, «слишком длинные заголовки»
// (kLimit), the parse errors, and «нет запроса за {} с» (kTimeout). REQUIRES: runs on a
// strand (every spawned task does), as the bounded wait needs.
asio::awaitable<Result<HttpRequest>> http_read_head_from(HttpByteSource next, MonoDuration limit);
// The same over a TCP stream of the proxy.
asio::awaitable<Result<HttpRequest>> http_read_head_tcp(asio::ip::tcp::socket& stream, MonoDuration limit);

// The value of a lower-case header name, exactly looked up.
std::optional<std::string> http_header(const HttpRequest& request, std::string_view name);
// The value of the first query pair whose name equals `name` byte for byte.
std::optional<std::string> query_param(const HttpRequest& request, std::string_view name);

// A header pair that may pass from outside into an answer or a forwarded request: a token
// name of 1..128 bytes, a value of at most 8,192 bytes without control bytes (TAB
// allowed), and none of the hop-by-hop and framing names.
bool http_header_allowed(std::string_view name, std::string_view value);
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;
// The pairs with names lower-cased, those http_header_allowed refuses dropped, at most
// `limit` kept, in the given order.
HttpHeaders http_headers_clean(const HttpHeaders& pairs, std::size_t limit);
HttpHeaders http_headers_clean_map(const std::map<std::string, std::string>& headers, std::size_t limit);

// A forwarded answer or an error of a local site.
struct HttpAnswer {
  HttpHeaders headers;
  std::string body;
  uint16_t status = 200;
};
// The single header ("content-type", kHttpTextType) and `text` as body.
HttpAnswer http_text_answer(uint16_t status, std::string_view text);
// "Method Not Allowed".
std::string_view http_method_not_allowed();
// Status line (100..599 kept, else 502), the cleaned headers sorted by name then value,
// the real Content-Length, "Connection: close" and the empty line.
std::string http_response_head(const HttpAnswer& answer);

// An answer of the Registrar page.
struct PageAnswer {
  std::string content_type;
  uint16_t status = 200;
  std::string body;
};
// kHttpJsonType and the compact JSON of `value`; an empty body when it cannot be written.
PageAnswer json_page_answer(uint16_t status, const nlohmann::json& value);
// The member "name" when `value` is an object and it is a string, else "".
std::string json_str_name(const nlohmann::json& value);
std::string page_answer_head(const PageAnswer& answer);

// An answer of the local-store bridge.
struct BridgeAnswer {
  uint16_t status = 200;
  std::string content_type;
  std::string body;
  HttpHeaders extra;  // written as given, after the fixed lines
};
// kHttpJsonType and the compact JSON of `value`, no extra lines.
BridgeAnswer json_reply(uint16_t status, const nlohmann::json& value);
// json_reply(status, {"error": code}).
BridgeAnswer json_error(uint16_t status, std::string_view code);
// The fixed lines of a bridge answer and, when `origin` is given, its cross-origin lines
// for exactly that text.
std::string bridge_answer_head(const BridgeAnswer& answer, const std::optional<std::string>& origin);

// The object name rules of the bridge: the code "key_length", "key_chars" or "key_path"
// of the first rule broken, nothing when the key passes.
std::optional<std::string_view> bridge_key_check(std::string_view key);

// The site identity of a page address ("https://docs.home.dht" → "home.dht"); nothing for
// anything that is not a plain .dht host, and for the bridge host itself.
std::optional<std::string> parse_dht_site_url(std::string_view url);

// Fills `buf` whole from the stream (a request body of a known length); the read error
// (an early end included) as kIo.
asio::awaitable<Status> http_read_exactly(asio::ip::tcp::socket& stream, std::string& buf);

// Writes `head`, then `body`, then shuts the sending side down (a failure of the shutdown
// is ignored). A write error is returned; nothing is retried.
asio::awaitable<Status> http_write_answer(asio::ip::tcp::socket& stream, std::string head, std::string body);

// After an answer: reads and drops what the client still sends until it closes, fails or
// `limit` runs out, so that unread request bytes do not turn the close into a reset that
// could destroy the answer on its way. REQUIRES: runs on a strand.
asio::awaitable<void> http_linger(asio::ip::tcp::socket& stream, MonoDuration limit);

}  // namespace korvel
