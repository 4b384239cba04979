// HTTP for discovery. The server side is a small HTTP/1.1 of our own: one request per
// connection, bodies by Content-Length only (no chunked coding), every part bounded in
// size. The client side is libcurl (any body coding a server sends, chunked included).
#pragma once

#include <chrono>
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

// A client request: no redirects, no proxy, only http and https. Peers of https are
// verified against the system's trust anchors (and `extra_ca_file`, a test's own CA) with
// their host name. The whole exchange is bounded by `timeout`, the body by `max_body`.
struct ClientOptions {
  std::chrono::milliseconds timeout{5000};
  std::size_t max_body = 16384;
  std::optional<std::string> extra_ca_file;
};

struct ClientResponse {
  int status = 0;
  std::string body;
};

// Sends one request (a body only for PUT, as application/json). Runs on the blocking pool
// and resumes on the caller's executor; cancelling the caller aborts the transfer within
// about a second. Errors: kTimeout, kLimit (body too large), kIo (connection, TLS), each
// in the discovery service's words.
asio::awaitable<Result<ClientResponse>> fetch(std::string method, std::string url, std::string body,
                                              ClientOptions options);

}  // namespace korvel::p2p::http
