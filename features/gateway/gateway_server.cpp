// "korvel/gateway/1" on the serving side: the request edge (core/link/peer_edge.h) with
// its bounds below, the tunnel with its two paced and counted copy loops, and the pushes
// to guests. Stealth mode is the router's gate.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/connect.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "base/utf8.h"
#include "core/link/device_names.h"
#include "core/link/framed.h"
#include "core/link/node.h"
#include "core/link/peer_answer.h"
#include "core/link/peer_edge.h"
#include "features/gateway/gateway_internal.h"
#include "platform/os/tcp_connect.h"
#include "platform/p2p/netmon.h"

namespace korvel::gw {
namespace {

using Json = nlohmann::json;
using tcp = asio::ip::tcp;

// Tunnels are streams: a guest's browser keeps many open at once on one connection.
constexpr size_t kTunnelStreams = 64;
constexpr std::chrono::seconds kConnectLimit{15};
constexpr std::chrono::seconds kPushLimit{10};
// Each direction of a tunnel reads and forwards at most this much at a time.
constexpr size_t kChunk = 16384;

uint16_t request_port(const Json& req) {
  auto it = req.find("port");
  if (it == req.end()) return 0;
  if (it->is_number_unsigned() && it->get<uint64_t>() <= 65535) return static_cast<uint16_t>(it->get<uint64_t>());
  return 0;
}

}  // namespace

Result<std::vector<tcp::endpoint>> tunnel_targets(std::string host, uint16_t port, bool loopback) {
  // Read at each connect: an address the host takes later is closed from then on.
  const std::vector<asio::ip::address> own = loopback ? std::vector<asio::ip::address>{} : p2p::host_addresses();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (host.empty() || ::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) {
    return fail(ErrorKind::kNotFound, "адрес не найден");
  }
  std::vector<tcp::endpoint> out;
  for (addrinfo* a = list; a; a = a->ai_next) {
    asio::ip::address addr;
    if (a->ai_family == AF_INET) {
      addr = asio::ip::make_address_v4(ntohl(reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr));
    } else if (a->ai_family == AF_INET6) {
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr.s6_addr, 16);
      addr = asio::ip::address_v6(b);
    } else {
      continue;
    }
    if (target_allowed(addr, loopback) && std::find(own.begin(), own.end(), addr) == own.end()) {
      out.emplace_back(addr, port);
    }
  }
  ::freeaddrinfo(list);
  if (out.empty()) return fail(ErrorKind::kRefused, "адрес закрыт для гостей");
  return out;
}

