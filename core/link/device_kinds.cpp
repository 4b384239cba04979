/*
 * Derives a device's kind and answers whether it is stationary or headless. This device is judged
 * from its own record and hardware, the others from the device map under topo_mu, where a removed
 * record counts as absent. All stationary answers end in kind_is_stationary, so a new stationary
 * kind is added there.
 */
#include "core/link/device_kinds.h"

#include "core/environment.h"
#include "core/link/battery.h"
#include "core/link/own_devices.h"

namespace korvel {

bool kind_is_stationary(std::string_view kind) { return kind == "nas" || kind == "server" || kind == "desktop"; }

std::string device_kind_current(const Sec& sec, bool headless) {
  if (headless) {
    // An unset platform_kind equals neither text, so it is dereferenced only when it holds a
    // value.
    if (sec.platform_kind == "nas" || sec.platform_kind == "server") return *sec.platform_kind;
    return "server";
  }
  return hw_has_battery() ? "laptop" : "desktop";
}

bool sec_kind_is_stationary(const Sec& sec, bool headless) {
  return kind_is_stationary(device_kind_current(sec, headless));
}

bool this_device_is_stationary(LinkNode& node) { return sec_kind_is_stationary(sec_copy(node), node.env->headless()); }

bool device_is_stationary(LinkNode& node, std::string_view id) {
  std::lock_guard lock(node.topo_mu);
  auto it = node.topo.find(std::string(id));
  return it != node.topo.end() && !it->second.removed && kind_is_stationary(it->second.kind);
}

bool device_is_headless(LinkNode& node, std::string_view id) {
  std::lock_guard lock(node.topo_mu);
  auto it = node.topo.find(std::string(id));
  return it != node.topo.end() && !it->second.removed && it->second.headless;
}

bool any_stationary_device(LinkNode& node) {
  // Done before topo_mu is taken, so sec_copy does not run under that lock.
  if (this_device_is_stationary(node)) return true;
  std::lock_guard lock(node.topo_mu);
  for (const auto& [id, rec] : node.topo) {
    if (!rec.removed && kind_is_stationary(rec.kind)) return true;
  }
  return false;
}

}  // namespace korvel
