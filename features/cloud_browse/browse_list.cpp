// File lists across the storage devices and their thumbnails.
#include <algorithm>
#include <deque>
#include <map>
#include <exception>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "base/json.h"
#include "base/runtime.h"
#include "core/link/device_kinds.h"
#include "core/link/device_names.h"
#include "core/link/file_items.h"
#include "core/link/node.h"
#include "core/link/own_request.h"
#include "core/link/ui_events.h"
#include "core/vault_files.h"
#include "features/cloud/cloud_internal.h"
#include "features/cloud_browse/cloud_browse.h"
#include "features/cloud_nodes/cloud_nodes.h"
#include "features/famcloud/famcloud.h"

namespace korvel {
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Gives null both for a row that is not an object and for a missing key, so the entries built in
// cloud_thumb_rows have the same keys whatever the row held.
Json member_or_null(const Json& row, const char* key) {
  if (!row.is_object()) return nullptr;
  auto it = row.find(key);
  return it != row.end() ? *it : Json(nullptr);
}

// Overwrites both keys, so a row that arrives with its own "device" value ends up with the id it
// was collected under. Items that are not objects are left untouched, because indexing them by key
// would throw.
void tag_rows(Json& rows, const std::string& id, const std::string& name) {
  for (Json& row : rows) {
    if (!row.is_object()) continue;
    row["device"] = id;
    row["device_name"] = name;
  }
}

// This device's rows of `cat`, and whether some picture waits for its thumbnail.
std::pair<Json, bool> own_rows(Link link, std::string cat, bool stationary) {
  LinkNode& node = *link;
  // A storage device lists its Cloud folder, while another device lists the entries of its vault.
  // Only the folder branch can report pictures that wait for a thumbnail.
  if (stationary)
    return cloud_list_category(cloud_caches(node), node.cloud_dir, cloud_thumbs_dir(node), cat, kListThumbsOwn);
  // A missing or closed vault counts as an empty list and not as a failure, so the rows of other
  // devices still get shown.
  if (!node.vault || !vault_is_open(*node.vault)) return {Json::array(), false};
  std::size_t remaining = kListRows;
  return {Json(local_file_item_json(vault_files_sorted(*node.vault), cat, cloud_category_by_ext, remaining)), false};
}

// The device ids to ask: storage devices the check table does not mark off line.
std::vector<std::string> devices_to_ask(LinkNode& node) {
  std::vector<std::string> ids = own_stationary_device_ids(node);
  std::map<std::string, bool> online;
  {
    // The lock covers just the copy of the online flags; the filtering below works on the copy.
    std::lock_guard lock(node.status_mu);
    for (const auto& [id, check] : node.status) online[id] = check.online;
  }
  // Only a device with an entry saying it is off line is dropped. One that has no entry yet is
  // still asked: with ids A, B, C and a table of A on line and B off line, A and C remain.
  std::erase_if(ids, [&](const std::string& id) {
    auto it = online.find(id);
    return it != online.end() && !it->second;
  });
  return ids;
}

// Results of the node tasks in the order they finish; none stands for a task that ended
// abnormally.
struct Collected {
  // Guards `ready`, which the asking tasks fill and cloud_collect_node_rows empties.
  std::mutex mu;
  std::deque<std::optional<std::pair<std::string, Json>>> ready;
  Notify wake;
};

// Runs one ask and leaves one item in the queue, with rows on success and none after an exception.
// The collector counts these items against the number of devices, so a path that ended without
// pushing would leave it waiting.
asio::awaitable<void> ask_into(std::shared_ptr<Collected> out, Link node, std::string device,
                               asio::awaitable<Json> ask) {
  std::optional<std::pair<std::string, Json>> result;
  try {
    // An awaitable does nothing until it is awaited, so the request itself starts here, inside the
    // task that can be cancelled.
    Json rows = co_await std::move(ask);
    result.emplace(std::move(device), std::move(rows));
  } catch (const std::exception& e) {
    // Cancellation is the normal end for tasks the collector no longer needs, so it is not logged.
    if (!is_cancellation(std::current_exception())) {
      node->env->log(fmt::format("список Облака: «{}» — {}", device_name_of(*node, device), e.what()));
    }
  }
  {
    std::lock_guard lock(out->mu);
    out->ready.push_back(std::move(result));
  }
  out->wake.notify_one();
}

// Makes the waiting thumbnails on a blocking thread, then sends the list once more. A failure
// while making them is logged and does not prevent the second list.
asio::awaitable<void> cloud_thumbs_refresh_task(Link node, std::string cat) {
  try {
    co_await run_blocking(
        [](Link n, std::string c) {
          cloud_thumbs_job(*n, c);
          return 0;
        },
        node, cat);
  } catch (const std::exception& e) {
    node->env->log(fmt::format("миниатюры Облака: {}", e.what()));
  }
  // The false keeps this second listing from starting another refresh, which could otherwise
  // repeat without end while some picture still waits.
  co_await cloud_list_nodes(std::move(cat), node, false);
}

}  // namespace

