// The exit device's side of the own-device request "tcp": a TCP connection to the host
// that the requesting own device names, then raw bytes both ways on the request's stream.
#include <fmt/format.h>

#include "core/link/device_kinds.h"
#include "core/link/framed.h"
#include "core/link/kinds.h"
#include "core/link/node.h"
#include "core/link/own_devices.h"
#include "features/proxy/proxy_internal.h"
#include "features/proxy/relay.h"

namespace korvel {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kNotStationary =
    "это устройство не персональный компьютер, сервер или NAS — через него нельзя выходить в интернет";
constexpr std::string_view kExitForbidden = "выход в интернет через это устройство запрещён в его настройках";

uint16_t request_port(const Json& req) {
  if (!req.is_object()) return 0;
  auto it = req.find("port");
  if (it == req.end()) return 0;
  if (it->is_number_unsigned()) return static_cast<uint16_t>(it->get<uint64_t>() & 0xFFFF);
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint16_t>(it->get<int64_t>() & 0xFFFF);
  return 0;
}

}  // namespace

asio::awaitable<Result<Json>> serve_exit_tcp(LinkRequest& r) {
  LinkNode& node = *r.node;
  const TunnelTicket ticket = proxy_state_of(node).tunnels.ticket();
  const Sec sec = sec_copy(node);
  if (!sec_kind_is_stationary(sec, node.env->headless())) co_return Json{{"error", std::string(kNotStationary)}};
  if (sec.exit == false) co_return Json{{"error", std::string(kExitForbidden)}};
  const std::string host = json::member_as<std::string>(r.req, "host").value_or("");
  const uint16_t port = request_port(r.req);
  ProxyFeatureState& state = proxy_state_of(node);

  const ProxyLimits limits = state.limits_copy();
  Result<asio::ip::tcp::socket> far =
      co_await with_timeout(tcp_connect(host, port, limits.exit_to_own_addresses), limits.exit_connect);
  if (!far) {
    if (far.error().is(ErrorKind::kTimeout)) co_return Json{{"error", fmt::format("{}:{}: нет ответа за 15 с", host, port)}};
    co_return Json{{"error", fmt::format("{}:{}: {}", host, port, far.error().long_text())}};
  }
  r.answered = true;
  const Json ok{{"ok", true}};
  if (auto sent = co_await send_json(r.send, ok); !sent) co_return fail(std::move(sent).error());

  NetStats& stats = *node.stats;
  std::shared_ptr<Clock> clock = node.clock;
  const std::string peer = r.peer;
  netstats_touch(stats, peer, clock->mono_now());
  stats.exit_relays.fetch_add(1);
  auto touch = [&stats, &clock, &peer] { netstats_touch(stats, peer, clock->mono_now()); };
  // Listed as a tunnel through this device for another one, so stealth mode ends it.
  const bool stopped = co_await relay_until_stop(state.tunnels, true, ticket, r.recv, r.send, *far, *far, stats.up[kNetExit],
                                                 stats.down[kNetExit], touch);
  if (stopped) r.send.reset(0);
  stats.exit_relays.fetch_sub(1);
  asio::error_code ignored;
  far->close(ignored);
  co_return Json{};
}

}  // namespace korvel
