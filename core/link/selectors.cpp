#include "core/link/selectors.h"

#include "core/link/common.h"
#include "platform/p2p/identity.h"

namespace korvel {

using Json = nlohmann::json;

bool roster_keep_other(const Json& value, std::string_view member_id) {
  return !(value.is_string() && value.get_ref<const std::string&>() == member_id);
}

bool invite_keep_other(const Json& value, std::string_view member_id) {
  if (!value.is_object()) return true;
  auto it = value.find("to");
  return !(it != value.end() && it->is_string() && it->get_ref<const std::string&>() == member_id);
}

std::optional<std::string> valid_device_key_text(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  if (!p2p::NodeId::parse(text)) return std::nullopt;
  return text;
}

std::optional<TransferEntry> transfer_entry_from_json(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto text = [&](const char* key) -> const std::string* {
    auto it = value.find(key);
    return it != value.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  const std::string* id = text("id");
  const std::string* name = text("name");
  const std::string* blake3 = text("blake3");
  auto size = value.find("size");
  if (!id || !name || !blake3 || size == value.end()) return std::nullopt;
  uint64_t n = 0;
  if (size->is_number_unsigned()) {
    n = size->get<uint64_t>();
  } else if (size->is_number_integer() && size->get<int64_t>() >= 0) {
    n = static_cast<uint64_t>(size->get<int64_t>());
  } else {
    return std::nullopt;
  }
  return TransferEntry{*id, clean_file_name(*name), n, *blake3};
}

}  // namespace korvel