fs::path cloud_thumbs_dir(const LinkNode& node) { return cloud_thumb_cache_folder(node); }

// Separates the pictures from the rows. Each row with a picture is returned with an empty "thumb"
// and "has_thumb" set, and the picture goes to `entries` unless `sent` already has it. A row seen
// in both the partial and the final list is thus flagged twice, but its picture travels once.
Json cloud_thumb_rows(const Json& rows, std::set<std::string>& sent, Json& entries) {
  Json out = Json::array();
  for (const Json& row : rows) {
    auto thumb = row.is_object() ? row.find("thumb") : row.end();
    if (!row.is_object() || thumb == row.end() || !thumb->is_string() || thumb->get_ref<const std::string&>().empty()) {
      out.push_back(row);
      continue;
    }
    // The zero character between the parts keeps different pairs apart: device "ab" with name "c"
    // and device "a" with name "bc" would otherwise share the key "abc".
    std::string key = json::text_or_empty(row, "device");
    key.push_back('\0');
    key += json::text_or_empty(row, "name");
    if (sent.insert(key).second) {
      entries.push_back(Json{{"device", member_or_null(row, "device")},
                             {"name", member_or_null(row, "name")},
                             {"thumb", *thumb}});
    }
    // The row is copied because the caller keeps using its rows with pictures, for the merge and
    // for the final list.
    Json copy = row;
    copy["thumb"] = "";
    copy["has_thumb"] = true;
    out.push_back(std::move(copy));
  }
  return out;
}

// Fills batches greedily and keeps the order of the entries. With a limit of 100 and costs of 60,
// 50 and 30, the result is one batch of 60 and one of 80.
std::vector<Json> cloud_thumb_batches(const Json& entries) {
  std::vector<Json> batches;
  Json batch = Json::array();
  size_t sum = 0;
  for (const Json& e : entries) {
    const size_t size = e.value("thumb", std::string()).size() + kThumbEntryExtra;
    // The check comes before the entry is added, so a batch passes the limit only when a single
    // entry is larger than it. The test for an empty batch lets such an entry travel alone without
    // an empty batch ahead of it.
    if (sum + size > kThumbBatchBytes && !batch.empty()) {
      batches.push_back(std::move(batch));
      batch = Json::array();
      sum = 0;
    }
    batch.push_back(e);
    sum += size;
  }
  if (!batch.empty()) batches.push_back(std::move(batch));
  return batches;
}

