// The route stage of the browser proxy: which route one connection takes, opening its
// tunnel and copying until both directions end or the route changes.
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include <asio/connect.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/json.h"
#include "core/link/framed.h"
#include "core/link/link_conn.h"
#include "core/link/node.h"
#include "core/link/own_devices.h"
#include "features/proxy/proxy_internal.h"
#include "features/proxy/proxy_ports.h"
#include "features/proxy/relay.h"
#include "platform/os/tcp_connect.h"
#include "platform/p2p/netmon.h"

namespace korvel {
namespace {

using tcp = asio::ip::tcp;
using Json = nlohmann::json;

// Reply codes of SOCKS5, sent to the browser by socks_reply. In this stage 2 answers a bad tab
// route or a .dht host in stealth mode, 4 answers a far side that ran out of time, and 5 answers
// every other failure to open one.
constexpr uint8_t kRepOk = 0;
constexpr uint8_t kRepNotAllowed = 2;
constexpr uint8_t kRepUnreachable = 4;
constexpr uint8_t kRepRefused = 5;

asio::ip::address unmapped(asio::ip::address a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

// The device itself or its own link: never a destination for another device's browser.
bool address_is_local_only(asio::ip::address a) {
  // Must come first: the IPv4 masks below would never see a mapped address, which still reports
  // itself as IPv6.
  a = unmapped(a);
  if (a.is_loopback() || a.is_unspecified() || a.is_multicast()) return true;
  if (a.is_v4()) {
    const uint32_t v = a.to_v4().to_uint();
    return (v & 0xFF000000u) == 0 ||               // 0.0.0.0/8: "this host"
           (v & 0xFFFF0000u) == 0xA9FE0000u;       // 169.254.0.0/16
  }
  return a.to_v6().is_link_local();
}

// Blocks while the system resolver works, so tcp_connect runs it through run_blocking instead of
// on the coroutine's thread. On success the list has at least one endpoint, each carrying `port`.
Result<std::vector<tcp::endpoint>> resolve(std::string host, uint16_t port) {
  asio::error_code ec;
  // An address literal needs no lookup. The error code only tells whether `host` is one; failing
  // to parse is the normal path for a name.
  asio::ip::address literal = asio::ip::make_address(host, ec);
  if (!ec) return std::vector<tcp::endpoint>{tcp::endpoint(literal, port)};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo returns the same address once per type, and the connect step
  // would try duplicates.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) return fail(ErrorKind::kNotFound, "{}", rc == EAI_SYSTEM ? errno_text(errno) : gai_strerror(rc));
  std::vector<tcp::endpoint> out;
  for (addrinfo* a = found; a; a = a->ai_next) {
    tcp::endpoint e;
    // The copy below writes straight into the endpoint's own storage, so an address longer than
    // that storage is skipped, not truncated.
    if (a->ai_addrlen > e.capacity()) continue;
    std::memcpy(e.data(), a->ai_addr, a->ai_addrlen);
    e.resize(a->ai_addrlen);
    // Set after the copy, because the copied sockaddr has no port: getaddrinfo was given no
    // service name.
    e.port(port);
    out.push_back(e);
  }
  ::freeaddrinfo(found);
  if (out.empty()) return fail(ErrorKind::kNotFound, "адрес не найден");
  return out;
}

// Asks the exit device for a TCP connection: link, stream, one JSON request, one JSON answer. The
// strings are taken by value because the coroutine keeps using them across suspensions. It sets no
// time limit itself; exit_tunnel wraps the whole exchange in one.
asio::awaitable<Result<p2p::BiStream>> exit_tunnel_open(Link node, std::string device, std::string host,
                                                        uint16_t port) {
  auto conn = co_await link_connect(node, device);
  if (!conn) co_return fail(std::move(conn).error());
  auto bi = co_await conn->open_bi();
  if (!bi) co_return fail(std::move(bi).error());
  const Json request{{"t", "tcp"}, {"host", host}, {"port", port}};
  if (auto sent = co_await send_json(bi->first, request); !sent) co_return fail(std::move(sent).error());
  auto answer = co_await recv_json(bi->second);
  if (!answer) co_return fail(std::move(answer).error());
  // An "error" string is the device's refusal, and its text becomes ours. It goes in as a format
  // argument, so braces in the peer's text are not read as placeholders. An answer without that
  // member means the stream now carries the connection's bytes.
  if (auto refusal = json::member_as<std::string>(*answer, "error")) co_return fail(ErrorKind::kRefused, "{}", *refusal);
  co_return std::move(*bi);
}

// Answers the browser first, then ends the stage with `why`. It returns a failure in every case:
// if the reply cannot be sent, that error takes the place of `why`.
asio::awaitable<Status> refuse(tcp::socket& browser, uint8_t code, Error why) {
  if (auto st = co_await socks_reply(browser, code); !st) co_return st;
  co_return fail(std::move(why));
}

asio::awaitable<Status> direct_tunnel(Link node, tcp::socket& browser, TunnelTicket ticket, std::string host,
                                      uint16_t port, MonoDuration limit) {
  // One limit covers both the name lookup and the connection attempts, since tcp_connect does
  // both.
  Result<tcp::socket> far = co_await with_timeout(tcp_connect(host, port), limit);
  if (!far) {
    if (far.error().is(ErrorKind::kTimeout)) {
      co_return co_await refuse(browser, kRepUnreachable, Error::make(ErrorKind::kTimeout, "{}:{}: нет ответа", host, port));
    }
    co_return co_await refuse(browser, kRepRefused, Error::make(far.error().kind(), "{}:{}: {}", host, port, far.error().long_text()));
  }
  // Success is reported only once the far side is open. After this reply the browser sends its own
  // data, so no later failure could be told to it as a SOCKS code; the relay's result is therefore
  // dropped and the stage ends well.
  if (auto st = co_await socks_reply(browser, kRepOk); !st) co_return st;
  NetStats& stats = *node->stats;
  TunnelSet& tunnels = proxy_state_of(*node).tunnels;
  (void)co_await relay_until_stop(tunnels, false, ticket, browser, browser, *far, *far, stats.up[kNetInternet],
                                  stats.down[kNetInternet]);
  asio::error_code ignored;
  far->close(ignored);
  co_return Status{};
}

asio::awaitable<Status> exit_tunnel(Link node, tcp::socket& browser, TunnelTicket ticket, std::string via,
                                    std::string host, uint16_t port, MonoDuration limit) {
  // The limit spans everything in exit_tunnel_open, from the link to the device's answer, so a
  // device that accepts the stream but stays silent also counts as a timeout.
  Result<p2p::BiStream> far = co_await with_timeout(exit_tunnel_open(node, via, host, port), limit);
  if (!far) {
    if (far.error().is(ErrorKind::kTimeout)) {
      co_return co_await refuse(browser, kRepUnreachable, Error(ErrorKind::kTimeout, "устройство-выход не ответило"));
    }
    co_return co_await refuse(browser, kRepRefused, std::move(far).error());
  }
  if (auto st = co_await socks_reply(browser, kRepOk); !st) co_return st;
  NetStats& stats = *node->stats;
  TunnelSet& tunnels = proxy_state_of(*node).tunnels;
  // Holds `far` by reference, which is sound because the relay is awaited here and `far` stays in
  // this coroutine's frame until it ends.
  auto reset_far = [&far] { far->first.reset(0); };
  (void)co_await relay_until_stop(tunnels, true, ticket, browser, browser, far->second, far->first, stats.up[kNetVia],
                                  stats.down[kNetVia], NoChunkHook{}, reset_far);
  co_return Status{};
}

// The zone site's stream from the zone feature, bounded by 40 s.
asio::awaitable<Status> zone_tunnel(Link node, tcp::socket& browser, TunnelTicket ticket, std::string host,
                                    uint16_t port) {
  // The zone feature publishes this interface on the node; a null pointer means it has not, and
  // the browser gets a refusal instead of a hanging connection.
  const ProxyZoneApi* zone = node->published<ProxyZoneApi>();
  if (!zone) co_return co_await refuse(browser, kRepRefused, Error(ErrorKind::kUnsupported, "сайты .dht ещё не поддерживаются в этой сборке"));
  Result<p2p::BiStream> far = co_await with_timeout(zone->resolve(node, std::move(host), port), std::chrono::seconds(40));
  if (!far && is_timeout_error(far.error())) {
    co_return co_await refuse(browser, kRepUnreachable, Error(ErrorKind::kTimeout, "сервер Korvel не ответил"));
  }
  if (!far) co_return co_await refuse(browser, kRepRefused, std::move(far).error());
  if (auto st = co_await socks_reply(browser, kRepOk); !st) co_return st;
  NetStats& stats = *node->stats;
  // Cut by a route change, the site's stream is reset, never finished: an upload cut short
  // must not look complete to the site.
  auto reset_far = [&far] { far->first.reset(0); };
  (void)co_await relay_until_stop(proxy_state_of(*node).tunnels, false, ticket, browser, browser, far->second, far->first,
                                  stats.up[kNetDht], stats.down[kNetDht], NoChunkHook{}, reset_far);
  co_return Status{};
}

// The tunnel through a joined gateway, from the gateway feature (which bounds it by 20 s).
asio::awaitable<Status> gateway_tunnel(Link node, tcp::socket& browser, TunnelTicket ticket, std::string gw,
                                       std::string host, uint16_t port) {
  // Looked up for each connection, like the zone interface, with null answered by a refusal.
  const ProxyGatewayApi* gateway = node->published<ProxyGatewayApi>();
  if (!gateway) co_return co_await refuse(browser, kRepRefused, Error(ErrorKind::kUnsupported, "шлюзы ещё не поддерживаются в этой сборке"));
  Result<p2p::BiStream> far = co_await gateway->tunnel(node, std::move(gw), std::move(host), port);
  // Every failure of a gateway, its silence included, is a refused connection.
  if (!far) co_return co_await refuse(browser, kRepRefused, std::move(far).error());
  if (auto st = co_await socks_reply(browser, kRepOk); !st) co_return st;
  // A guest's traffic is the gateway's to count (its pass usage), not this device's totals.
  std::atomic<uint64_t> uncounted_up{0}, uncounted_down{0};
  // As in exit_tunnel, the hook refers to a local. The two counters above are locals too, and all
  // of them outlive the awaited relay.
  auto reset_far = [&far] { far->first.reset(0); };
  (void)co_await relay_until_stop(proxy_state_of(*node).tunnels, true, ticket, browser, browser, far->second, far->first,
                                  uncounted_up, uncounted_down, NoChunkHook{}, reset_far);
  co_return Status{};
}

}  // namespace

// The resolved addresses without those of this host: its loopback, link-local and
// unspecified forms and every address its interfaces carry now (a listener bound to all
// interfaces answers on each of them, past the host's firewall).
Result<std::vector<tcp::endpoint>> resolve_outside(std::string host, uint16_t port) {
  auto addrs = resolve(std::move(host), port);
  if (!addrs) return addrs;
  // Asked anew on each call, because interface addresses change while the program runs.
  const std::vector<asio::ip::address> own = p2p::host_addresses();
  std::erase_if(*addrs, [&](const tcp::endpoint& e) {
    const asio::ip::address a = unmapped(e.address());
    return address_is_local_only(a) || std::any_of(own.begin(), own.end(), [&](const asio::ip::address& o) {
             return unmapped(o) == a;
           });
  });
  if (addrs->empty()) return fail(ErrorKind::kRefused, "адреса самого устройства-выхода через него недоступны");
  return addrs;
}

// With `own_addresses` false, addresses of this host are left out. The filtered endpoints
// themselves go to tcp_connect_first, so the name is not looked up a second time, when it could
// give a different answer.
asio::awaitable<Result<tcp::socket>> tcp_connect(std::string host, uint16_t port, bool own_addresses) {
  Result<std::vector<tcp::endpoint>> addrs = fail(ErrorKind::kNotFound, "адрес не найден");
  if (own_addresses) {
    addrs = co_await run_blocking(resolve, host, port);
  } else {
    addrs = co_await run_blocking(resolve_outside, host, port);
  }
  if (!addrs) co_return fail(std::move(addrs).error());
  co_return co_await tcp_connect_first(std::move(*addrs));
}

// Picks one route and stays in its tunnel until the relay ends. The order of checks is the
// precedence: .dht hosts go to the zone feature whatever the route says, then a gateway, then an
// exit device, and with neither set the connection is direct.
asio::awaitable<Status> proxy_route_stage(Link node, tcp::socket& browser, std::string host, uint16_t port,
                                          std::optional<std::string> tab_route) {
  // Before stealth mode is read: switched on after this point, it stops a tunnel through
  // another device that this connection opens.
  const TunnelTicket ticket = proxy_state_of(*node).tunnels.ticket();
  RouteTarget target;
  // In stealth mode `target` stays empty, so both the tab's route and the device's are ignored and
  // an ordinary host is reached directly.
  if (!node->stealth_is_on()) {
    if (tab_route) {
      // A tab's route replaces the device's settings entirely. If it cannot be resolved the
      // connection is refused; falling back to another route would send the tab's traffic where
      // the user did not choose.
      Result<RouteTarget> chosen = route_target(*node, *tab_route);
      if (!chosen) {
        co_return co_await refuse(browser, kRepNotAllowed,
                                  Error::make(ErrorKind::kDenied, "маршрут вкладки: {}", chosen.error().long_text()));
      }
      target = std::move(*chosen);
    } else {
      Sec sec = sec_copy(*node);
      target = RouteTarget{std::move(sec.via), std::move(sec.gw)};
    }
  }
  // Checked before the gateway and exit routes, so a .dht name is never handed to them or to the
  // system resolver.
  if (host_is_dht(host)) {
    if (node->stealth_is_on()) {
      co_return co_await refuse(browser, kRepNotAllowed,
                                Error(ErrorKind::kDenied, "режим невидимки: сайты .dht недоступны"));
    }
    co_return co_await zone_tunnel(node, browser, ticket, std::move(host), port);
  }
  if (!target.gw.empty()) {
    co_return co_await gateway_tunnel(node, browser, ticket, std::move(target.gw), std::move(host), port);
  }
  // Read per connection, so a changed limit applies to the next tunnel. Only the exit and direct
  // routes use it.
  const MonoDuration limit = proxy_state_of(*node).limits_copy().tunnel_open;
  if (!target.via.empty()) {
    co_return co_await exit_tunnel(node, browser, ticket, std::move(target.via), std::move(host), port, limit);
  }
  co_return co_await direct_tunnel(node, browser, ticket, std::move(host), port, limit);
}

}  // namespace korvel
