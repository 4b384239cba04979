#include "core/link/record_readers.h"

namespace korvel {
namespace {

using Json = nlohmann::json;

// The member `key` of an object value, or nullptr.
const Json* member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

bool member_is_text(const Json& value, std::string_view key, std::string_view text) {
  const Json* m = member(value, key);
  return m && m->is_string() && m->get_ref<const std::string&>() == text;
}

}  // namespace

std::vector<std::reference_wrapper<const Json>> devices_by_app(const std::vector<Json>& devices) {
  std::vector<std::reference_wrapper<const Json>> out;
  for (const Json& d : devices) {
    if (member_is_text(d, "app", kMobileAppName)) out.emplace_back(d);
  }
  return out;
}

std::optional<std::string> json_id_string(const Json& value) {
  const Json* id = member(value, "id");
  if (!id || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

bool is_outgoing_share(const Json& record) {
  if (!member_is_text(record, "kind", "share")) return false;
  const Json* out = member(record, "out");
  return out && out->is_boolean() && out->get<bool>();
}

bool device_is_computer_app(const Json& device) { return member_is_text(device, "app", kComputerAppName); }

bool event_edit_unresolved(const Json& message) {
  if (!member_is_text(message, "kind", "event_edit")) return false;
  const Json* result = member(message, "result");
  return !result || result->is_null();
}

}  // namespace korvel
