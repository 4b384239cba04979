// The SOCKS5 side of the browser proxy: the accept loop, the handshake and the dispatch
// of a CONNECT request by host.
#include <array>
#include <vector>

#include <asio/buffer.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "base/codec.h"
#include "base/utf8.h"
#include "core/crypto.h"
#include "core/link/node.h"
#include "features/proxy/proxy_internal.h"
#include "features/proxy/proxy_ports.h"

namespace korvel {
namespace {

using tcp = asio::ip::tcp;

// Reply codes of SOCKS5, sent as the second byte of socks_reply.
constexpr uint8_t kRepOk = 0;
constexpr uint8_t kRepNotAllowed = 2;
constexpr uint8_t kRepRefused = 5;
constexpr uint8_t kRepCommand = 7;

// The browser closed the connection in the middle of a read (the end of its stream, not
// a reset): the one failure not worth a log line.
constexpr std::string_view kBrowserEof = "browser_eof";

// Makes host names comparable: "Registrar.DHT." becomes "registrar.dht". A host made only of dots
// becomes empty.
std::string host_norm(std::string_view host) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return ascii_lower(host);
}

// Only `host` is normalized, so `name` must be passed in lower case and without a final dot. For
// "tarni.dht", "a.tarni.dht" matches because the byte before the name is a dot, while "xtarni.dht"
// does not. The length test also keeps that index from going below zero.
bool is_name_or_under(std::string_view host, std::string_view name) {
  const std::string h = host_norm(host);
  if (h == name) return true;
  // Any name ending in "." and `name`, the bare ".<name>" included.
  return h.size() > name.size() && h.ends_with(name) && h[h.size() - name.size() - 1] == '.';
}

// The code put on an end of stream is what connection_task looks for to skip the log line. A reset
// takes the second branch and is logged.
Error io_error(const asio::error_code& ec) {
  if (ec == asio::error::eof) return Error(ErrorKind::kIo, "браузер закрыл соединение").with_code(std::string(kBrowserEof));
  return Error(ErrorKind::kIo, ec.message());
}

// Succeeds only when `out` is full; a stream that ends earlier gives the end-of-stream error. An
// empty `out`, from a length byte of 0, succeeds without touching the socket.
asio::awaitable<Status> read_exact(tcp::socket& s, std::span<uint8_t> out) {
  if (out.empty()) co_return Status{};
  asio::error_code ec;
  co_await asio::async_read(s, asio::buffer(out.data(), out.size()), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(io_error(ec));
  co_return Status{};
}

// Builds its error without kBrowserEof, so a failed write is logged by connection_task.
asio::awaitable<Status> write_bytes(tcp::socket& s, std::span<const uint8_t> data) {
  asio::error_code ec;
  co_await asio::async_write(s, asio::buffer(data.data(), data.size()), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(Error(ErrorKind::kIo, ec.message()));
  co_return Status{};
}

struct Connect {
  std::string host;
  uint16_t port = 0;
  // The part of the login after "~". Without a "~" it is unset; with nothing after the "~" it is
  // set but empty.
  std::optional<std::string> tab_route;
};

// Runs the exchange in protocol order: methods, login, then the request. The client waits for each
// answer before its next message, so each must be written before the next read. `user` and `pass`
// are taken by value so that the coroutine owns them while it is suspended. On success no reply to
// the request has been sent yet; the caller's route decides it.
asio::awaitable<Result<Connect>> handshake(tcp::socket& s, std::string user, std::string pass) {
  std::array<uint8_t, 2> head{};
  if (auto st = co_await read_exact(s, head); !st) co_return fail(st.error());
  if (head[0] != 5) co_return fail(ErrorKind::kInvalid, "не SOCKS5");
  // The length is one byte, so the buffer holds at most 255 methods, as with the name, password
  // and host below. Zero methods leads to the refusal.
  std::vector<uint8_t> methods(head[1]);
  if (auto st = co_await read_exact(s, methods); !st) co_return fail(st.error());
  const bool password = socks_methods_have_password(methods);
  // Method 2 is login by name and password; 0xFF tells the client that none of its methods is
  // accepted. It is sent before failing, so the client learns why the connection closes.
  const std::array<uint8_t, 2> choice{5, static_cast<uint8_t>(password ? 2 : 0xFF)};
  if (auto st = co_await write_bytes(s, choice); !st) co_return fail(st.error());
  if (!password) co_return fail(ErrorKind::kDenied, "браузер не предложил вход по паролю");

  std::array<uint8_t, 2> sub{};
  if (auto st = co_await read_exact(s, sub); !st) co_return fail(st.error());
  std::vector<uint8_t> name_bytes(sub[1]);
  if (auto st = co_await read_exact(s, name_bytes); !st) co_return fail(st.error());
  std::array<uint8_t, 1> pass_len{};
  if (auto st = co_await read_exact(s, pass_len); !st) co_return fail(st.error());
  std::vector<uint8_t> pass_bytes(pass_len[0]);
  if (auto st = co_await read_exact(s, pass_bytes); !st) co_return fail(st.error());

  std::string name = utf8_sanitize(std::string_view(reinterpret_cast<const char*>(name_bytes.data()), name_bytes.size()));
  Connect req;
  // The login can carry a route for one tab: "ab12~gw:x" gives the name "ab12" and the tab route
  // "gw:x". The first "~" splits it, and the route is copied out before the name is cut. The user
  // name made in proxy_listen is hex, so it holds no "~" itself.
  if (auto tilde = name.find('~'); tilde != std::string::npos) {
    req.tab_route = name.substr(tilde + 1);
    name.resize(tilde);
  }
  const std::string_view given_pass(reinterpret_cast<const char*>(pass_bytes.data()), pass_bytes.size());
  // Both compared in full, so the time does not tell which one was wrong.
  const bool user_ok = equal_ct(name, user);
  const bool pass_ok = equal_ct(given_pass, pass);
  // The login answer has its own version number, 1, and any status but 0 means refusal.
  const std::array<uint8_t, 2> verdict{1, static_cast<uint8_t>(user_ok && pass_ok ? 0 : 1)};
  if (auto st = co_await write_bytes(s, verdict); !st) co_return fail(st.error());
  if (!(user_ok && pass_ok)) co_return fail(ErrorKind::kDenied, "неверный логин SOCKS5");

  std::array<uint8_t, 4> cmd{};
  if (auto st = co_await read_exact(s, cmd); !st) co_return fail(st.error());
  // The address type sets how many bytes follow: 4 for IPv4, a length byte and a name, or 16 for
  // IPv6. Each form ends up as text in req.host, so the later stages handle a single kind of host.
  switch (cmd[3]) {
    case 1: {
      asio::ip::address_v4::bytes_type b{};
      if (auto st = co_await read_exact(s, b); !st) co_return fail(st.error());
      req.host = asio::ip::address_v4(b).to_string();
      break;
    }
    case 3: {
      std::array<uint8_t, 1> len{};
      if (auto st = co_await read_exact(s, len); !st) co_return fail(st.error());
      std::vector<uint8_t> bytes(len[0]);
      if (auto st = co_await read_exact(s, bytes); !st) co_return fail(st.error());
      req.host = utf8_sanitize(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      break;
    }
    case 4: {
      asio::ip::address_v6::bytes_type b{};
      if (auto st = co_await read_exact(s, b); !st) co_return fail(st.error());
      req.host = asio::ip::address_v6(b).to_string();
      break;
    }
    default:
      co_return fail(ErrorKind::kInvalid, "неизвестный тип адреса");
  }
  std::array<uint8_t, 2> port{};
  if (auto st = co_await read_exact(s, port); !st) co_return fail(st.error());
  // The port arrives high byte first: 0x01 0xBB is 256 + 187 = 443.
  req.port = static_cast<uint16_t>(port[0] << 8 | port[1]);
  // Checked only after the address and port have been read, so the whole request is consumed
  // before the refusal is written.
  if (cmd[1] != 1) {
    if (auto st = co_await socks_reply(s, kRepCommand); !st) co_return fail(st.error());
    co_return fail(ErrorKind::kUnsupported, "поддерживается только CONNECT");
  }
  co_return req;
}

// A served host: REP 0 and the feature's service on the same stream, or REP 5 when this
// build carries no such service.
asio::awaitable<Status> serve_local(Link node, tcp::socket& s, std::string_view name, std::string host,
                                    uint16_t port) {
  // Looked up before any reply, because once REP 0 is sent the client treats the stream as the
  // site's own and a refusal can no longer be expressed.
  LocalService serve = proxy_state_of(*node).service(std::string(name));
  if (!serve) {
    if (auto st = co_await socks_reply(s, kRepRefused); !st) co_return st;
    co_return fail(ErrorKind::kUnsupported, "{}: ещё не поддерживается в этой сборке", host);
  }
  if (auto st = co_await socks_reply(s, kRepOk); !st) co_return st;
  co_return co_await serve(node, std::move(s), std::move(host), port);
}

// Performs the handshake, then offers the host to the routes from the most specific to the general
// one, and the first match answers. Each branch must see to its own SOCKS5 reply, as the handshake
// sends none on success.
asio::awaitable<Status> serve_connection(Link node, tcp::socket& s) {
  ProxyCredentials creds = proxy_credentials(*node);
  const ProxyLimits limits = proxy_state_of(*node).limits_copy();
  // One limit covers the whole handshake, so a client that sends a byte now and then cannot hold
  // its place in the connection count for long.
  Result<Connect> req = co_await with_timeout(handshake(s, std::move(creds.user), std::move(creds.pass)),
                                              limits.handshake);
  if (!req) {
    if (req.error().is(ErrorKind::kTimeout)) co_return fail(ErrorKind::kTimeout, "нет запроса SOCKS5 вовремя");
    co_return fail(std::move(req).error());
  }
  // A reference into `req`, which lives until this coroutine ends; moving req->tab_route at the
  // end leaves `host` intact.
  const std::string& host = req->host;
  const uint16_t port = req->port;

  const ProxyZoneApi* zone = node->published<ProxyZoneApi>();
  // Computed once for two uses: the stealth refusal here and the "localsite" dispatch near the
  // end. Local sites are recognised on port 80 only.
  const bool local_site = zone && port == 80 && zone->local_site_known(*node, host);
  if (node->stealth_is_on() && (host_is_tarni_dht(host) || local_site)) {
    if (auto st = co_await socks_reply(s, kRepNotAllowed); !st) co_return st;
    co_return fail(ErrorKind::kDenied, "режим невидимки: {} недоступен", host);
  }
  // Tested before the zone lookup, so a zone site cannot answer for this name or anything under
  // it.
  if (host_is_registrar_dht(host)) {
    if (node->stealth_is_on() || port != 80) {
      if (auto st = co_await socks_reply(s, kRepNotAllowed); !st) co_return st;
      co_return fail(ErrorKind::kDenied, "{}:{} недоступен", host, port);
    }
    co_return co_await serve_local(node, s, "registrar", host, port);
  }
  // The cheap tests come first, so site_here is awaited only for a ".dht" host on port 80 outside
  // stealth.
  if (zone && port == 80 && host_is_dht(host) && !node->stealth_is_on() && co_await zone->site_here(node, host)) {
    co_return co_await serve_local(node, s, "zonesite", host, port);
  }
  if (host_is_tarni_dht(host)) co_return co_await serve_local(node, s, "tarni", host, port);
  if (local_site) co_return co_await serve_local(node, s, "localsite", host, port);
  co_return co_await proxy_route_stage(node, s, host, port, std::move(req->tab_route));
}

// Owns the connection from the accept to its end and gives back the count that accept_loop took
// for it.
asio::awaitable<void> connection_task(Link node, tcp::socket s) {
  ProxyFeatureState& state = proxy_state_of(*node);
  Status served = co_await serve_connection(node, s);
  // A local service may have moved the socket out of `s`; asio leaves a moved-from socket closed,
  // so closing it again has no effect.
  asio::error_code ignored;
  s.close(ignored);
  state.connections.fetch_sub(1);
  if (!served && !served.error().has_code(kBrowserEof)) node->env->log(fmt::format("link: прокси: {:#}", served.error()));
}

// Holds the node weakly while it waits, so an idle listener does not keep the node alive. Each
// accept takes a strong reference for one pass only, and the loop ends when the node is gone.
asio::awaitable<void> accept_loop(std::weak_ptr<LinkNode> weak, std::shared_ptr<tcp::acceptor> listener) {
  for (;;) {
    asio::error_code ec;
    tcp::socket s = co_await listener->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    Link node = weak.lock();
    if (!node) co_return;
    if (ec) {
      // The pending accept was cancelled, as when the acceptor is closed; trying again would serve
      // no purpose.
      if (ec == asio::error::operation_aborted) co_return;
      node->env->log(fmt::format("link: прокси: не принять соединение: {}", ec.message()));
      // Dropped before the pause, so the sleep does not prolong the node's life. The pause keeps a
      // lasting failure, such as running out of descriptors, from spinning the loop and flooding
      // the log.
      node.reset();
      co_await sleep_for(std::chrono::milliseconds(200));
      continue;
    }
    ProxyFeatureState& state = proxy_state_of(*node);
    // Read for each connection, so a changed limit applies from the next accept.
    const std::size_t cap = state.limits_copy().max_connections;
    if (state.connections.load() >= cap) {
      // Turned away at once rather than queued, so the browser fails fast instead of hanging.
      if (!state.at_cap_logged.exchange(true)) node->env->log(fmt::format("link: прокси: открыто {} соединений — новые не принимаются", cap));
      s.close(ec);
      continue;
    }
    // Accepting again re-arms the message, so each spell at the cap logs one line rather than one
    // per refused connection.
    state.at_cap_logged.store(false);
    // Counted here and not in the task, so the next accept already sees this connection even if
    // its task has not started.
    state.connections.fetch_add(1);
    spawn(node->executor, connection_task(node, std::move(s)), "link proxy connection");
  }
}

}  // namespace

// The bare ".dht" passes as well; "dht" without the dot does not.
bool host_is_dht(std::string_view host) {
  const std::string h = host_norm(host);
  return h.size() >= 4 && h.ends_with(".dht");
}

bool host_is_registrar_dht(std::string_view host) { return is_name_or_under(host, "registrar.dht"); }

bool host_is_tarni_dht(std::string_view host) { return is_name_or_under(host, "tarni.dht"); }

bool socks_methods_have_password(std::span<const uint8_t> methods) {
  for (uint8_t m : methods) {
    if (m == 2) return true;
  }
  return false;
}

asio::awaitable<Status> socks_reply(tcp::socket& s, uint8_t code) {
  // Version, code, a reserved zero, address type 1 (IPv4), then four address bytes and two port
  // bytes, all zero: the bound address is not reported.
  const std::array<uint8_t, 10> reply{5, code, 0, 1, 0, 0, 0, 0, 0, 0};
  co_return co_await write_bytes(s, reply);
}

// Opens the listener, publishes its credentials and starts the accept loop. A failure is logged
// and returns before the credentials are stored, so the previous ones stay. `fail_bind` takes that
// same path without opening a socket.
void proxy_listen(const Link& node, bool fail_bind) {
  std::error_code ec;
  tcp::acceptor acceptor(node->executor);
  if (fail_bind) {
    ec = std::make_error_code(std::errc::address_in_use);
  } else {
    // Loopback only, so other machines cannot connect. Port 0 lets the system pick a free port,
    // which local_endpoint reads back below.
    tcp::endpoint where(asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor.open(where.protocol(), ec);
    if (!ec) acceptor.bind(where, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  }
  uint16_t port = 0;
  if (!ec) port = acceptor.local_endpoint(ec).port();
  // Tested after local_endpoint, which can set `ec` too.
  if (ec) {
    Error why = Error::from_errno(ec.value(), "не открыть порт на 127.0.0.1");
    node->env->log(fmt::format("link: SOCKS5 не запущен: {:#}", why));
    return;
  }
  // Fresh on each call; in hex the 8 bytes become 16 characters and the password's 16 become 32.
  const std::vector<uint8_t> user = node->env->random()->bytes(8);
  const std::vector<uint8_t> pass = node->env->random()->bytes(16);
  {
    ProxyFeatureState& state = proxy_state_of(*node);
    std::lock_guard lock(state.creds_mu);
    // Stored before the accept loop is spawned, so the first handshake already compares against
    // these values.
    state.creds = ProxyCredentials{hex_encode(std::span<const uint8_t>(user)),
                                   hex_encode(std::span<const uint8_t>(pass)), port};
  }
  node->env->log(fmt::format("link: SOCKS5 для браузера — 127.0.0.1:{}", port));
  // The loop's coroutine keeps the acceptor alive once this function returns; when the loop ends,
  // the acceptor closes.
  auto shared = std::make_shared<tcp::acceptor>(std::move(acceptor));
  spawn(node->executor, accept_loop(node, shared), "link proxy");
}

}  // namespace korvel
