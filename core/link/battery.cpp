#include "core/link/battery.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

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

}  // namespace korvel
