// The list items of files: the album-set items gathered from a device, the downloads list
// and this device's own files of one category. Pure functions of their inputs; items are
// event objects (keys in byte order).
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvel {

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

}  // namespace korvel
