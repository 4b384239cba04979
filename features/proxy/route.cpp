// The browser route, the internet exit permission and the "proxy" event.
#include <set>

#include <fmt/format.h>

#include "core/journal.h"
#include "core/link/device_kinds.h"
#include "core/link/device_names.h"
#include "core/link/link_state.h"
#include "core/link/lock_state.h"
#include "core/link/node.h"
#include "core/link/own_devices.h"
#include "core/link/own_record.h"
#include "core/link/ui_events.h"
#include "features/proxy/proxy_internal.h"
#include "features/proxy/proxy_ports.h"

namespace korvel {
namespace {

using Json = nlohmann::json;

// What follows the prefix is the gateway's id: "gw:ab" selects gateway "ab". A route without it
// that reaches exit_device_check is taken as a device id.
constexpr std::string_view kGatewayPrefix = "gw:";
constexpr std::string_view kGatewaysNotBuilt = "шлюзы ещё не поддерживаются в этой сборке";

// Walks the "via" chain from `id` in the device tree: true when it comes back to `own`.
bool via_chain_reaches(LinkNode& node, const std::string& id, const std::string& own) {
  // Held for the whole walk, so every step reads the same state of the tree.
  std::lock_guard lock(node.topo_mu);
  std::set<std::string> seen;
  std::string current = id;
  // insert reports false for an id already visited, so a chain that loops among other devices
  // still ends the walk.
  while (seen.insert(current).second) {
    if (current == own) return true;
    auto it = node.topo.find(current);
    // An unknown or removed device, or one with no "via", ends the chain before it reaches `own`,
    // so choosing `id` closes no circle.
    if (it == node.topo.end() || it->second.removed || it->second.via.empty()) return false;
    current = it->second.via;
  }
  return false;
}

// A route "gw:<id>" may be chosen now: the gateway feature's check.
Status gateway_route_check(LinkNode& node, std::string_view id) {
  const ProxyGatewayApi* gateway = node.published<ProxyGatewayApi>();
  if (!gateway) return fail(ErrorKind::kUnsupported, "{}", kGatewaysNotBuilt);
  return gateway->route_check(node, id);
}

// A device with no entry in the tree counts as not allowing the exit.
bool record_allows_exit(LinkNode& node, const std::string& id) {
  std::lock_guard lock(node.topo_mu);
  auto it = node.topo.find(id);
  return it != node.topo.end() && it->second.exit;
}

}  // namespace

// Builds the event from copies of the settings and the credentials. The setters below call it
// after they have released sec_mu and stored the new values, so the event carries the new state.
void proxy_emit_state(LinkNode& node) {
  const Sec sec = sec_copy(node);
  const ProxyCredentials p = proxy_credentials(node);
  std::string mode = "direct", via, via_name;
  // In stealth the event says "direct" with an empty `via`, whatever route is stored; the stored
  // choice itself is not touched here.
  if (!sec.stealth) {
    // set_browser_route clears one of gw and via when it sets the other, so this order matters
    // only if both were filled; the gateway would then win.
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

// Decides whether the browser may go out through this device. An empty id means the direct route
// and passes. The checks run in order and the first failure returns, so their order decides which
// reason the user reads.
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
  // Example: this device is A and B's "via" is A. Choosing B walks B, then A, and is refused,
  // since traffic would go back and forth between the two.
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

// Turns a route string into a target without changing any setting. The first field is the device
// and the second the gateway: "gw:ab" fills only the second, a device id only the first, and
// "direct" neither.
Result<RouteTarget> route_target(LinkNode& node, std::string_view route) {
  if (route == "direct") return RouteTarget{};
  if (route.starts_with(kGatewayPrefix)) {
    const std::string_view id = route.substr(kGatewayPrefix.size());
    TRY(gateway_route_check(node, id));
    return RouteTarget{{}, std::string(id)};
  }
  TRY(exit_device_check(node, route));
  return RouteTarget{std::string(route), {}};
}

// Changes the stored browser route; an empty `route` means direct. The check comes before any
// change, so a refused route leaves the settings, the tunnels and the event as they were.
Status set_browser_route(const Link& node, std::string_view route) {
  const ProxyGatewayApi* gateway = node->published<ProxyGatewayApi>();
  // The journal, the log and the toast each look the name up for themselves.
  if (route.starts_with(kGatewayPrefix)) {
    const std::string gw(route.substr(kGatewayPrefix.size()));
    TRY(gateway_route_check(*node, gw));
    auto gateway_text = [&](std::string_view lead) {
      return fmt::format("{}шлюз «{}»", lead, joined_gateway_name(*node, gw).value_or(""));
    };
    {
      // Both fields change under one lock, so a reader that takes sec_mu never finds a gateway and
      // a device chosen together halfway through the switch.
      std::lock_guard lock(node->sec_mu);
      node->sec.via.clear();
      node->sec.gw = gw;
    }
    node->env->journal("network", gateway_text("Интернет — через "), "");
    sec_save(*node);
    // Stopped only after the new route is in `sec`, so whatever reads the settings after the stop
    // finds the new choice.
    proxy_state_of(*node).tunnels.stop(false);
    node->env->log(gateway_text("link: трафик браузера — через "));
    proxy_emit_state(*node);
    refresh_own_record(node);
    if (gateway) gateway->route_changed(*node);
    emit_toast(*node, gateway_text("Интернет — через "));
    return {};
  }
  bool gw_before = false;
  {
    // Must be read before sec.gw is cleared below; afterwards nothing would tell that the
    // gateways' view needs an update.
    std::lock_guard lock(node->sec_mu);
    gw_before = !node->sec.gw.empty();
  }
  TRY(exit_device_check(*node, route));
  // An empty route gives the `direct` text alone; otherwise the result is `lead` and the quoted
  // device name.
  auto device_text = [&](std::string_view lead, std::string_view direct) {
    return route.empty() ? std::string(direct) : fmt::format("{}«{}»", lead, device_name_of(*node, route));
  };
  {
    std::lock_guard lock(node->sec_mu);
    // With an empty route both fields end up empty, which proxy_emit_state reports as "direct".
    node->sec.via = std::string(route);
    node->sec.gw.clear();
  }
  // The gateways' view no longer marks the one the browser went through.
  if (gateway && gw_before) gateway->route_changed(*node);
  node->env->journal("network", device_text("Интернет — через ", "Интернет — напрямую"), "");
  sec_save(*node);
  proxy_state_of(*node).tunnels.stop(false);
  node->env->log(device_text("link: трафик браузера — через ", "link: трафик браузера — обычный интернет"));
  proxy_emit_state(*node);
  refresh_own_record(node);
  emit_toast(*node, device_text("Интернет — через ", "Интернет — напрямую"));
  return {};
}

// Only switching the exit on depends on the kind of device; switching it off is accepted on any
// kind.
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
