/*
 * Stateless checks on single JSON values, where a value of an unexpected type gives an ordinary
 * result.
 */
#include "core/link/selectors.h"

#include "platform/p2p/identity.h"

namespace korvel {

using Json = nlohmann::json;

bool roster_keep_other(const Json& value, std::string_view member_id) {
  return !(value.is_string() && value.get_ref<const std::string&>() == member_id);
}

bool invite_keep_other(const Json& value, std::string_view member_id) {
  // Entries of another shape are kept, so filtering with this drops nothing but a definite match.
  if (!value.is_object()) return true;
  auto it = value.find("to");
  return !(it != value.end() && it->is_string() && it->get_ref<const std::string&>() == member_id);
}

std::optional<std::string> valid_device_key_text(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  // Parsing only decides validity; the caller gets the original text, not a normalized form.
  if (!p2p::NodeId::parse(text)) return std::nullopt;
  return text;
}

}  // namespace korvel
