// The Cloud overview: one row per storage place, in the paired order, plus error rows.
#include <sys/statvfs.h>

#include <exception>

#include <fmt/format.h>

#include "base/json.h"
#include "base/runtime.h"
#include "core/link/device_kinds.h"
#include "core/link/device_names.h"
#include "core/link/node.h"
#include "core/link/node_time.h"
#include "core/link/own_devices.h"
#include "core/link/own_request.h"
#include "core/link/ui_events.h"
#include "core/service/service.h"
#include "core/vault_files.h"
#include "core/vault_pending.h"
#include "features/cloud/cloud.h"
#include "features/cloud/cloud_internal.h"
#include "features/cloud_browse/cloud_browse.h"
#include "features/cloud_nodes/cloud_nodes.h"
#include "features/famcloud/famcloud.h"

namespace korvel {
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Returns total and available bytes, or two zeros if the file system cannot be queried. The
// available part is what an unprivileged process may use. Widening before the multiplication
// matters where the fields are 32 bits: 2,000,000 blocks of 4,096 bytes are 8,192,000,000 bytes.
std::pair<uint64_t, uint64_t> disk_of(const fs::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return {0, 0};
  return {static_cast<uint64_t>(st.f_blocks) * st.f_frsize, static_cast<uint64_t>(st.f_bavail) * st.f_frsize};
}

Json stats_row_job(Link node) { return cloud_stats_row(*node); }

// Builds a row for a family cloud with the disk and usage keys that this device's local row has,
// the quota standing in for the disk size.
Json family_row(const FamcloudApi& family, const FamilyListing& l, const Json& objects) {
  Json used = Json::object();
  // Every category starts at zero, so the row has all of them even if no object belongs to some.
  for (std::string_view cat : kCloudCategories) used[std::string(cat)] = Json{{"bytes", 0}, {"count", 0}};
  for (const Json& o : objects) {
    if (!o.is_object() || !o.contains("cat") || !o["cat"].is_string()) continue;
    auto slot = used.find(o["cat"].get<std::string>());
    // An object of an unlisted category is left out of the counts. find() is used because
    // operator[] would add a new category to the row.
    if (slot == used.end()) continue;
    const Json& size = o.contains("size") ? o["size"] : Json();
    (*slot)["count"] = (*slot)["count"].get<uint64_t>() + 1;
    // An object whose size is missing or not an unsigned number still counts as a file but adds no
    // bytes.
    if (size.is_number_unsigned()) (*slot)["bytes"] = (*slot)["bytes"].get<uint64_t>() + size.get<uint64_t>();
  }
  // Free space stops at zero when usage exceeds the quota: a quota of 10 with 12 used gives 0, not
  // a subtraction below zero.
  return Json{{"id", "fc:" + l.id},
              {"name", fmt::format("Облако на «{}»", l.node_name)},
              {"famcloud", true},
              {"platform", ""},
              {"disk_total", l.quota},
              {"disk_free", l.used > l.quota ? 0 : l.quota - l.used},
              {"used", std::move(used)},
              {"photos", family.photo_rows(objects, kOverviewPhotos)},
              {"release", l.release}};
}

// `value` holds the device's row or the error of the request. An exception is shown differently,
// by a null pointer in place of the whole answer.
struct Answer {
  std::string id;
  Result<Json> value = Json(nullptr);
};

// Fills its slot after a reply, after a request error and after an exception alike. cloud_overview
// waits on each slot without a time limit of its own, so a path that skipped set() would hold up
// the overview.
asio::awaitable<void> ask_stats(std::shared_ptr<OneShot<std::shared_ptr<Answer>>> out, Link node, std::string id) {
  auto answer = std::make_shared<Answer>();
  answer->id = id;
  try {
    Json request{{"t", "stats"}};
    answer->value = co_await own_device_request_within(node, id, std::move(request), kStatsWait);
  } catch (const std::exception& e) {
    node->env->log(fmt::format("обзор Облака: «{}» — {}", device_name_of(*node, id), e.what()));
    answer.reset();
  }
  out->set(answer);
}

}  // namespace

Json cloud_stats_row(LinkNode& node) {
  Json row = cloud_summary(cloud_caches(node), node.cloud_dir, cloud_thumbs_dir(node), false);
  // Adding keys to anything but an object or null would throw, so another kind of summary is
  // replaced by an empty object and the identity fields are still delivered.
  if (!row.is_object()) row = Json::object();
  row["id"] = own_id(node);
  row["name"] = device_name(node);
  row["platform"] = std::string(kStatePlatform);
  row["outbox"] = cloud_outbox_counts(node);
  return row;
}

