// The browser route, the internet exit permission and the "proxy" event.
#include <set>

#include <fmt/format.h>

#include "core/diag.h"
#include "core/journal.h"
#include "core/link/common.h"
#include "core/link/link_state.h"
#include "core/link/lock_state.h"
#include "core/link/node.h"
#include "core/link/seams.h"
#include "features/proxy/proxy_internal.h"

namespace korvel {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kGatewayPrefix = "gw:";
constexpr std::string_view kGatewaysNotBuilt = "шлюзы ещё не поддерживаются в этой сборке";

// Walks the "via" chain from `id` in the device tree: true when it comes back to `own`.
bool via_chain_reaches(LinkNode& node, const std::string& id, const std::string& own) {
  std::lock_guard lock(node.topo_mu);
  std::set<std::string> seen;
  std::string current = id;
  while (seen.insert(current).second) {
    if (current == own) return true;
    auto it = node.topo.find(current);
    if (it == node.topo.end() || it->second.removed || it->second.via.empty()) return false;
    current = it->second.via;
  }
  return false;
}

bool record_allows_exit(LinkNode& node, const std::string& id) {
  std::lock_guard lock(node.topo_mu);
  auto it = node.topo.find(id);
  return it != node.topo.end() && it->second.exit;
}

}  // namespace

void proxy_emit_state(LinkNode& node) {
  const Sec sec = sec_copy(node);
  ProxyState p;
  {
    std::lock_guard lock(node.proxy_mu);
    p = node.proxy;
  }
  std::string mode = "direct", via, via_name;
  if (!sec.stealth) {
    if (!sec.gw.empty()) {
      mode = "gateway";
      via = std::string(kGatewayPrefix) + sec.gw;
      via_name = joined_gateway_name(node, sec.gw).value_or("");
    } else if (!sec.via.empty()) {
      mode = "device";
      via = sec.via;
      via_name = device_name_of(node, sec.via);
    }
  }
  const bool enabled = mode != "direct";
  emit_ui_event(node, Json{{"type", "proxy"},
                           {"enabled", enabled},
                           {"routed", enabled},
                           {"active", p.port != 0},
                           {"mode", mode},
                           {"via", via},
                           {"via_name", via_name},
                           {"port", p.port},
                           {"user", p.user},
                           {"pass", p.pass},
                           {"exit", sec_kind_is_stationary(sec, node.env->headless())}});
}

Status exit_device_check(LinkNode& node, std::string_view id_view) {
  if (id_view.empty()) return {};
  const std::string id(id_view);
  const std::string own = own_id(node);
  if (id == own) return fail(ErrorKind::kInvalid, "нельзя выходить в интернет через само себя");
  if (!is_live_own_device(node, id)) return fail(ErrorKind::kNotFound, "нет прямой связи с этим устройством");
  if (!device_is_stationary(node, id)) {
    return fail(ErrorKind::kDenied, "«{}» — не персональный компьютер, сервер или NAS: через него нельзя выходить в интернет",
                device_name_of(node, id));
  }
  if (via_chain_reaches(node, id, own)) {
    return fail(ErrorKind::kInvalid, "получится круг: «{}» сам идёт в интернет через это устройство",
                device_name_of(node, id));
  }
  if (!record_allows_exit(node, id)) {
    return fail(ErrorKind::kDenied, "«{}» не разрешает выход в интернет через себя — обновите на нём Korvel",
                device_name_of(node, id));
  }
  return {};
}

Result<RouteTarget> route_target(LinkNode& node, std::string_view route) {
  if (route == "direct") return RouteTarget{};
  if (route.starts_with(kGatewayPrefix)) return fail(ErrorKind::kUnsupported, "{}", kGatewaysNotBuilt);
  TRY(exit_device_check(node, route));
  return RouteTarget{std::string(route), {}};
}

Status set_browser_route(const Link& node, std::string_view route) {
  if (route.starts_with(kGatewayPrefix)) return fail(ErrorKind::kUnsupported, "{}", kGatewaysNotBuilt);
  TRY(exit_device_check(*node, route));
  {
    std::lock_guard lock(node->sec_mu);
    node->sec.via = std::string(route);
    node->sec.gw.clear();
  }
  // A gateway route in force before would be announced to the gateway view here; this
  // build joins no gateway, so none can have been in force.
  const std::string journal_text =
      route.empty() ? "Интернет — напрямую" : fmt::format("Интернет — через «{}»", device_name_of(*node, route));
  node->env->journal("network", journal_text, "");
  sec_save(*node);
  proxy_state_of(*node).tunnels.stop(false);
  node->env->log(route.empty() ? std::string("link: трафик браузера — обычный интернет")
                               : fmt::format("link: трафик браузера — через «{}»", device_name_of(*node, route)));
  proxy_emit_state(*node);
  refresh_own_record(node);
  emit_toast(*node, route.empty() ? std::string("Интернет — напрямую")
                                  : fmt::format("Интернет — через «{}»", device_name_of(*node, route)));
  return {};
}

Status set_internet_exit(const Link& node, bool allow) {
  if (allow && !sec_kind_is_stationary(sec_copy(*node), node->env->headless())) {
    return fail(ErrorKind::kDenied, "выход в интернет можно включить только на персональном компьютере, сервере или NAS");
  }
  {
    std::lock_guard lock(node->sec_mu);
    node->sec.exit = allow;
  }
  sec_save(*node);
  proxy_emit_state(*node);
  refresh_own_record(node);
  return {};
}

}  // namespace korvel
