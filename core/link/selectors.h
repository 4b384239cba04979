// Small selectors that pick entries out of JSON records, shared by the features that
// must agree on which entries count.
//
// Text comparisons are exact, byte for byte. None keeps state or takes a lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>


namespace korvel {

// True unless the value is a string equal to `member_id`.
bool roster_keep_other(const nlohmann::json& value, std::string_view member_id);
// True unless the value's "to" is a string equal to `member_id`.
bool invite_keep_other(const nlohmann::json& value, std::string_view member_id);
// The text when the value is a string holding a valid device key.
std::optional<std::string> valid_device_key_text(const nlohmann::json& value);

}  // namespace korvel
