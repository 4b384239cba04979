#include "core/link/node_time.h"

#include <chrono>

namespace korvel {

constexpr auto kFreshFor = std::chrono::seconds(15);

uint64_t link_now_ms(const LinkNode& node) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(node.clock->wall_now().time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

bool device_fresh(LinkNode& node, std::string_view id) {
  MonoTime now = node.clock->mono_now();
  std::lock_guard lock(node.fresh_mu);
  auto it = node.fresh.find(std::string(id));
  if (it == node.fresh.end()) return false;
  if (it->second > now) return true;
  return std::chrono::duration_cast<std::chrono::seconds>(now - it->second) < kFreshFor;
}

void device_fresh_stamp(LinkNode& node, std::string_view id) {
  MonoTime now = node.clock->mono_now();
  std::lock_guard lock(node.fresh_mu);
  node.fresh[std::string(id)] = now;
}

}  // namespace korvel
