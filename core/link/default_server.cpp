#include "core/link/default_server.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <utility>

#include <asio/ip/address_v4.hpp>
#include <fmt/format.h>

#include "base/utf8.h"
#include "core/link/framed.h"
#include "core/link/peer_answer.h"

#ifndef KORVEL_DEFAULT_SERVER
#define KORVEL_DEFAULT_SERVER ""
#endif

namespace korvel {

namespace {

constexpr std::string_view kServerSetting = "KORVEL_DEFAULT_SERVER";
constexpr std::size_t kLogReasonMax = 500;

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "a.b.c.d:port" with a port from 1 to 65535; anything else is none.
std::optional<p2p::SocketAddr> parse_direct_addr(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(text.substr(0, colon));
  std::string_view port_text = text.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port == 0 || port > 65535) {
    return std::nullopt;
  }
  asio::error_code bad;
  auto ip = asio::ip::make_address_v4(host, bad);
  if (bad) return std::nullopt;
  return p2p::SocketAddr(ip, static_cast<uint16_t>(port));
}

// A clone of the cached open connection to server `index`, else a new one, which joins
// the cache. The cache lock is held throughout.
asio::awaitable<Result<p2p::Connection>> server_connection(ServerConns& conns, p2p::Endpoint endpoint,
                                                           const DefaultServers& table, std::size_t index) {
  AsyncMutex::Guard guard = co_await conns.mu.lock();
  auto cached = std::ranges::find(conns.entries, index, &ServerConn::server_index);
  if (cached != conns.entries.end()) {
    if (!cached->connection.is_closed()) co_return cached->connection;
    conns.entries.erase(cached);
  }

  const DefaultServer& server = table.servers[index];
  auto id = p2p::NodeId::parse(server.node_id);
  if (!id) co_return fail(id.error().kind(), "ключ сервера: {:#}", id.error());
  p2p::NodeAddr known;
  known.id = *id;
  if (!table.relay_url.empty()) {
    Status url = p2p::check_relay_url(table.relay_url);
    if (!url) co_return fail(std::move(url).error());
    known.relay_url = table.relay_url;
  }
  if (auto direct = parse_direct_addr(server.direct_addr)) known.direct.push_back(*direct);

  auto first = service_connect_attempt(endpoint, std::move(known));
  Result<ServiceAttempt> by_address = co_await with_timeout(std::move(first), kServerKnownLimit);
  std::optional<p2p::Connection> conn;
  if (by_address && by_address->conn) {
    conn = std::move(*by_address->conn);
  } else {
    // The failure may carry a close reason of the peer's choosing.
    const std::string why =
        by_address ? clean_peer_text(by_address->conn.error().long_text(), kLogReasonMax) : std::string("таймаут");
    conns.env->log(fmt::format("сервер {}: по известному адресу не вышло ({}), ищу в DHT", server.server_name, why));
    p2p::NodeAddr id_only;
    id_only.id = *id;
    auto second = service_connect_attempt(endpoint, std::move(id_only));
    Result<ServiceAttempt> by_id = co_await with_timeout(std::move(second), kServerLookupLimit);
    if (!by_id) co_return fail(ErrorKind::kTimeout, "DHT: таймаут {} с", kServerLookupLimit.count());
    if (!by_id->conn) co_return fail(by_id->conn.error().kind(), "DHT: {:#}", by_id->conn.error());
    conn = std::move(*by_id->conn);
  }
  conns.entries.push_back(ServerConn{index, *conn});
  co_return std::move(*conn);
}

// One request and its answer on a new stream of `conn`.
asio::awaitable<Result<ServerExchange>> exchange(p2p::Connection conn, const json::Json& request) {
  Result<p2p::BiStream> bi = co_await conn.open_bi();
  if (!bi) co_return fail(std::move(bi).error());
  Status sent = co_await send_json(bi->first, request);
  if (!sent) co_return fail(std::move(sent).error());
  Result<json::Json> answer = co_await recv_json(bi->second);
  if (!answer) co_return fail(std::move(answer).error());
  if (answer->is_object()) {
    if (auto error = answer_error(*answer)) co_return fail(std::move(*error));
  }
  co_return ServerExchange{std::move(bi->first), std::move(bi->second), std::move(*answer)};
}

// Drops server `index`'s entry when its connection has closed; an open one stays.
asio::awaitable<void> forget_if_closed(ServerConns& conns, std::size_t index) {
  AsyncMutex::Guard guard = co_await conns.mu.lock();
  auto it = std::ranges::find(conns.entries, index, &ServerConn::server_index);
  if (it != conns.entries.end() && it->connection.is_closed()) conns.entries.erase(it);
}

}  // namespace

