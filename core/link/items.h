// Builders of list items: the per-device entries of the link state event and of the
// link status, the album-set items gathered from a device, the downloads list and this
// device's own files of one category, plus the chat clear that leaves a line in the
// communication log. All are pure functions of their inputs; items are event objects
// (keys in byte order).
#pragma once

#include <chrono>
#include <cmath>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "core/link/records.h"

namespace korvel {

// The outcome of the last check of one own device, as the link status table holds it.
struct LinkCheckView {
  std::string path;   // "напрямую", "через relay" or empty
  std::string error;
  bool online = false;
  double rtt_ms = 0;  // may be NaN or infinite
  std::optional<std::chrono::steady_clock::time_point> checked_at;  // absent: never checked
};

// What the device entries are built from; a copy taken by the caller.
struct DeviceContext {
  std::map<std::string, LinkCheckView> checks;  // device id -> last check
  std::string own_id;
  std::map<std::string, std::string> names;     // shared device names
  uint64_t shared_version = 0;
  uint64_t settings_max_ts = 0;
  std::vector<std::string> own_device_ids;      // paired own devices
  std::chrono::steady_clock::time_point now{};  // for "ago_s"
};

// The "devices" entries of the link state event: every record not removed, with the
// record's members (without "wake_id"/"wake_key") plus "wake", "me", "sync_pending",
// "direct", "ok", "rtt_ms", "path", "checked" and "error"; "name" is the shared name
// when there is a non-empty one.
std::vector<nlohmann::json> link_state_device_json(const std::vector<DevRec>& recs, const DeviceContext& ctx);

// The per-device entries of the link status: every other device not removed, as
// {"name", "kind", "direct", "ok", "rtt_ms", "path", "ago_s", "error"}.
std::vector<nlohmann::json> link_status_device_json(const std::vector<DevRec>& recs, const DeviceContext& ctx);

// {"device": device_name, "name": value} for every value, in order.
std::vector<nlohmann::json> set_item_json(std::string_view device_name, const std::vector<nlohmann::json>& values);

// The downloads list: for each entry that is a download, until `remaining` reaches 0
// (lowered by one per item): {"id", "name", "size", "at", "url", "local": content,
// "nodes": display names of "done"}. `E` is a Cloud entry (fields id, name, size, at,
// download, url, content, done).
template <typename E, typename NameOf>
std::vector<nlohmann::json> download_item_json(const std::vector<E>& entries, NameOf&& name_of, size_t& remaining) {
  std::vector<nlohmann::json> out;
  for (const E& e : entries) {
    if (remaining == 0) break;
    if (!e.download) continue;
    --remaining;
    nlohmann::json nodes = nlohmann::json::array();
    for (const auto& id : e.done) nodes.push_back(name_of(id));
    out.push_back({{"id", e.id}, {"name", e.name}, {"size", e.size}, {"at", e.at},
                   {"url", e.url}, {"local", e.content}, {"nodes", std::move(nodes)}});
  }
  return out;
}

// This device's files of one category: each entry whose content is here and whose
// `category_of(name)` equals `category`, until `remaining` reaches 0:
// {"name", "size", "at", "thumb": "", "local": true}.
template <typename E, typename CategoryOf>
std::vector<nlohmann::json> local_file_item_json(const std::vector<E>& entries, std::string_view category,
                                                 CategoryOf&& category_of, size_t& remaining) {
  std::vector<nlohmann::json> out;
  for (const E& e : entries) {
    if (remaining == 0) break;
    if (!e.content || category_of(e.name) != category) continue;
    --remaining;
    out.push_back({{"name", e.name}, {"size", e.size}, {"at", e.at}, {"thumb", ""}, {"local", true}});
  }
  return out;
}

// Clears one conversation with `clear`; on success appends "<id cut to 10>…: переписка
// очищена" with `comm_log`. A failed clear logs nothing and returns its error.
Status chat_clear_logged(std::string_view conversation_id, const std::function<Status(std::string_view)>& clear,
                         const std::function<void(std::string_view)>& comm_log);

}  // namespace korvel
