// Who a device is, in words: this device's id and name, the short form of an id, the
// name the person knows any device by, and the check of a name the person gives one.
//
// Thread safety: any worker thread and the blocking pool. No state of its own; each call
// takes one node lock at a time, only for a copy, and never waits on the network.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "core/link/node.h"

namespace korvel {

// This device's id: 64 lower-case hex.
std::string own_id(const LinkNode& node);
// A copy of this device's current name.
std::string device_name(const LinkNode& node);
// The first 10 characters of `id` followed by "…" (the whole text when shorter).
std::string short_id(std::string_view id);
// The shared settings' name, else the device record's name (tombstones too), else the
// peer's name (even when empty), else the short id.
std::string device_name_of(LinkNode& node, std::string_view id);
// device_name_of of each own-device id, then storage_node_label of each storage node id.
std::vector<std::string> names_for_ids(LinkNode& node, const std::vector<std::string>& own_ids,
                                       const std::vector<std::string>& node_ids);
// [{"id": id, "name": device_name_of(id)}, ...] in input order.
nlohmann::json device_names_json(LinkNode& node, const std::vector<std::string>& ids);

inline constexpr std::size_t kDeviceNameMax = 40;  // characters
inline constexpr std::string_view kDeviceNameText = "имя устройства: от 1 до 40 символов";

// The name with white space around removed, when it is valid UTF-8 of 1 to kDeviceNameMax
// characters; otherwise the failure kDeviceNameText. Its characters are the user's: where a
// name is shown, it is cleaned there.
Result<std::string> device_name_validate(std::string_view name);

}  // namespace korvel