namespace {

asio::awaitable<Result<tcp::socket>> site_connect(std::string host, uint16_t port, bool loopback) {
  auto targets = co_await run_blocking(tunnel_targets, std::move(host), port, loopback);
  if (!targets) co_return fail(std::move(targets).error());
  co_return co_await tcp_connect_first(std::move(*targets));
}

// A loop cut by the stop signal leaves its stream to the reset that follows.
asio::awaitable<bool> cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// The node is locked only for a count, a pacing step and the tunnel's own entry in the
// usage table, never across a read, a write or a wait: a tunnel can run for hours.
struct TunnelCtx {
  std::weak_ptr<LinkNode> node;
  const std::string& pass;
  const std::string& guest;
  Notify& cut;
  // Set with every wake of `cut`: both loops may end on the cut before its waiter runs.
  std::atomic<bool>& was_cut;
};

// Before forwarding `n` read bytes: the pacing wait. A node that is gone cuts the tunnel
// (false), as a count that finds the pass gone does.
asio::awaitable<bool> pace(TunnelCtx& t, Dir dir, size_t n) {
  MonoDuration wait{};
  {
    Link node = t.node.lock();
    if (!node) {
      t.was_cut = true;
      t.cut.notify_one();
      co_return false;
    }
    wait = rate_delay(*node, t.pass, dir, n);
  }
  if (wait > MonoDuration::zero()) co_await sleep_for(wait);
  co_return true;
}

// After forwarding them; a cut (also by a node that is gone) wakes `cut` here, and the
// loop then leaves its stream to the reset that follows.
Count counted(TunnelCtx& t, Dir dir, size_t n) {
  Count c = Count::kCut;
  if (Link node = t.node.lock()) c = count_bytes(*node, t.pass, t.guest, dir, n);
  if (c == Count::kCut) {
    t.was_cut = true;
    t.cut.notify_one();
  }
  return c;
}

// A loop that finds its data ready lets the other tasks of its worker run after this
// much.
constexpr size_t kYieldEvery = 1 << 20;

// Up to buf.size() bytes from the site. What the socket holds already is taken at once and
// only an empty socket is waited for: a completion for every read went through the
// scheduler and woke another worker, which cost a 16 KiB read more than the read itself.
asio::awaitable<size_t> site_read(tcp::socket& site, std::span<uint8_t> buf, asio::error_code& ec) {
  for (;;) {
    const size_t n = site.read_some(asio::buffer(buf.data(), buf.size()), ec);
    if (ec != asio::error::would_block && ec != asio::error::try_again) co_return n;
    ec = {};
    co_await site.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return 0;
  }
}

// Each loop ends its own direction; a count that says the tunnel is cut wakes `cut`,
// which ends both.
asio::awaitable<void> copy_down(TunnelCtx& t, tcp::socket& site, p2p::SendStream& out) {
  std::vector<uint8_t> buf(kChunk);
  asio::error_code mode;
  site.non_blocking(true, mode);  // for site_read; the asynchronous writes do not mind
  size_t since_yield = 0;
  for (;;) {
    asio::error_code ec;
    const size_t n = mode ? co_await site.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                          asio::redirect_error(asio::use_awaitable, ec))
                          : co_await site_read(site, std::span<uint8_t>(buf.data(), buf.size()), ec);
    if (ec || n == 0) break;
    since_yield += n;
    if (since_yield >= kYieldEvery) {
      since_yield = 0;
      auto executor = co_await asio::this_coro::executor;
      co_await asio::post(executor, asio::use_awaitable);
    }
    if (!co_await pace(t, Dir::kDown, n)) co_return;
    if (Status st = co_await out.write_all(std::span<const uint8_t>(buf.data(), n)); !st) break;
    const Count c = counted(t, Dir::kDown, n);
    if (c == Count::kCut) co_return;
    if (c == Count::kLimit) break;
  }
  if (!co_await cancelled()) (void)out.finish();  // fails only on a stream already broken, which the peer sees
}