// Sorts `rows` in place, so the caller sees the new order too, then sends the list followed by its
// pictures. `run` has to be the same object for all emits of one listing, since its `sent` set
// remembers the pictures already delivered.
void cloud_list_emit(LinkNode& node, ListRun& run, Json& rows, bool partial) {
  if (!rows.is_array()) rows = Json::array();
  auto at_of = [](const Json& row) -> std::optional<uint64_t> {
    if (!row.is_object()) return std::nullopt;
    auto it = row.find("at");
    if (it == row.end() || !it->is_number_integer()) return std::nullopt;
    // A whole number built in memory is signed even when it is not negative.
    if (!it->is_number_unsigned() && it->get<int64_t>() < 0) return std::nullopt;
    return it->get<uint64_t>();
  };
  std::vector<Json> sorted(rows.begin(), rows.end());
  // Newest first, with rows lacking a usable "at" placed last. The stable sort keeps the incoming
  // order among equals: times 5, none, 9 become 9, 5, none.
  std::stable_sort(sorted.begin(), sorted.end(), [&](const Json& a, const Json& b) {
    auto x = at_of(a), y = at_of(b);
    if (x && y) return *x > *y;
    return x.has_value() && !y.has_value();
  });
  rows = Json(std::move(sorted));
  Json entries = Json::array();
  Json delivered = cloud_thumb_rows(rows, run.sent, entries);
  // The rows go out before the thumbnails, so a picture never precedes the list that names its
  // file.
  emit_ui_event(node, Json{{"type", "link"}, {"kind", "cloud_list"}, {"cat", run.cat}, {"items", std::move(delivered)},
                           {"partial", partial}});
  for (Json& batch : cloud_thumb_batches(entries)) {
    emit_ui_event(node, Json{{"type", "link"}, {"kind", "cloud_thumbs"}, {"cat", run.cat}, {"items", std::move(batch)}});
  }
}

// Sends thumbnails while they are being made instead of after the last one. A batch leaves when it
// grows past the byte limit or when enough time has passed since the previous one.
void cloud_thumbs_job(LinkNode& node, const std::string& cat) {
  const std::string me = own_id(node);
  Json pending = Json::array();
  size_t bytes = 0;
  MonoTime last = node.clock->mono_now();
  // Moving `pending` into the event leaves it unspecified, so it is made an empty array again, and
  // both the byte count and the timer restart with it.
  auto send = [&] {
    emit_ui_event(node, Json{{"type", "link"}, {"kind", "cloud_thumbs"}, {"cat", cat}, {"items", std::move(pending)}});
    pending = Json::array();
    bytes = 0;
    last = node.clock->mono_now();
  };
  cloud_thumbs_fill(cloud_caches(node), node.cloud_dir, cloud_thumbs_dir(node), cat,
                    [&](const CloudRow& row, const std::string& thumb) {
                      pending.push_back(Json{{"device", me}, {"name", row.name}, {"thumb", thumb}});
                      bytes += thumb.size() + kThumbEntryExtra;
                      const MonoTime now = node.clock->mono_now();
                      // A clock that reads earlier than the last batch counts as no time passed.
                      const bool late = now > last && now - last > kThumbBatchEvery;
                      // The new entry is already inside the batch when this is tested, so a batch
                      // can exceed the limit by part of its last entry. Time is checked only when
                      // a thumbnail arrives; no timer runs in between.
                      if (bytes > kThumbBatchBytes || late) send();
                    });
  if (!pending.empty()) send();
}

// A failed request, an answer that is not an object and an answer without an "items" array all
// become an empty list. Such a device adds no rows but counts as answered, so the collector goes
// on with the others.
asio::awaitable<Json> cloud_list_node_task(Link node, std::string device, std::string cat) {
  Json request{{"t", "list"}, {"cat", std::move(cat)}};
  auto answer = co_await own_device_request_within(node, device, std::move(request), kListWait);
  if (!answer || !answer->is_object()) co_return Json::array();
  auto items = answer->find("items");
  if (items == answer->end() || !items->is_array()) co_return Json::array();
  co_return std::move(*items);
}

