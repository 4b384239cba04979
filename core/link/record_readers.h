// Small readers of received JSON records that several features share: the contact
// devices that run the mobile app, the "id" of an object, and outgoing share records.
// They hold no state and never fail.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvel {

// The "app" value of a device record that runs the mobile app, and of one that runs the
// computer program.
inline constexpr std::string_view kMobileAppName = "mirel";
inline constexpr std::string_view kComputerAppName = "veko";

// The values of `devices` that are objects whose "app" is exactly kMobileAppName, in
// list order (references into `devices`).
std::vector<std::reference_wrapper<const nlohmann::json>> devices_by_app(const std::vector<nlohmann::json>& devices);

// A copy of the value's "id" when the value is an object and its "id" is a text.
std::optional<std::string> json_id_string(const nlohmann::json& value);

// True when the record is an object whose "kind" is exactly "share" and whose "out" is
// the boolean true.
bool is_outgoing_share(const nlohmann::json& record);

// True when the device entry's "app" is kComputerAppName.
bool device_is_computer_app(const nlohmann::json& device);

// True when the chat message is an "event_edit" whose "result" is absent or null.
bool event_edit_unresolved(const nlohmann::json& message);

}  // namespace korvel
