// Deleting Cloud files into the Trash of the devices that hold them, and the Trash of all
// storage devices.
#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/json.h"
#include "base/runtime.h"
#include "core/link/device_kinds.h"
#include "core/link/device_names.h"
#include "core/link/node.h"
#include "core/link/node_time.h"
#include "core/link/own_request.h"
#include "core/link/storage_labels.h"
#include "core/link/ui_events.h"
#include "features/cloud/cloud_internal.h"
#include "features/cloud_manage/manage_internal.h"
#include "features/cloud_nodes/cloud_nodes.h"
#include "features/famcloud/famcloud.h"

namespace korvel {
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// This device's part: each name once; only a name the user chose on this device itself
// may reach the local Cloud, never a copy the listing recorded here.
size_t delete_here_job(Link node, std::vector<std::string> names, std::set<std::string> own, std::string by) {
  std::vector<std::string> mine, copies;
  std::set<std::string> seen;
  // The first sight of a name decides its list. With names {a, b, a} and own {a}, mine becomes {a}
  // and copies becomes {b}, so no name reaches both deletions and is counted twice.
  for (const std::string& n : names) {
    if (!seen.insert(n).second) continue;
    (own.contains(n) ? mine : copies).push_back(n);
  }
  return cloud_delete_local(*node, copies, by) + cloud_delete_here(*node, mine, by);
}

Json trash_view_job(std::shared_ptr<CloudCaches> caches, fs::path folder, uint64_t now) {
  return cloud_trash_view(*caches, folder, now);
}

size_t restore_job(std::shared_ptr<CloudCaches> caches, fs::path folder, std::vector<std::string> ids) {
  return cloud_trash_restore(*caches, folder, ids);
}

size_t erase_job(std::shared_ptr<CloudCaches> caches, fs::path folder, std::optional<std::vector<std::string>> ids) {
  return cloud_trash_erase(*caches, folder, ids);
}

std::optional<uint64_t> deleted_at(const Json& item) { return json::member_as<uint64_t>(item, "deleted_at"); }

struct TrashResult {
  std::string device;
  Json items = Json::array();
};

// Asks one device for its Trash and appends exactly one result, whatever the answer. A failed
// request, or an answer without an "items" array, leaves the list empty, so that device adds no
// rows and no error is shown.
asio::awaitable<void> fetch_into(Link node, std::string device, std::shared_ptr<std::mutex> mu,
                                 std::shared_ptr<std::vector<TrashResult>> out) {
  TrashResult r;
  r.device = device;
  Json req = Json::object();
  req["t"] = "trash_list";
  auto answer = co_await own_device_request_within(node, device, std::move(req), kTrashListLimit);
  if (answer && answer->is_object()) {
    auto it = answer->find("items");
    if (it != answer->end() && it->is_array()) r.items = *it;
  }
  // Taken after the wait has ended, so a slow device does not hold up the others as they store
  // their results.
  std::lock_guard lock(*mu);
  out->push_back(std::move(r));
}

}  // namespace

// Deletes the picked items and their recorded copies, one device at a time. A failure is noted and
// the loop goes on, so a single run can both delete files and report errors; the count covers what
// the devices confirmed.
asio::awaitable<void> cloud_delete_task(Link node, std::vector<CloudItem> items) {
  const std::string me = own_id(*node);
  // The copies the last listing recorded in family clouds go as well.
  const FamcloudApi* copies = node->published<FamcloudApi>();
  std::vector<CloudItem> targets;
  for (const CloudItem& it : items) {
    if (copies) {
      for (const std::string& copy : copies->copies_of(*node, it.device, it.item)) targets.push_back({copy, it.item});
    }
    targets.push_back(it);
  }
  // Built from the user's items, not from targets, because targets also holds the added copies. If
  // x.txt was picked on another device and a copy of it is recorded here, x.txt is missing from
  // this set and delete_here_job treats it as a copy.
  std::set<std::string> own_names;
  for (const CloudItem& it : items) {
    if (it.device == me) own_names.insert(it.item);
  }
  const std::string by = device_name(*node);
  uint64_t count = 0;
  std::vector<std::string> failures;
  for (auto& [device, names] : group_by_device(targets)) {
    if (is_family_place(device)) {
      const FamcloudApi* family = node->published<FamcloudApi>();
      if (!family) {
        failures.push_back(fmt::format("«{}»: {}", storage_node_label(*node, device), kFamilyCloudMissingText));
        continue;
      }
      auto removed = co_await family->delete_files(node, device, names);
      if (removed) {
        count += *removed;
      } else {
        failures.push_back(fmt::format("«{}»: {:#}", storage_node_label(*node, device), removed.error()));
      }
    } else if (device == me) {
      // This device's file work goes to the blocking pool, which keeps the executor free for other
      // tasks meanwhile.
      count += co_await run_blocking(delete_here_job, node, names, own_names, by);
    } else {
      Json req = Json::object();
      req["t"] = "delete";
      req["names"] = Json(names);
      auto answer = co_await own_device_request_within(node, device, std::move(req), kChangeLimit);
      if (!answer) {
        failures.push_back(device_failure(*node, device, answer.error()));
        // Unreached, not refused: its copies are asked for again when it is back, so no
        // copy outlives its deletion unseen.
        if (!answer.error().is(ErrorKind::kRefused)) {
          for (const std::string& name : names) node->emit(CopyLeft{device, name});
        }
      } else {
        // An answer without a readable "deleted" number still counts as success and adds 0.
        count += json::member_as<uint64_t>(*answer, "deleted").value_or(0);
      }
    }
  }
  // With any failure the error replaces the toast, but still carries the count: 3 files deleted
  // and one device failing gives one message with both.
  if (!failures.empty()) {
    emit_error(*node, fmt::format("Удалено {}; не удалось: {}", count, fmt::join(failures, "; ")));
  } else {
    emit_toast(*node, fmt::format("В Корзину: {}", count));
  }
  cloud_overview_start(node);
}

