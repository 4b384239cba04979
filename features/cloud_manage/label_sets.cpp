// Labels, album sets and turns of Cloud files across the storage devices.
#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/json.h"
#include "base/runtime.h"
#include "core/link/device_kinds.h"
#include "core/link/device_names.h"
#include "core/link/file_items.h"
#include "core/link/node.h"
#include "core/link/own_request.h"
#include "core/link/ui_events.h"
#include "features/cloud/cloud_internal.h"
#include "features/cloud_browse/cloud_browse.h"
#include "features/cloud_manage/manage_internal.h"
#include "features/cloud_nodes/cloud_nodes.h"

namespace korvel {
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

Json opt_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

uint64_t relabel_job(std::shared_ptr<CloudCaches> caches, fs::path folder, std::vector<std::string> names,
                     std::optional<std::string> cat, std::optional<std::string> sub) {
  return cloud_relabel_files(*caches, folder, names, cat, sub);
}

Json sets_job(fs::path folder) { return cloud_sets_drop_file(folder); }

Json set_edit_job(Link node, std::string t, std::string kind, std::string name, std::string to,
                  std::vector<std::string> names, bool files, std::string by) {
  return album_set_edit(*node, t, kind, name, to, names, files, by);
}

using Turned = std::vector<std::pair<std::string, std::string>>;
Turned turn_job(std::shared_ptr<CloudCaches> caches, fs::path folder, fs::path cache, std::vector<std::string> names,
                int by) {
  return cloud_turn_apply(*caches, folder, cache, names, by);
}

// The "error" of an answer that is present and not null, as the text a failure entry
// shows; nothing for an answer without one.
std::optional<std::string> answer_error(const Json& answer) {
  if (!answer.is_object()) return std::nullopt;
  auto it = answer.find("error");
  if (it == answer.end() || it->is_null()) return std::nullopt;
  return it->is_string() ? it->get<std::string>() : std::string(kNeedsUpdateText);
}

struct SetsResult {
  std::string device;
  Json sets = Json::array();
};

asio::awaitable<void> sets_of_device(Link node, std::string device, std::shared_ptr<std::mutex> mu,
                                     std::shared_ptr<std::vector<SetsResult>> out) {
  SetsResult r;
  r.device = device;
  if (device == own_id(*node)) {
    r.sets = co_await run_blocking(sets_job, node->cloud_dir);
  } else {
    Json req = Json::object();
    req["t"] = "sets";
    auto answer = co_await own_device_request_within(node, device, std::move(req), kSetsListLimit);
    if (answer && answer->is_object()) {
      auto it = answer->find("sets");
      if (it != answer->end() && it->is_array()) r.sets = *it;
    }
  }
  std::lock_guard lock(*mu);
  out->push_back(std::move(r));
}

Json member_or_null(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? Json(nullptr) : *it;
}

Json files_tagged(const Json& files, const std::string& device) {
  if (!files.is_array()) return Json::array();
  return Json(set_item_json(device, files.get<std::vector<Json>>()));
}

Json thumbs_event(const std::string& cat, const std::string& device, const std::string& name,
                  const std::string& thumb) {
  Json item{{"device", device}, {"name", name}, {"thumb", thumb}};
  return Json{{"type", "link"}, {"kind", "cloud_thumbs"}, {"cat", cat}, {"items", Json::array({item})}};
}

}  // namespace

asio::awaitable<void> cloud_label_task(Link node, std::vector<CloudItem> items, std::optional<std::string> cat,
                                       std::optional<std::string> sub) {
  const size_t total = items.size();
  const std::string me = own_id(*node);
  uint64_t changed = 0;
  std::vector<std::string> failures;
  for (auto& [device, names] : group_by_device(items)) {
    if (device == me) {
      changed += co_await run_blocking(relabel_job, cloud_caches_shared(*node), node->cloud_dir, names, cat, sub);
      continue;
    }
    Json req{{"t", "label"}, {"names", Json(names)}, {"cat", opt_json(cat)}, {"sub", opt_json(sub)}};
    auto answer = co_await own_device_request_within(node, device, std::move(req), kChangeLimit);
    if (!answer) {
      failures.push_back(device_failure(*node, device, answer.error()));
    } else if (answer_error(*answer)) {
      failures.push_back(fmt::format("«{}»: {}", device_name_of(*node, device), kNeedsUpdateText));
    } else {
      changed += json::member_as<uint64_t>(*answer, "changed").value_or(0);
    }
  }
  if (!failures.empty()) {
    emit_error(*node, fmt::format("Перенесено {} из {}; не удалось: {}", changed, total, fmt::join(failures, "; ")));
  } else if (changed < total) {
    emit_error(*node,
               fmt::format("Перенесено {} из {}: остальные файлы в этот раздел не подходят", changed, total));
  }
  cloud_overview_start(node);
}

