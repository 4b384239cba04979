// Reaching the update server: first directly over TCP, then through the default server
// node, which opens the TCP connection on this device's behalf. TLS runs end to end
// either way; the default server only relays encrypted bytes.
#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/link/default_server.h"
#include "core/link/node.h"
#include "core/version.h"
#include "features/update/update_internal.h"

namespace korvel::update {
namespace {

using namespace std::chrono_literals;

bool timed_out(const Error& e) { return e.is(ErrorKind::kTimeout); }

asio::awaitable<Result<std::unique_ptr<ByteStream>>> tcp_connect(std::string host, uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(ex);
  asio::error_code ec;
  auto endpoints = co_await resolver.async_resolve(host, std::to_string(port),
                                                   asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(Error::from_errno(ec.value(), fmt::format("{}: адрес не найден", host)));
  asio::ip::tcp::socket socket(ex);
  co_await asio::async_connect(socket, endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(Error::from_errno(ec.value(), fmt::format("{}: нет соединения", host)));
  co_return tcp_byte_stream(std::move(socket));
}

asio::awaitable<Status> get_over(std::unique_ptr<ByteStream> tls, std::string host, std::string path, ByteSink* sink,
                                 uint64_t size_limit) {
  co_return co_await update_http_get(*tls, host, path, *sink, size_limit, kCoreVersion);
}

// One way: the TLS handshake over `under` within `tls_limit`, then the GET within `limit`.
// Which step failed decides the caller's text, so the two are told apart.
struct WayError {
  Error error;
  bool in_tls = false;  // the handshake failed, else the exchange
  bool timeout = false;
};

asio::awaitable<std::optional<WayError>> tls_and_get(std::unique_ptr<ByteStream> under, const ServerPlace& place,
                                                     const std::string& path, ByteSink& sink,
                                                     std::chrono::seconds tls_limit, std::chrono::seconds limit,
                                                     uint64_t size_limit, const TlsRoots& roots) {
  auto tls = co_await with_timeout(update_tls_connect(std::move(under), place.host, roots), tls_limit);
  std::optional<WayError> out;
  if (!tls) {
    out.emplace();
    out->error = tls.error();
    out->in_tls = true;
    out->timeout = timed_out(out->error);
    co_return out;
  }
  auto got = co_await with_timeout(get_over(std::move(*tls), place.host, path, &sink, size_limit), limit);
  if (!got) {
    out.emplace();
    out->error = got.error();
    out->timeout = timed_out(out->error);
  }
  co_return out;
}

}  // namespace

asio::awaitable<Result<std::string>> update_fetch(Link node, std::string path, ByteSink& sink,
                                                  std::chrono::seconds limit, uint64_t size_limit) {
  const ServerPlace place = update_server(node->env->variables());
  const TlsRoots roots = update_tls_roots(node->env->variables(), section(*node).tls);
  Error direct;
  {
    auto tcp = co_await with_timeout(tcp_connect(place.host, place.port), 15s);
    // No ?: with class temporaries in a coroutine: g++ 12 destroys them twice.
    if (!tcp) {
      direct = tcp.error();
      if (timed_out(direct)) direct = Error(ErrorKind::kTimeout, "таймаут");
    } else {
      auto way = co_await tls_and_get(std::move(*tcp), place, path, sink, 15s, limit, size_limit, roots);
      if (!way) co_return std::string("direct");
      direct = way->error;
      if (way->timeout) direct = Error(ErrorKind::kTimeout, way->in_tls ? "таймаут TLS" : "таймаут");
    }
  }
  node->env->log(fmt::format("обновление: {}{} напрямую не вышло ({:#}), через сервер Korvel", place.host, path, direct));
  if (sink.offset() == 0) {
    auto reset = sink.reset();
    if (!reset) co_return fail(std::move(reset).error());
  }
  auto site = co_await with_timeout(servers_site_query(node->server_conns, node->endpoint, place.host, 443), 30s);
  if (!site) {
    if (timed_out(site.error()))
      co_return fail(ErrorKind::kTimeout, "напрямую: {:#}; сервер Korvel не ответил", direct);
    co_return fail(site.error().wrap("сервер Korvel"));
  }
  auto way = co_await tls_and_get(quic_byte_stream(std::move(*site)), place, path, sink, 30s, limit, size_limit, roots);
  if (!way) co_return std::string("dht");
  if (way->in_tls) {
    if (way->timeout) co_return fail(ErrorKind::kTimeout, "таймаут TLS через DHT");
    co_return fail(std::move(way->error));
  }
  if (way->timeout) co_return fail(ErrorKind::kTimeout, "таймаут через DHT");
  co_return fail(way->error.kind(), "напрямую: {:#}; через DHT: {:#}", direct, way->error);
}

asio::awaitable<Result<std::string>> update_fetch_manifest(Link node, MemorySink& manifest, MemorySink& signature) {
  auto via = co_await update_fetch(node, "/update/manifest.json", manifest, std::chrono::seconds(60), 262144);
  if (!via) co_return fail(std::move(via).error());
  auto sig = co_await update_fetch(node, "/update/manifest.json.sig", signature, std::chrono::seconds(60), 1024);
  if (!sig) co_return fail(std::move(sig).error());
  co_return *via;
}

}  // namespace korvel::update