// Builds the row of a device that is not a storage device, out of the vault entries whose content
// lies here. Null means that no such row is to be shown; the caller then adds nothing.
Json cloud_overview_rows(LinkNode& node) {
  if (this_device_is_stationary(node)) return nullptr;
  if (!node.vault || !vault_is_open(*node.vault)) return nullptr;
  std::vector<Entry> held;
  for (Entry& e : vault_files_sorted(*node.vault)) {
    // Entries whose content has moved elsewhere are left out, so they are not counted as space
    // used on this device.
    if (e.content) held.push_back(std::move(e));
  }
  // With nothing held here the storage devices or the joined family clouds show the Cloud.
  const FamcloudApi* family = node.published<FamcloudApi>();
  // An empty device is hidden only if another place can show the Cloud. With no storage device and
  // no joined family cloud, the row of zeros is returned, so the overview has something to show.
  if (held.empty() && (!own_stationary_device_ids(node).empty() || (family && family->any_joined(node)))) {
    return nullptr;
  }
  Json used = Json::object();
  for (std::string_view cat : kCloudCategories) used[std::string(cat)] = Json{{"bytes", 0}, {"count", 0}};
  Json photos = Json::array();
  for (const Entry& e : held) {
    const std::string cat(cloud_category_by_ext(e.name));
    // The category has to be one of kCloudCategories. For any other name operator[] would create a
    // null slot, and reading its "count" as a number would throw.
    Json& slot = used[cat];
    slot["count"] = slot["count"].get<uint64_t>() + 1;
    slot["bytes"] = slot["bytes"].get<uint64_t>() + e.size;
    // Takes the first pictures in the order vault_files_sorted gives, up to the limit; later ones
    // still count towards the usage.
    if (cat == "photo" && photos.size() < kOverviewPhotos) {
      photos.push_back(Json{{"at", e.at}, {"name", e.name}, {"size", e.size}, {"thumb", ""}});
    }
  }
  const auto [total, avail] = disk_of(node.data_dir);
  return Json{{"id", own_id(node)},
              {"name", device_name(node)},
              {"platform", kStatePlatform},
              {"local", true},
              {"disk_total", total},
              {"disk_free", avail},
              {"used", std::move(used)},
              {"photos", std::move(photos)},
              {"outbox", cloud_outbox_counts(node)}};
}

// True when at least two devices are not removed and one or more of them is stationary. One
// stationary device alone is not enough, nor are two devices of other kinds.
bool cloud_enough_devices(LinkNode& node) {
  size_t present = 0;
  bool stationary = false;
  for (const DevRec& r : topo_snapshot(node)) {
    if (r.removed) continue;
    ++present;
    if (kind_is_stationary(r.kind)) stationary = true;
  }
  return present >= 2 && stationary;
}

// Gathers the rows in a fixed order: this device, the storage devices, the family clouds. Failed
// requests are put in a separate error list, so one unreachable place does not hide the others,
// and a single event carries everything at the end.
asio::awaitable<void> cloud_overview(Link node) {
  // Started on its own and not awaited, so the overview does not wait for it to end.
  spawn(node->executor, famcloud_drain(node), "family cloud drain");
  Json devices = Json::array();
  Json errors = Json::array();

  if (this_device_is_stationary(*node)) {
    Json row = nullptr;
    try {
      row = co_await run_blocking(stats_row_job, node);
    } catch (const std::exception& e) {
      node->env->log(fmt::format("обзор Облака: {}", e.what()));
    }
    devices.push_back(std::move(row));
  } else if (Json local = cloud_overview_rows(*node); !local.is_null()) {
    devices.push_back(std::move(local));
  }

  // All asked at once, taken in the paired order whatever order they answer in.
  std::vector<std::shared_ptr<OneShot<std::shared_ptr<Answer>>>> slots;
  // All requests are started before the first wait, so the total time follows the slowest device
  // and not the sum of all.
  for (const std::string& id : own_stationary_device_ids(*node)) {
    auto slot = std::make_shared<OneShot<std::shared_ptr<Answer>>>();
    slots.push_back(slot);
    spawn(node->executor, ask_stats(slot, node, id), "cloud stats");
  }
  for (auto& slot : slots) {
    std::shared_ptr<Answer> answer = co_await slot->wait();
    // The exception was already logged in ask_stats; the device gets neither a row nor an error
    // row.
    if (!answer) continue;
    if (answer->value) {
      devices.push_back(std::move(*answer->value));
    } else {
      errors.push_back(Json{{"id", answer->id},
                            {"name", device_name_of(*node, answer->id)},
                            {"error", fmt::format("{:#}", answer->value.error())}});
    }
  }

  if (const FamcloudApi* family = node->published<FamcloudApi>()) {
    std::vector<FamilyListing> listed = co_await family->list_all(node, kFamilyOverviewWait);
    for (const FamilyListing& l : listed) {
      if (l.rows) {
        devices.push_back(family_row(*family, l, *l.rows));
      } else {
        // Carries the same prefixed id as a successful family row, so the error can be matched to
        // the same place.
        errors.push_back(Json{{"id", "fc:" + l.id},
                              {"name", fmt::format("Облако на «{}»", l.node_name)},
                              {"error", fmt::format("{:#}", l.rows.error())}});
      }
    }
  }

  for (Json& row : devices) {
    // This device's own row is null if its job threw, and such a row has no photos to go through.
    if (!row.is_object()) continue;
    auto photos = row.find("photos");
    if (photos == row.end() || !photos->is_array()) continue;
    for (Json& p : *photos) {
      // Pictures are not sent with the overview; the rows keep the other facts about each photo.
      if (p.is_object()) p["thumb"] = "";
    }
  }

  const bool open = node->vault && vault_is_open(*node->vault);
  // Pending entries are counted whenever a vault exists, even a closed one, so "pending" can be
  // above zero while "open" is false.
  const uint64_t pending = node->vault ? vault_pending_count(*node->vault) : 0;
  emit_ui_event(*node, Json{{"type", "link"},
                            {"kind", "cloud"},
                            {"devices", std::move(devices)},
                            {"errors", std::move(errors)},
                            {"enough", cloud_enough_devices(*node)},
                            {"me", own_id(*node)},
                            {"outbox", cloud_outbox_counts(*node)},
                            {"local", Json{{"open", open}, {"pending", pending}}}});
}

void cloud_overview_spawn(const Link& node) { spawn(node->executor, cloud_overview(node), "cloud overview"); }

}  // namespace korvel
