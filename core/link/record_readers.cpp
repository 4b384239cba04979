/*
 * Reads single members of loosely typed JSON records, checking types before use, so a wrongly
 * typed member yields an answer and not an exception.
 */
#include "core/link/record_readers.h"

#include "base/json.h"

namespace korvel {
namespace {

using Json = nlohmann::json;

using json::member_ptr;

bool member_is_text(const Json& value, std::string_view key, std::string_view text) {
  const Json* m = member_ptr(value, key);
  return m && m->is_string() && m->get_ref<const std::string&>() == text;
}

}  // namespace

// The result points into `devices`, so it must not outlive that vector or a change to its
// elements.
std::vector<std::reference_wrapper<const Json>> devices_by_app(const std::vector<Json>& devices) {
  std::vector<std::reference_wrapper<const Json>> out;
  for (const Json& d : devices) {
    if (member_is_text(d, "app", kMobileAppName)) out.emplace_back(d);
  }
  return out;
}

// A numeric id counts as none: {"id": 7} gives nullopt, not "7".
std::optional<std::string> json_id_string(const Json& value) {
  const Json* id = member_ptr(value, "id");
  if (!id || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

bool is_outgoing_share(const Json& record) {
  if (!member_is_text(record, "kind", "share")) return false;
  const Json* out = member_ptr(record, "out");
  return out && out->is_boolean() && out->get<bool>();
}

bool device_is_computer_app(const Json& device) { return member_is_text(device, "app", kComputerAppName); }

// A missing or null "result" is unresolved; any other value, even false or "", settles it.
bool event_edit_unresolved(const Json& message) {
  if (!member_is_text(message, "kind", "event_edit")) return false;
  const Json* result = member_ptr(message, "result");
  return !result || result->is_null();
}

}  // namespace korvel
