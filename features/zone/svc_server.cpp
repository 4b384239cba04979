// The server side of "korvel/svc/1" on a stationary device: the connection gate with its
// rate limit, and one task per stream for "ping", "name" and "site".
#include <fmt/format.h>

#include "base/json.h"
#include "core/link/common.h"
#include "core/link/default_server.h"
#include "core/link/framed.h"
#include "features/zone/sites_internal.h"
#include "features/zone/zone_table.h"

namespace korvel {

namespace {

using Json = nlohmann::json;

constexpr std::chrono::seconds kRefusalDrain{10};
constexpr std::chrono::seconds kSiteDrain{30};

asio::awaitable<void> drain(p2p::SendStream& send, std::chrono::seconds limit) {
  auto taken = send.stopped();
  (void)co_await with_timeout(std::move(taken), limit);
}

// The request with the server's own limit; none ends the stream unanswered.
asio::awaitable<std::optional<Json>> read_request(p2p::RecvStream& recv) {
  std::array<uint8_t, 4> len{};
  if (!co_await recv.read_exact(len)) co_return std::nullopt;
  const uint32_t n = uint32_t{len[0]} << 24 | uint32_t{len[1]} << 16 | uint32_t{len[2]} << 8 | len[3];
  if (n > kSvcRequestMax || n == 0) co_return std::nullopt;
  Result<std::vector<uint8_t>> body = co_await recv.read_exact(n);
  if (!body) co_return std::nullopt;
  Result<Json> value = json::parse(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()));
  if (!value) co_return std::nullopt;
  co_return std::move(*value);
}

// A port that is not a non-negative integer counts as 80.
bool site_port_is_80(const Json& req) {
  const Json* p = json::member_ptr(req, "port");
  return !p || !p->is_number_unsigned() || p->get<uint64_t>() == 80;
}

asio::awaitable<void> svc_serve(Link node, p2p::SendStream send, p2p::RecvStream recv) {
  std::optional<Json> req = co_await read_request(recv);
  if (!req) co_return;
  const std::string kind = json::member_as<std::string>(*req, "t").value_or("");
  Json answer;
  std::string host;
  bool site_ok = false;
  if (kind == "ping") {
    answer = Json{{"ok", true}, {"zone", this_device_is_zone_node(*node)}};
  } else if (kind == "name") {
    answer = zone_serve_name(*node, *req);
  } else if (kind == "site") {
    host = normalize_host(json::member_as<std::string>(*req, "name").value_or(""));
    if (site_port_is_80(*req) && zonesite_web_on(*node) && co_await zonesite_lookup(node, host)) {
      site_ok = true;
      answer = Json{{"ok", true}};
    } else {
      answer = Json{{"error", "no_site"}};
    }
  } else {
    answer = Json{{"error", "unknown"}};
  }
  if (!co_await send_json(send, answer)) co_return;
  if (!site_ok) {
    if (!send.finish()) co_return;
    co_await drain(send, kRefusalDrain);
    co_return;
  }
  p2p::RecvStream* in = &recv;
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
    (void)co_await zonesite_http_reply(sink, "Bad Request", kHttpTextType, 400, false);
  } else {
    (void)co_await zonesite_answer_http(node, host, *head, sink);
  }
  (void)send.finish();
  co_await drain(send, kSiteDrain);
}

class SvcHandler final : public p2p::ProtocolHandler {
 public:
  explicit SvcHandler(const Link& node) : node_(node) {}
  std::string debug_name() const override { return "SvcHandler"; }

  asio::awaitable<void> accept(p2p::Connection connection) override {
    Link node = node_.lock();
    if (!node) {
      connection.close(0, "closing");
      co_return;
    }
    // Stealth mode is the router's gate, in front of this handler.
    if (!this_device_is_stationary(*node)) {
      connection.close(kSvcCloseNotZone, "not_zone");
      co_return;
    }
    std::shared_ptr<Clock> clock = node->clock;
    Executor executor = node->executor;
    node.reset();
    MonoTime window = clock->mono_now();
    uint32_t count = 0;
    for (;;) {
      Result<p2p::BiStream> bi = co_await connection.accept_bi();
      if (!bi) co_return;
      const MonoTime now = clock->mono_now();
      if (now > window && now - window > kSvcRateWindow) {
        window = now;
        count = 1;
      } else if (++count > kSvcRateMax) {
        connection.close(kSvcCloseRate, "rate_limit");
        co_return;
      }
      Link live = node_.lock();
      if (!live) co_return;
      spawn(executor, svc_serve(std::move(live), std::move(bi->first), std::move(bi->second)), "svc stream");
    }
  }

 private:
  std::weak_ptr<LinkNode> node_;
};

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

std::shared_ptr<p2p::ProtocolHandler> make_svc_handler(const Link& node) { return std::make_shared<SvcHandler>(node); }

}  // namespace korvel
