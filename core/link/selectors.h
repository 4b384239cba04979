// Small selectors that pick entries out of JSON records, shared by the features that
// must agree on which entries count.
//
// Text comparisons are exact, byte for byte. None keeps state or takes a lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>


namespace korvel {

// True unless the value is a string equal to `member_id`.
bool roster_keep_other(const nlohmann::json& value, std::string_view member_id);
// True unless the value's "to" is a string equal to `member_id`.
bool invite_keep_other(const nlohmann::json& value, std::string_view member_id);
// The text when the value is a string holding a valid device key.
std::optional<std::string> valid_device_key_text(const nlohmann::json& value);

// One announced file of "xfer_announce": id, name (cleaned), size, blake3 (unchanged).
struct TransferEntry {
  std::string id;
  std::string name;
  uint64_t size = 0;
  std::string blake3;
  bool operator==(const TransferEntry&) const = default;
};
// Nothing when a member is missing or of another type (a negative or fractional size too).
std::optional<TransferEntry> transfer_entry_from_json(const nlohmann::json& value);

}  // namespace korvel