// Builds one list from this device's Trash and those of the other storage devices, then sends it
// to the user interface as a whole.
asio::awaitable<void> cloud_trash_gather(Link node) {
  Json items = Json::array();
  const std::string me = own_id(*node);
  std::vector<std::string> others;
  for (const std::string& d : cloud_manage_devices(*node)) {
    // This device is left out because its own Trash is read directly below, not over a link
    // request.
    if (d != me) others.push_back(d);
  }
  if (this_device_is_stationary(*node)) {
    Json own = co_await run_blocking(trash_view_job, cloud_caches_shared(*node), node->cloud_dir, link_now_ms(*node));
    const std::string name = device_name(*node);
    for (Json& e : own) {
      // Setting a member by key on a JSON text or number throws, so anything but an object is
      // dropped first.
      if (!e.is_object()) continue;
      e["device"] = me;
      e["device_name"] = name;
      items.push_back(std::move(e));
    }
  }
  // Each spawned task holds its own reference to the mutex and the list, so both stay alive as
  // long as any task uses them.
  auto mu = std::make_shared<std::mutex>();
  auto results = std::make_shared<std::vector<TrashResult>>();
  {
    TaskSet set;
    for (const std::string& d : others) set.spawn(node->executor, fetch_into(node, d, mu, results), "trash list");
    // The join must come before the loop below, which reads the results without the mutex.
    co_await set.join();
  }
  for (TrashResult& r : *results) {
    const std::string name = device_name_of(*node, r.device);
    for (Json& e : r.items) {
      if (!e.is_object()) continue;
      // The id is that of the device asked and replaces any "device" the answer carried, so a
      // later restore or erase goes back to the device that listed the item.
      e["device"] = r.device;
      e["device_name"] = name;
      items.push_back(std::move(e));
    }
  }
  std::vector<Json> list(items.begin(), items.end());
  // Newest first, items without a time last: times 300, none, 500 come out as 500, 300, none. Two
  // items without a time compare as equal, which keeps the ordering valid for the sort; equal
  // items stay in the order gathered.
  std::stable_sort(list.begin(), list.end(), [](const Json& a, const Json& b) {
    auto da = deleted_at(a), db = deleted_at(b);
    if (!db) return da.has_value();
    return da && *da > *db;
  });
  emit_ui_event(*node, Json{{"type", "link"}, {"kind", "cloud_trash"}, {"items", Json(list)}, {"keep_ms", kTrashKeepMs}});
}

// Restores or erases Trash items, where each CloudItem's item field carries a Trash id. An absent
// list means the whole Trash when erasing and nothing when restoring; a present but empty list
// yields no work, so it does not empty anything.
asio::awaitable<void> cloud_trash_task(Link node, bool restore, std::optional<std::vector<CloudItem>> items) {
  const std::string me = own_id(*node);
  // (device, ids); no ids: the whole Trash.
  std::vector<std::pair<std::string, std::optional<std::vector<std::string>>>> work;
  if (items) {
    for (auto& [device, ids] : group_by_device(*items)) work.emplace_back(device, std::move(ids));
  } else if (!restore) {
    // Emptying everything goes to devices last seen online, plus this one if it stores files, so
    // devices known to be away add no failures.
    for (const std::string& d : cloud_manage_devices(*node, true)) work.emplace_back(d, std::nullopt);
  }
  std::vector<std::string> failures;
  for (auto& [device, ids] : work) {
    if (device == me) {
      // Counts only: the Trash gathered again below shows what changed.
      if (restore) {
        (void)co_await run_blocking(restore_job, cloud_caches_shared(*node), node->cloud_dir,
                                    ids.value_or(std::vector<std::string>{}));
      } else {
        (void)co_await run_blocking(erase_job, cloud_caches_shared(*node), node->cloud_dir, ids);
      }
      continue;
    }
    // A null "ids" stands for the whole Trash. Restoring always sends an array, since its work
    // comes from picked items alone.
    Json req{{"t", restore ? "trash_restore" : "trash_purge"}, {"ids", ids ? Json(*ids) : Json(nullptr)}};
    auto answer = co_await own_device_request_within(node, device, std::move(req), kChangeLimit);
    if (!answer) failures.push_back(device_failure(*node, device, answer.error()));
  }
  if (!failures.empty()) {
    const std::string joined = fmt::format("{}", fmt::join(failures, "; "));
    emit_error(*node, restore ? fmt::format("Не возвращено: {}", joined)
                              : fmt::format("Корзина очищена не везде: {}", joined));
  }
  // Gathered even after failures, so the interface shows what each Trash that answers now holds.
  co_await cloud_trash_gather(node);
  cloud_overview_start(node);
}

}  // namespace korvel
