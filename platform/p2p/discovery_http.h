// The small HTTP/1.1 the discovery client and server speak: one request per connection,
// bodies by Content-Length only (no chunked coding), every part bounded in size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/stream.hpp>

#include "base/error.h"
#include "platform/p2p/ticket.h"

namespace korvel::p2p::http {

using Url = ServiceUrl;
// parse_service_url with the discovery service's context in the error.
Result<Url> parse_url(std::string_view text);

struct Message {
  std::string start_line;  // "GET /x HTTP/1.1" or "HTTP/1.1 200 OK"
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;
  const std::string* header(std::string_view lower_name) const;
};

struct Limits {
  std::size_t max_head = 8192;
  std::size_t max_body = 16384;
  bool body_until_eof = false;  // a response without Content-Length ends at EOF
};

using TlsStream = asio::ssl::stream<asio::ip::tcp::socket>;

// Reads one message. Errors are kParse (malformed), kLimit (too large), kIo (the stream).
// Asio's own exceptions (cancellation) pass through.
asio::awaitable<Result<Message>> read_message(asio::ip::tcp::socket& s, const Limits& limits);
asio::awaitable<Result<Message>> read_message(TlsStream& s, const Limits& limits);
// The start line and headers of a head read through its blank line.
Result<Message> parse_head(std::string_view head);
// Reads the body that the headers of `m` announce, of which `already` came with the head.
asio::awaitable<Status> read_body(TlsStream& s, Message& m, std::string already, const Limits& limits);
asio::awaitable<Status> write_all(asio::ip::tcp::socket& s, std::string_view data);
asio::awaitable<Status> write_all(TlsStream& s, std::string_view data);

// The reason phrase of the status codes we send.
std::string_view reason_phrase(int status);
// The status code of a response's start line, or an error.
Result<int> response_status(const Message& m);

}  // namespace korvel::p2p::http
