// The update server's HTTP client: one TLS connection per request, one GET with
// "Connection: close", resumption through a Range request, Content-Length, chunked and
// read-to-end bodies and a hard size limit. TLS runs on OpenSSL, on the socket itself
// over TCP and over memory buffers for a stream tunnelled through the default server
// node. A body never lands in memory as a whole: it goes read by read to a ByteSink.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "base/error.h"
#include "core/environment.h"
#include "platform/p2p/endpoint.h"

namespace korvel::update {

// A byte stream in both directions; read_some gives 0 at the end of the stream.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual asio::awaitable<Result<std::size_t>> read_some(std::span<uint8_t> out) = 0;
  virtual asio::awaitable<Status> write_all(std::span<const uint8_t> data) = 0;
  // The TCP socket this stream is, if it is one: TLS then uses the socket directly.
  virtual asio::ip::tcp::socket* tcp_socket() { return nullptr; }
};

std::unique_ptr<ByteStream> tcp_byte_stream(asio::ip::tcp::socket socket);
std::unique_ptr<ByteStream> quic_byte_stream(p2p::BiStream streams);

// The roots a server certificate must chain to: the built-in list of this build and, in
// a test build, the PEM file named by KORVEL_TEST_UPDATE_CA.
// A class, not an aggregate: g++ 12 destroys an aggregate argument of a coroutine twice
// when it is built in the co_await expression.
// Parsing the roots takes tens of milliseconds, more than a handshake: the context made
// from them is kept in a cache the caller holds (the node's update section) and shared
// by later connections, which also resume the sessions of earlier ones to the same host.
struct TlsContextCache;
class TlsRoots {
 public:
  explicit TlsRoots(std::string text, std::shared_ptr<TlsContextCache> cache = nullptr)
      : pem(std::move(text)), cache(std::move(cache)) {}
  std::string pem;
  std::shared_ptr<TlsContextCache> cache;  // none: a context of its own per connection
};
std::shared_ptr<TlsContextCache> tls_context_cache();
// This build's roots (and in a test build the root that `vars` name), with `cache`.
TlsRoots update_tls_roots(const Variables& vars, std::shared_ptr<TlsContextCache> cache = nullptr);
// Makes the cached context of `roots` now (blocking), so that the first connection finds it
// ready; a failure is left for that connection to report.
void update_tls_prepare(const TlsRoots& roots);

// A TLS client stream over `under`, with `host` as the server name (SNI and the name the
// certificate must carry). Errors are the TLS library's own words.
asio::awaitable<Result<std::unique_ptr<ByteStream>>> update_tls_connect(std::unique_ptr<ByteStream> under,
                                                                        std::string host, const TlsRoots& roots);

// Where a response body goes.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual Status write(std::span<const uint8_t> bytes) = 0;
  // Throws away everything written; the next byte is byte 0 of the file.
  virtual Status reset() = 0;
  // How many bytes of the file the sink holds from before; above 0 asks for the rest only.
  virtual uint64_t offset() const = 0;
  // A buffer of the sink's own that the next bytes may be read straight into, saving a
  // copy (empty: they go through write). Bytes put there count only once committed.
  virtual Result<std::span<uint8_t>> space() { return std::span<uint8_t>(); }
  // The first `n` bytes of the last space() hold the next bytes: as write() of them.
  virtual Status commit(std::size_t n) {
    (void)n;
    return {};
  }
};

// A growable buffer for small files: offset is always 0.
class MemorySink final : public ByteSink {
 public:
  Status write(std::span<const uint8_t> bytes) override {
    data_.insert(data_.end(), bytes.begin(), bytes.end());
    return {};
  }
  Status reset() override {
    data_.clear();
    return {};
  }
  uint64_t offset() const override { return 0; }
  const std::vector<uint8_t>& data() const { return data_; }
  std::string_view text() const { return {reinterpret_cast<const char*>(data_.data()), data_.size()}; }

 private:
  std::vector<uint8_t> data_;
};

// Longest header line and most header bytes read before the body.
inline constexpr std::size_t kHeaderLineMax = 8192;
inline constexpr std::size_t kHeadersMax = 65536;

// One GET of `path` from `host` over `stream` into `sink`; `limit` bounds the whole file,
// the bytes the sink holds from before included. On success every body byte went to the
// sink in order. The user agent carries `version`.
asio::awaitable<Status> update_http_get(ByteStream& stream, std::string_view host, std::string_view path,
                                        ByteSink& sink, uint64_t limit, std::string_view version);

}  // namespace korvel::update
