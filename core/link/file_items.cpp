/*
 * Pairs every value with the same device name, keeping order and duplicates; no values give an
 * empty list.
 */
#include "core/link/file_items.h"

namespace korvel {

std::vector<nlohmann::json> set_item_json(std::string_view device_name, const std::vector<nlohmann::json>& values) {
  std::vector<nlohmann::json> out;
  out.reserve(values.size());
  for (const auto& v : values) out.push_back({{"device", device_name}, {"name", v}});
  return out;
}

}  // namespace korvel
