// The client of the default server: a node of the network whose identity and address every
// device of a deployment knows, asked for services beyond the user's own devices (wake-up
// pushes, reaching sites). Each call is one JSON request and one JSON answer, framed as
// core/link/framed.h describes, on a fresh bidirectional stream of "korvel/svc/1"; the
// request kinds belong to the callers.
//
// The server table is a build setting: the text KORVEL_DEFAULT_SERVER (a compile
// definition, empty in this build, so that calls fail with «нет серверов Korvel» until a
// deployment sets it), replaced by the environment variable KORVEL_DEFAULT_SERVER when
// that is set (tests point it at a stand-in on 127.0.0.1). Text form, one server:
//   <server name>,<node id: 64 hex>[,<direct address: IPv4:port>[,<relay URL>]]
// An empty text is an empty table; an empty address or relay field means none. The fields
// are checked when a call uses them (an unusable direct address is left out silently).
//
// Connections: the cache (ServerConns) holds at most one open "korvel/svc/1" connection per
// server, shared by every call; only these calls add and remove entries, and a connection
// is never closed here (the endpoint ends it: idle, network change, server restart). A
// call that finds its server's connection closed connects anew: first to the known
// address (node id, relay, direct address) within 8 s, then, after the diagnostic line
// «сервер {}: по известному адресу не вышло ({}), ищу в DHT», to the node id alone within
// 30 s, which the endpoint's discovery looks up.
//
// Locking: the cache lock is the only lock here. It is held while a connection is got,
// connect attempts included, so calls that come together wait and reuse the connection
// the first one made; it is never held during an exchange, so exchanges share one
// connection freely. A call abandoned by its caller (cancelled, or its own time limit ran
// out) releases the lock, cancels its connect attempt and drops its streams.
//
// REQUIRES for every call: the cache outlives the call, and the call runs on an executor
// that never runs two of its handlers at once (a spawned task's strand), as with_timeout
// of base/runtime.h asks.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/error.h"
#include "base/json.h"
#include "base/runtime.h"
#include "core/environment.h"
#include "platform/p2p/endpoint.h"

namespace korvel {

inline constexpr std::string_view kServiceAlpn = "korvel/svc/1";
inline constexpr std::chrono::seconds kServerKnownLimit{8};
inline constexpr std::chrono::seconds kServerLookupLimit{30};

struct DefaultServer {
  std::string server_name;  // shown in messages
  std::string node_id;      // 64 hexadecimal characters
  std::string direct_addr;  // "IPv4:port", may be empty
};

struct DefaultServers {
  std::vector<DefaultServer> servers;  // tried in order
  std::string relay_url;               // "" = none
};

// Reads the text form above. Fails (kInvalid) on a text that is not empty and does not
// have two to four fields or has an empty server name.
Result<DefaultServers> parse_default_servers(std::string_view text);

// The table in use now: the environment variable when set, else the build setting.
Result<DefaultServers> default_servers();

struct ServerConn {
  std::size_t server_index = 0;  // position in the server table
  p2p::Connection connection;
};

// The connection cache of one link node; `entries` is guarded by `mu`. `env` takes the
// diagnostic lines of the calls: the node's, set when the node is made; a cache that a
// test builds alone keeps the process's.
struct ServerConns {
  AsyncMutex mu;
  std::vector<ServerConn> entries;
  std::shared_ptr<Environment> env = std::make_shared<ProcessEnvironment>();
};

// One try to connect to `addr` on "korvel/svc/1". A plain value, so that a failure of
// with_timeout around it can only be the limit running out.
struct ServiceAttempt {
  Result<p2p::Connection> conn;
};
asio::awaitable<ServiceAttempt> service_connect_attempt(p2p::Endpoint endpoint, p2p::NodeAddr addr);

// One finished exchange: both stream halves still open, and the answer.
struct ServerExchange {
  p2p::SendStream send;
  p2p::RecvStream recv;
  json::Json answer;
};

// Sends `request` (an object with a "t" kind) to the first server that answers it, on a
// new stream. The answer counts as a failure when it is an object whose "error" is a
// string (the cached connection then stays); an "error" of another type, or an answer
// that is not an object, is a success. Failure: «нет серверов Korvel» for an empty table,
// else «<server name>: <the failure with its causes>» of the last server tried, e.g.
// «ключ сервера: …», «DHT: таймаут 30 с», «DHT: …», a stream or framing error, or the
// server's "error" text (kind kRefused, which no other failure carries, so a caller can tell
// an answer from a lost exchange). After a failed exchange the server's entry is removed when its
// connection has closed. Each server is tried once per call.
asio::awaitable<Result<ServerExchange>> servers_call(ServerConns& conns, p2p::Endpoint endpoint,
                                                      json::Json request);

// servers_call, then finishes the sending side and drops both streams: the answer alone.
asio::awaitable<Result<json::Json>> servers_request(ServerConns& conns, p2p::Endpoint endpoint,
                                                    json::Json request);

// Asks for a site: sends {"name":<site_name>,"port":<port>,"t":"site"}, drops the answer
// and hands back both streams open; the caller runs the site's own traffic on them.
asio::awaitable<Result<p2p::BiStream>> servers_site_query(ServerConns& conns, p2p::Endpoint endpoint,
                                                          std::string site_name, uint16_t port);

}  // namespace korvel
