// The server side of "korvel/svc/1" on a stationary device: the request edge
// (core/link/peer_edge.h) with its rate limit, "ping" and "name" answered on the blocking
// pool, "site" with its HTTP exchange on the stream. Bounds: frames of kSvcRequestMax
// bytes within kEdgeShortReadLimit, kSvcStreams at once per connection.
#include <mutex>

#include <fmt/format.h>

#include "base/json.h"
#include "core/link/default_server.h"
#include "core/link/device_kinds.h"
#include "core/link/framed.h"
#include "core/link/peer_edge.h"
#include "features/zone/sites_internal.h"
#include "features/zone/zone_table.h"

namespace korvel {

namespace {

using Json = nlohmann::json;

constexpr std::chrono::seconds kRefusalDrain{10};
constexpr std::chrono::seconds kSiteDrain{30};
// A request is a few fields; a browser asks for several pages of a site at once.
constexpr std::size_t kSvcStreams = 32;

// A port that is not a non-negative integer counts as 80.
bool site_port_is_80(const Json& req) {
  const Json* p = json::member_ptr(req, "port");
  return !p || !p->is_number_unsigned() || p->get<uint64_t>() == 80;
}

Result<Json> serve_kind(LinkNode& node, const EdgeRequest& r) {
  if (r.kind == "ping") return Json{{"ok", true}, {"zone", this_device_is_zone_node(node)}};
  if (r.kind == "name") return zone_serve_name(node, r.value);
  return Json{{"error", "unknown"}};
}

// "site": the answer, then one HTTP exchange on the same stream. The lookup holds the node
// while it runs, as an ordinary kind's answer does; the exchange and its drain do not.
asio::awaitable<EdgeStreamResult> serve_site(EdgeStream& s) {
  Link node = s.node.lock();
  if (!node) co_return std::nullopt;
  const Json& req = s.request.value;
  const std::string host = normalize_host(json::member_as<std::string>(req, "name").value_or(""));
  if (!site_port_is_80(req) || !zonesite_web_on(*node) || !co_await zonesite_lookup(std::move(node), host)) {
    co_return Json{{"error", "no_site"}};
  }
  p2p::SendStream& send = s.send;
  const Json ok{{"ok", true}};
  if (Status done = co_await send_json(send, ok); !done) co_return fail(std::move(done).error());
  p2p::RecvStream* in = &s.recv;
  HttpByteSource next = [in]() -> asio::awaitable<Result<std::optional<uint8_t>>> {
    uint8_t byte = 0;
    Result<std::size_t> n = co_await in->read_some(std::span<uint8_t>(&byte, 1));
    if (!n) co_return fail(std::move(n).error());
    if (*n == 0) co_return std::optional<uint8_t>();
    co_return std::optional<uint8_t>(byte);
  };
  Result<HttpRequest> head = co_await http_read_head_from(std::move(next), kHttpHeadLimit);
  StreamSink sink(send);
  if (!head) {
    // A peer that sent no proper head may be gone already; the stream ends either way.
    (void)co_await zonesite_http_reply(sink, "Bad Request", kHttpTextType, 400, false);
  } else {
    // A node gone before the answer leaves the stream without one: it is finished empty.
    (void)co_await zonesite_answer_http(s.node, host, *head, sink);
  }
  (void)send.finish();  // fails only on a stream already broken, which the peer sees
  auto taken = send.stopped();
  // The answer is out: a peer slow to take it is let go at the limit.
  (void)co_await with_timeout(std::move(taken), kSiteDrain);
  co_return std::nullopt;
}

// At most kSvcRateMax streams of one connection per kSvcRateWindow; more closes it.
std::function<bool()> rate_gate(LinkNode& node, const p2p::Connection& connection) {
  struct Window {
    std::mutex mu;
    MonoTime start;
    uint32_t count = 0;
  };
  auto window = std::make_shared<Window>();
  window->start = node.clock->mono_now();
  return [window, clock = node.clock, conn = p2p::Connection(connection)]() mutable {
    const MonoTime now = clock->mono_now();
    std::lock_guard lock(window->mu);
    if (now > window->start && now - window->start > kSvcRateWindow) {
      window->start = now;
      window->count = 1;
    } else if (++window->count > kSvcRateMax) {
      conn.close(kSvcCloseRate, "rate_limit");
      return false;
    }
    return true;
  };
}

}  // namespace

Json zone_serve_name(LinkNode& node, const Json& req) {
  const bool member = this_device_is_zone_node(node) || zone_signing_key(node).has_value();
  if (!member) return Json{{"error", "not_zone"}};
  auto domain = zone_host_name(json::member_as<std::string>(req, "name").value_or(""));
  if (!domain) return Json{{"error", "bad_name"}};
  const uint64_t now = zone_now_secs(node);
  ZoneState& st = zone_state(node);
  std::lock_guard lock(st.table_mu);
  auto rec = zone_table_lookup(st.table, *domain, now);
  auto it = st.table.names.find(*domain);
  const bool free = it == st.table.names.end() || it->second.removed ||
                    (it->second.until != 0 && it->second.until + kZoneNameGraceSecs < now);
  Json nodes = Json::parse(to_json(st.table.nodes).dump());
  Json out = Json::object();
  out["free"] = free;
  out["name"] = *domain;
  out["nodes"] = std::move(nodes);
  out["ok"] = true;
  out["rec"] = rec ? Json::parse(to_json(*rec).dump()) : Json(nullptr);
  return out;
}

// The bounds of the request edge (core/link/peer_edge.h).
constexpr EdgeBounds kEdgeBounds{kSvcRequestMax, kSvcRequestMax, kEdgeShortReadLimit,
                                 kSvcStreams, kSvcStreams, kRefusalDrain};

std::shared_ptr<p2p::ProtocolHandler> make_svc_handler(const Link& node) {
  PeerEdge edge{"svc", "SvcHandler", kEdgeBounds};
  // Every peer is served alike, once this device serves at all.
  edge.known = [](LinkNode& n, const std::string&) { return this_device_is_stationary(n); };
  edge.stranger_close = std::pair<uint64_t, std::string>{kSvcCloseNotZone, "not_zone"};
  edge.answer = serve_kind;
  edge.stream_kinds = {"site"};
  edge.serve_stream = serve_site;
  edge.stream_gate = rate_gate;
  // Anyone may open streams here: what they break is dropped with the stream, unlogged.
  edge.logs_failures = false;
  return make_edge_handler(node, std::move(edge));
}

}  // namespace korvel