asio::awaitable<ServiceAttempt> service_connect_attempt(p2p::Endpoint endpoint, p2p::NodeAddr addr) {
  Result<p2p::Connection> conn = co_await endpoint.connect(std::move(addr), std::string(kServiceAlpn));
  co_return ServiceAttempt{std::move(conn)};
}

Result<DefaultServers> parse_default_servers(std::string_view text) {
  DefaultServers table;
  text = trimmed(text);
  if (text.empty()) return table;
  std::vector<std::string_view> fields;
  for (;;) {
    auto comma = text.find(',');
    fields.push_back(trimmed(text.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (fields.size() < 2 || fields.size() > 4 || fields[0].empty()) {
    return fail(ErrorKind::kInvalid,
                "настройка {} не разобрана: ожидается «имя,ключ[,адрес[,relay]]»", kServerSetting);
  }
  DefaultServer server;
  server.server_name = std::string(fields[0]);
  server.node_id = std::string(fields[1]);
  if (fields.size() > 2) server.direct_addr = std::string(fields[2]);
  if (fields.size() > 3) table.relay_url = std::string(fields[3]);
  table.servers.push_back(std::move(server));
  return table;
}

Result<DefaultServers> default_servers() {
  if (const char* v = std::getenv(std::string(kServerSetting).c_str())) return parse_default_servers(v);
  return parse_default_servers(KORVEL_DEFAULT_SERVER);
}

asio::awaitable<Result<ServerExchange>> servers_call(ServerConns& conns, p2p::Endpoint endpoint,
                                                      json::Json request) {
  Result<DefaultServers> table = default_servers();
  if (!table) co_return fail(std::move(table).error());
  Error last_error(ErrorKind::kNotFound, "нет серверов Korvel");
  for (std::size_t i = 0; i < table->servers.size(); ++i) {
    Error failure;
    Result<p2p::Connection> conn = co_await server_connection(conns, endpoint, *table, i);
    if (conn) {
      Result<ServerExchange> done = co_await exchange(std::move(*conn), request);
      if (done) co_return std::move(done);
      failure = std::move(done).error();
    } else {
      failure = std::move(conn).error();
    }
    co_await forget_if_closed(conns, i);
    last_error = Error::make(failure.kind(), "{}: {:#}", table->servers[i].server_name, failure);
  }
  co_return fail(std::move(last_error));
}

asio::awaitable<Result<json::Json>> servers_request(ServerConns& conns, p2p::Endpoint endpoint,
                                                    json::Json request) {
  Result<ServerExchange> done = co_await servers_call(conns, std::move(endpoint), std::move(request));
  if (!done) co_return fail(std::move(done).error());
  (void)done->send.finish();  // the answer is in: a stream broken since loses nothing
  co_return std::move(done->answer);
}

asio::awaitable<Result<p2p::BiStream>> servers_site_query(ServerConns& conns, p2p::Endpoint endpoint,
                                                          std::string site_name, uint16_t port) {
  json::Json request = json::Json::object();
  request["name"] = std::move(site_name);
  request["port"] = port;
  request["t"] = "site";
  Result<ServerExchange> done = co_await servers_call(conns, std::move(endpoint), std::move(request));
  if (!done) co_return fail(std::move(done).error());
  co_return p2p::BiStream(std::move(done->send), std::move(done->recv));
}

}  // namespace korvel
