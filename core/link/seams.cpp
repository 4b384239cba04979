// Stand-ins for the features this build does not carry yet (see seams.h).
#include "core/link/seams.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <system_error>

#include "base/runtime.h"
#include "base/utf8.h"
#include "core/link/device_names.h"
#include "core/link/device_requests.h"
#include "core/link/node.h"
#include "core/link/tarni.h"

namespace korvel {
namespace {

bool read_battery_flag() {
  // Tests run a laptop on a machine without a battery: KORVEL_TEST_POWER_SUPPLY names a
  // folder that stands for the kernel's list of power supplies.
  const char* test_dir = std::getenv("KORVEL_TEST_POWER_SUPPLY");
  const std::filesystem::path dir = test_dir && *test_dir ? test_dir : "/sys/class/power_supply";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::ifstream in(entry.path() / "type");
    std::string type;
    if (in >> type && type == "Battery") return true;
  }
  return false;
}

}  // namespace

// refresh_own_record: core/link/own_record.cpp.

uint64_t shared_version(const Link& node) {
  if (const auto* shared = node->published<SharedStateVersion>()) return shared->version(*node);
  return settings_max_ts(tarni_settings(*node));
}

bool hw_has_battery() {
  static std::mutex mu;
  static std::optional<std::chrono::steady_clock::time_point> at;
  static bool cached = false;
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu);
  if (!at || now - *at >= std::chrono::seconds(120)) {
    cached = read_battery_flag();
    at = now;
  }
  return cached;
}

std::string storage_node_label(LinkNode& node, std::string_view node_id) {
  if (const auto* labels = node.published<StorageNodeLabels>()) return labels->label(node, node_id);
  return short_id(node_id);
}

// link_start_tasks: core/link/connector.cpp.

}  // namespace korvel