asio::awaitable<void> copy_up(TunnelCtx& t, p2p::RecvStream& in, tcp::socket& site) {
  std::vector<uint8_t> buf(kChunk);
  for (;;) {
    Result<size_t> n = co_await in.read_some(std::span<uint8_t>(buf.data(), buf.size()));
    if (!n || *n == 0) break;
    if (!co_await pace(t, Dir::kUp, *n)) co_return;
    asio::error_code ec;
    co_await asio::async_write(site, asio::buffer(buf.data(), *n), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    const Count c = counted(t, Dir::kUp, *n);
    if (c == Count::kCut) co_return;
    if (c == Count::kLimit) break;
  }
  if (co_await cancelled()) co_return;
  asio::error_code ignored;
  site.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> copy_both(std::weak_ptr<LinkNode> node, const std::string& pass, const std::string& guest,
                                tcp::socket& site, p2p::SendStream& out, p2p::RecvStream& in, Notify& cut,
                                std::atomic<bool>& was_cut) {
  namespace ex = asio::experimental;
  auto executor = co_await asio::this_coro::executor;
  TunnelCtx t{std::move(node), pass, guest, cut, was_cut};
  auto group = ex::make_parallel_group(asio::co_spawn(executor, copy_down(t, site, out), ex::deferred),
                                       asio::co_spawn(executor, copy_up(t, in, site), ex::deferred));
  (void)co_await std::move(group).async_wait(ex::wait_for_all(), asio::use_awaitable);
}

asio::awaitable<void> any_fires(Kick pass, Kick guest, Notify& cut) {
  namespace ex = asio::experimental;
  auto executor = co_await asio::this_coro::executor;
  auto group = ex::make_parallel_group(asio::co_spawn(executor, pass->wait(), ex::deferred),
                                       asio::co_spawn(executor, guest->wait(), ex::deferred),
                                       asio::co_spawn(executor, cut.wait(), ex::deferred));
  (void)co_await std::move(group).async_wait(ex::wait_for_one(), asio::use_awaitable);
}

// Both loops until both have ended, or until the stop signal of the pass or of the guest
// fires or a count cuts the tunnel: then the guest's stream is reset with code 0 (also
// when both loops ended on the cut before the signal's waiter ran).
asio::awaitable<void> tunnel_run(std::weak_ptr<LinkNode> weak, std::string pass, std::string guest, tcp::socket site,
                                 p2p::SendStream& out, p2p::RecvStream& in) {
  Kick pass_stop;
  Kick guest_stop;
  {
    Link node = weak.lock();
    if (!node) {
      out.reset(0);
      co_return;
    }
    pass_stop = kick_handle(*node, pass);
    guest_stop = guest_kick_handle(*node, guest);
    // A refusal since the admission found no stop signal of this tunnel to wake.
    if (!tunnel_admit(*node, guest)) {
      out.reset(0);
      co_return;
    }
    GatewaySection& s = section(*node);
    std::lock_guard lock(s.usage_mu);
    ++s.guest_usage[guest].tunnels;
  }
  namespace ex = asio::experimental;
  auto executor = co_await asio::this_coro::executor;
  Notify cut;
  std::atomic<bool> was_cut{false};
  auto group = ex::make_parallel_group(
      asio::co_spawn(executor, copy_both(weak, pass, guest, site, out, in, cut, was_cut), ex::deferred),
      asio::co_spawn(executor, any_fires(pass_stop, guest_stop, cut), ex::deferred));
  auto [order, e0, e1] = co_await std::move(group).async_wait(ex::wait_for_one(), asio::use_awaitable);
  if (order[0] == 1 || was_cut) out.reset(0);
  asio::error_code ignored;
  site.close(ignored);
  // A node that is gone took its usage table, this tunnel's count with it.
  Link node = weak.lock();
  if (!node) co_return;
  GatewaySection& s = section(*node);
  std::lock_guard lock(s.usage_mu);
  uint32_t& tunnels = s.guest_usage[guest].tunnels;
  if (tunnels > 0) --tunnels;
}

// The admission and the site's address are read under the node; the connect, the answers
// and the tunnel run without it.
asio::awaitable<Status> serve_tcp(std::weak_ptr<LinkNode> weak, const std::string& guest, const Json& req,
                                  p2p::SendStream& send, p2p::RecvStream& recv) {
  Result<std::string> pass = fail(ErrorKind::kClosed, "узел закрыт");
  bool loopback = false;
  {
    Link node = weak.lock();
    if (!node) co_return Status{};
    pass = tunnel_admit(*node, guest);
    if (!pass) node->env->log(fmt::format("gateway: туннель для {} не открыт: {:#}", short_id(guest), pass.error()));
    loopback = section(*node).tunnel_to_loopback.load();
  }
  if (!pass) {
    const Json refused{{"error", pass.error().message()}, {"denied", true}};
    co_return co_await send_json_last(send, refused);
  }
  std::string host;
  if (auto it = req.find("host"); it != req.end() && it->is_string()) host = it->get<std::string>();
  const uint16_t port = request_port(req);
  Result<tcp::socket> site = co_await with_timeout(site_connect(host, port, loopback), kConnectLimit);
  if (!site) {
    const Json failed{{"error", site.error().is(ErrorKind::kTimeout) ? "сайт не ответил за 15 с" : "сайт недоступен"}};
    co_return co_await send_json_last(send, failed);
  }
  const Json ok{{"ok", true}};
  if (Status st = co_await send_json(send, ok); !st) co_return st;
  co_await tunnel_run(std::move(weak), std::move(*pass), guest, std::move(*site), send, recv);
  co_return Status{};
}

Result<Json> serve_kind(LinkNode& node, const EdgeRequest& r) {
  if (r.kind == "status") return guest_status(node, r.peer);
  if (r.kind == "activate") return guest_activate(node, r.peer, r.value.is_object() ? r.value : Json::object());
  if (r.kind == "leave") return guest_leave(node, r.peer);
  return fail(unknown_request(r.kind));
}

// "tcp": the answer, then the tunnel on the same stream for as long as it runs.
asio::awaitable<EdgeStreamResult> serve_tunnel(EdgeStream& s) {
  const Json req = s.request.value.is_object() ? s.request.value : Json::object();
  Status done = co_await serve_tcp(s.node, s.request.peer, req, s.send, s.recv);
  if (!done) co_return fail(std::move(done).error());
  co_return std::nullopt;
}

// The live connection of each guest, for the pushes; a newer one keeps its entry.
void guest_connected(LinkNode& node, const p2p::Connection& connection) {
  GatewaySection& s = section(node);
  std::lock_guard lock(s.conns_mu);
  s.guest_conns.insert_or_assign(connection.remote_node_id().to_hex(), connection);
}

void guest_gone(LinkNode& node, const p2p::Connection& connection) {
  GatewaySection& s = section(node);
  std::lock_guard lock(s.conns_mu);
  auto it = s.guest_conns.find(connection.remote_node_id().to_hex());
  if (it != s.guest_conns.end() && it->second == connection) s.guest_conns.erase(it);
}

// One push: a stream of its own, the notice, then one answer that is dropped (a guest
// that closes the stream without one is fine too).
asio::awaitable<Status> push_send(p2p::Connection conn, Json notice) {
  auto bi = co_await conn.open_bi();
  if (!bi) co_return fail(std::move(bi).error());
  if (Status st = co_await send_json_last(bi->first, notice); !st) co_return st;
  (void)co_await recv_json(bi->second, kEdgeSmallFrameMax);
  co_return Status{};
}

asio::awaitable<void> notice_task(p2p::Connection conn, Json notice, bool drop) {
  // Advice only: the owner's own records decide what the guest may do.
  (void)co_await with_timeout(push_send(conn, std::move(notice)), kPushLimit);
  if (drop) conn.close(0, "revoked");
}

}  // namespace

void notify_guests(LinkNode& node, const std::vector<std::string>& ids, const Json& notice, bool drop) {
  GatewaySection& s = section(node);
  for (const std::string& id : ids) {
    std::optional<p2p::Connection> conn;
    {
      std::lock_guard lock(s.conns_mu);
      auto it = s.guest_conns.find(id);
      if (it == s.guest_conns.end()) continue;
      conn = it->second;
      if (drop) s.guest_conns.erase(it);
    }
    spawn(node.executor, notice_task(std::move(*conn), notice, drop), "gateway notice");
  }
}

void notify_pass(LinkNode& node, const std::string& pass_id, std::string_view t) {
  std::vector<std::string> ids;
  {
    GatewaySection& s = section(node);
    std::lock_guard lock(s.owner_mu);
    for (const Pass& p : s.owner.passes) {
      if (p.id != pass_id) continue;
      for (const GuestDev& g : p.guests) ids.push_back(g.id);
    }
  }
  notify_guests(node, ids, Json{{"t", std::string(t)}, {"id", pass_id}}, false);
}

uint64_t active_guests(LinkNode& node) {
  GatewaySection& s = section(node);
  std::lock_guard lock(s.conns_mu);
  uint64_t n = 0;
  for (const auto& [id, conn] : s.guest_conns) n += !conn.close_reason().has_value();
  return n;
}

// The bounds of the request edge (core/link/peer_edge.h).
// Requests are a few hundred bytes.
constexpr EdgeBounds kEdgeBounds{kEdgeSmallFrameMax, kEdgeSmallFrameMax, kEdgeShortReadLimit,
                                 kTunnelStreams, kTunnelStreams, kAnswerDrainLimit};

std::shared_ptr<p2p::ProtocolHandler> make_handler(const Link& node) {
  PeerEdge edge{"gateway", "GatewayHandler", kEdgeBounds};
  edge.answer = serve_kind;
  edge.stream_kinds = {"tcp"};
  edge.serve_stream = serve_tunnel;
  edge.on_open = guest_connected;
  edge.on_close = guest_gone;
  return make_edge_handler(node, std::move(edge));
}

}  // namespace korvel::gw