void cloud_sets_merge(Json& merged, const Json& listed, const std::string& device) {
  if (!listed.is_array()) return;
  for (const Json& s : listed) {
    const Json kind = member_or_null(s, "kind"), name = member_or_null(s, "name");
    const Json files = member_or_null(s, "files");
    const Json at = member_or_null(s, "at");
    auto found = std::find_if(merged.begin(), merged.end(), [&](const Json& m) {
      return member_or_null(m, "kind") == kind && member_or_null(m, "name") == name;
    });
    if (found == merged.end()) {
      merged.push_back(Json{{"at", at}, {"files", files_tagged(files, device)}, {"kind", kind}, {"name", name}});
      continue;
    }
    Json& m = *found;
    if (m["files"].is_array() && files.is_array()) {
      for (Json& f : files_tagged(files, device)) m["files"].push_back(std::move(f));
    }
    auto mine = json::member_as<uint64_t>(m, "at");
    auto theirs = at.is_number_unsigned() || (at.is_number_integer() && at.get<int64_t>() >= 0)
                      ? std::optional<uint64_t>(at.get<uint64_t>())
                      : std::nullopt;
    // No time sorts before any time.
    const bool smaller = !theirs ? mine.has_value() : (mine && *theirs < *mine);
    if (smaller) m["at"] = at;
  }
}

asio::awaitable<void> cloud_sets_gather(Link node) {
  auto mu = std::make_shared<std::mutex>();
  auto results = std::make_shared<std::vector<SetsResult>>();
  {
    TaskSet set;
    for (const std::string& d : cloud_manage_devices(*node)) {
      set.spawn(node->executor, sets_of_device(node, d, mu, results), "sets list");
    }
    co_await set.join();
  }
  Json merged = Json::array();
  for (const SetsResult& r : *results) cloud_sets_merge(merged, r.sets, r.device);
  std::vector<Json> list(merged.begin(), merged.end());
  std::stable_sort(list.begin(), list.end(), [](const Json& a, const Json& b) {
    auto aa = json::member_as<uint64_t>(a, "at"), bb = json::member_as<uint64_t>(b, "at");
    if (!aa) return bb.has_value();
    return bb && *aa < *bb;
  });
  emit_ui_event(*node, Json{{"type", "link"}, {"kind", "cloud_sets"}, {"sets", Json(list)}});
}

asio::awaitable<void> cloud_sets_task(Link node, std::string op, std::string kind, std::string name, std::string to,
                                      std::vector<CloudItem> items, bool files) {
  const std::string t = "set_" + op;
  const std::string me = own_id(*node);
  std::vector<std::pair<std::string, std::vector<std::string>>> work;
  if ((op == "add" || op == "rm") && !items.empty()) {
    work = group_by_device(items);
  } else {
    for (const std::string& d : cloud_manage_devices(*node)) work.emplace_back(d, std::vector<std::string>{});
  }
  std::vector<std::string> failures;
  for (auto& [device, names] : work) {
    Json answer;
    if (device == me) {
      answer = co_await run_blocking(set_edit_job, node, t, kind, name, to, names, files, device_name(*node));
    } else {
      Json req{{"t", t}, {"kind", kind}, {"name", name}, {"to", to}, {"names", Json(names)}, {"files", files}};
      auto sent = co_await own_device_request_within(node, device, std::move(req), kChangeLimit);
      if (!sent) {
        failures.push_back(device_failure(*node, device, sent.error()));
        continue;
      }
      answer = std::move(*sent);
    }
    if (auto e = answer_error(answer)) failures.push_back(fmt::format("«{}»: {}", device_name_of(*node, device), *e));
  }
  if (!failures.empty()) emit_error(*node, fmt::format("{}", fmt::join(failures, "; ")));
  co_await cloud_sets_gather(node);
  if (op == "del" && files) cloud_overview_start(node);
}

asio::awaitable<void> cloud_rotate_task(Link node, std::string device, std::string name, std::string cat,
                                        int64_t by) {
  auto failed = [&](std::string_view text) {
    emit_ui_event(*node, Json{{"type", "link"}, {"kind", "preview"}, {"device", device}, {"name", name},
                              {"error", std::string(text)}});
  };
  const bool own = device == own_id(*node);
  if (is_family_place(device) || (own && !this_device_is_stationary(*node))) {
    failed(kTurnRefusedText);
    co_return;
  }
  std::optional<std::string> thumb;
  if (own) {
    // Only the four turns the folder takes; any other value turns nothing.
    const int degrees = (by == 90 || by == 180 || by == 270 || by == -90) ? static_cast<int>(by) : 0;
    std::vector<std::string> names{name};
    Turned turned = co_await run_blocking(turn_job, cloud_caches_shared(*node), node->cloud_dir,
                                          cloud_thumb_cache_folder(*node), names, degrees);
    if (!turned.empty()) thumb = turned.front().second;
  } else {
    Json req = Json::object();
    req["t"] = "turn";
    req["names"] = Json::array({name});
    req["by"] = by;
    auto answer = co_await own_device_request_within(node, device, std::move(req), kTurnLimit);
    if (!answer) {
      failed(fmt::format("{:#}", answer.error()));
      co_return;
    }
    if (answer_error(*answer)) {
      failed(fmt::format("«{}»: {}", device_name_of(*node, device), kNeedsUpdateText));
      co_return;
    }
    const Json thumbs = member_or_null(*answer, "thumbs");
    if (thumbs.is_array() && !thumbs.empty()) thumb = json::member_as<std::string>(thumbs.front(), "thumb");
  }
  if (!thumb) {
    failed(kTurnFailedText);
    co_return;
  }
  emit_ui_event(*node, thumbs_event(cat, device, name, *thumb));
  // The turned picture's fresh preview comes through the browsing feature.
  if (const CloudBrowseApi* browse = node->published<CloudBrowseApi>()) co_await browse->preview_fetch(node, device, name);
}

}  // namespace korvel