// Asks all devices at once and gathers rows in the order the answers come, not in the order of
// `devices`; cloud_list_emit sorts them afterwards. A task that ended with an exception stops the
// collecting, and the rows taken up to then are returned.
asio::awaitable<Json> cloud_collect_node_rows(Executor ex, Link node, std::vector<std::string> devices, NodeAsk ask) {
  Json rows = Json::array();
  // Shared with the tasks, so the queue outlives this frame for as long as one of them can still
  // push into it.
  auto collected = std::make_shared<Collected>();
  // Dropped with the run: whatever still runs then is cancelled.
  TaskSet tasks;
  for (const std::string& id : devices) tasks.spawn(ex, ask_into(collected, node, id, ask(id)), "cloud list node");
  size_t taken = 0;
  bool stopped = false;
  // Each device accounts for one result, which makes the count the end condition. With no devices
  // the loop is skipped and nothing is waited for.
  while (taken < devices.size() && !stopped) {
    std::deque<std::optional<std::pair<std::string, Json>>> batch;
    {
      std::lock_guard lock(collected->mu);
      // Takes everything that is ready in one swap, so rows are tagged and moved without holding
      // the lock.
      batch.swap(collected->ready);
    }
    for (auto& result : batch) {
      ++taken;
      if (!result) {
        stopped = true;
        break;
      }
      auto& [id, items] = *result;
      // The id is the one that was asked, whatever the answer says about its origin.
      tag_rows(items, id, device_name_of(*node, id));
      for (Json& row : items) {
        if (row.is_object()) rows.push_back(std::move(row));
      }
    }
    if (!stopped && taken < devices.size()) co_await collected->wake.wait();
  }
  tasks.cancel_all();
  co_return rows;
}

// Reads this device's rows first, shows them early if other devices must be waited for, then adds
// the rows of the storage devices and the family clouds and sends the complete list. A failure to
// read the own rows is logged and leaves them empty.
asio::awaitable<void> cloud_list_nodes(std::string cat, Link node, bool refresh) {
  ListRun run{cat, {}};
  const bool stationary = this_device_is_stationary(*node);
  std::pair<Json, bool> mine{Json::array(), false};
  try {
    mine = co_await run_blocking(own_rows, node, cat, stationary);
  } catch (const std::exception& e) {
    node->env->log(fmt::format("список Облака: {}", e.what()));
  }
  Json rows = std::move(mine.first);
  if (!rows.is_array()) rows = Json::array();
  tag_rows(rows, own_id(*node), device_name(*node));

  const std::vector<std::string> ask = devices_to_ask(*node);
  // The partial list is sent only if there is somebody to wait for and something to show. The
  // final list below goes out even when it is empty.
  if (!ask.empty() && !rows.empty()) cloud_list_emit(*node, run, rows, true);

  NodeAsk ask_node = [node, cat](std::string device) { return cloud_list_node_task(node, std::move(device), cat); };
  Json others = co_await cloud_collect_node_rows(node->executor, node, ask, std::move(ask_node));
  for (Json& row : others) rows.push_back(std::move(row));
  if (const FamcloudApi* family = node->published<FamcloudApi>()) {
    std::vector<FamilyListing> listed = co_await family->list_all(node, kFamilyListWait);
    Json family_rows = Json::array();
    for (const FamilyListing& l : listed) {
      // A family cloud that could not be listed is skipped here without a message; cloud_overview
      // is where such a failure becomes an error row.
      if (!l.rows) continue;
      for (const Json& o : *l.rows) {
        if (!o.is_object() || !o.contains("cat") || !o["cat"].is_string() || o["cat"].get<std::string>() != cat) continue;
        Json row = Json::object();
        // These keys are present in every family row, null when the object lacks them. The lookup
        // is guarded by contains() because operator[] on a const object requires the key to exist.
        for (const char* key : {"name", "size", "ts", "thumb", "sub"}) row[key] = o.contains(key) ? o[key] : Json();
        // The same prefix makes cloud_preview_fetch turn to the family cloud and not to an own
        // device.
        row["device"] = "fc:" + l.id;
        row["device_name"] = fmt::format("Облако на «{}»", l.node_name);
        for (const char* key : {"taken", "lat", "lon", "cam"}) {
          if (o.contains(key) && !o[key].is_null()) row[key] = o[key];
        }
        family_rows.push_back(std::move(row));
      }
    }
    rows = family->rows_merge(*node, std::move(rows), std::move(family_rows));
  }
  cloud_list_emit(*node, run, rows, false);
  if (refresh && mine.second) spawn(node->executor, cloud_thumbs_refresh_task(node, cat), "cloud thumbs refresh");
}

}  // namespace korvel
