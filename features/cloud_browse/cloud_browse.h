// Browsing the Cloud across own devices: file lists merged from every storage device with
// their thumbnails, the overview of each device's Cloud, previews of single files, opening
// files in the desktop's own programs, and the traffic statistics of an own device.
//
// Every operation reports only through events of the node's sink ("cloud_list",
// "cloud_thumbs", "cloud", "preview", "open_path", "netstats" or an error event); none
// returns a result to the command that started it. Requests to other own devices go out
// side by side and each is bounded; a device that fails or does not answer in time gives
// nothing to a list and one error row to the overview.
//
// Opened copies: plain copies for the desktop's programs live only under
// <data dir>/cache/open, in folders of mode 0700 and files of mode 0600 without exec
// bits; an "open_path" event never names a path outside that folder.
//
// Nothing here holds a node lock across a wait; the picture and folder work runs on the
// blocking pool.
//
// Threads: every call may come from any thread and returns without waiting; the work
// runs as tasks on the node's executor.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/runtime.h"
#include "core/link/feature.h"
#include "core/service/commands.h"

namespace korvel {

class LinkNode;
using Link = std::shared_ptr<LinkNode>;

std::shared_ptr<const Feature> cloud_browse_feature();
std::span<const CommandRow> cloud_browse_command_rows();

// ---- limits and texts -------------------------------------------------------------------

inline constexpr std::chrono::seconds kListWait{8};
inline constexpr std::chrono::seconds kStatsWait{25};
// Each joined family cloud, in the listings and in the overview.
inline constexpr std::chrono::seconds kFamilyListWait{8};
inline constexpr std::chrono::seconds kFamilyOverviewWait{10};
inline constexpr std::chrono::seconds kPreviewWait{30};
inline constexpr std::chrono::seconds kNetstatsWait{15};
// A thumbnail batch closes before an entry that would bring it above this estimate; each
// entry counts as its thumbnail text plus kThumbEntryExtra.
inline constexpr std::size_t kThumbBatchBytes = 409'600;
inline constexpr std::size_t kThumbEntryExtra = 200;
// The fill job sends what it has made once this much time passed since its last batch.
inline constexpr std::chrono::milliseconds kThumbBatchEvery{500};
inline constexpr std::size_t kOverviewPhotos = 60;

inline constexpr std::string_view kNoFileText = "файла нет в Облаке";
inline constexpr std::string_view kNoEntryText = "Файла нет в Облаке";
inline constexpr std::string_view kNowhereText = "Файл не найден ни здесь, ни на узлах Облака";

// ---- thumbnails and list delivery -------------------------------------------------------

// One listing run: its category and the (device, name) keys of the thumbnails it sent.
struct ListRun {
  std::string cat;
  std::set<std::string> sent;
};

// <data dir>/cache/cloud-thumbs.
std::filesystem::path cloud_thumbs_dir(const LinkNode& node);

// The rows for the view (thumbnails taken out, "has_thumb" set) and the new thumbnail
// entries {"device","name","thumb"}, each (device, name) once per run.
nlohmann::json cloud_thumb_rows(const nlohmann::json& rows, std::set<std::string>& sent, nlohmann::json& entries);
// The entries cut into batches by the size estimate, in order.
std::vector<nlohmann::json> cloud_thumb_batches(const nlohmann::json& entries);
// Sorts `rows` (newest "at" first, rows without an unsigned "at" last, stable), then sends
// one "cloud_list" event and its "cloud_thumbs" batches.
void cloud_list_emit(LinkNode& node, ListRun& run, nlohmann::json& rows, bool partial);

// Makes the missing thumbnails of `cat` in this device's Cloud folder, sending them as
// "cloud_thumbs" events in batches closed by size or by kThumbBatchEvery. Blocking.
void cloud_thumbs_job(LinkNode& node, const std::string& cat);

// ---- lists --------------------------------------------------------------------------------

// The rows of one own device for `cat`; empty on any failure or after kListWait.
asio::awaitable<nlohmann::json> cloud_list_node_task(Link node, std::string device, std::string cat);
// Asks one own device for its rows; the answer's rows, untagged.
using NodeAsk = std::function<asio::awaitable<nlohmann::json>(std::string device)>;
// The rows of `devices`, each asked at once by a task of `ex`, taken in the order the
// tasks finish and tagged with "device" and "device_name" (rows that are no object are
// skipped). A task that ends abnormally (it throws or is cancelled) stops the collecting:
// the tasks still running are cancelled and the rows gathered before it are the result.
asio::awaitable<nlohmann::json> cloud_collect_node_rows(Executor ex, Link node, std::vector<std::string> devices,
                                                        NodeAsk ask);
// The whole listing of `cat`: this device's rows at once (partial) when others are asked,
// then the complete list; with `refresh`, the missing thumbnails are made afterwards and
// the category is listed once more.
asio::awaitable<void> cloud_list_nodes(std::string cat, Link node, bool refresh);

// ---- the overview -------------------------------------------------------------------------

// The statistics of this device's Cloud folder, as the "stats" request answers them.
nlohmann::json cloud_stats_row(LinkNode& node);
// The overview row of this device's local Cloud on a device that is not a storage device;
// null when there is none.
nlohmann::json cloud_overview_rows(LinkNode& node);
// True when the device tree holds two present devices of which one is a storage device.
bool cloud_enough_devices(LinkNode& node);
// Gathers every device's row in the paired order and pushes one "cloud" event.
asio::awaitable<void> cloud_overview(Link node);
// Starts cloud_overview as a task of its own.
void cloud_overview_spawn(const Link& node);

// ---- previews -----------------------------------------------------------------------------

// Pushes one "preview" event for `name` on `device`.
asio::awaitable<void> cloud_preview_fetch(Link node, std::string device, std::string name);

// What the other Cloud features call of browsing (LinkNode::published; absent when this
// feature is not in the build).
class CloudBrowseApi {
 public:
  virtual ~CloudBrowseApi() = default;
  // cloud_preview_fetch.
  virtual asio::awaitable<void> preview_fetch(Link node, std::string device, std::string name) const = 0;
};

// ---- opening files ------------------------------------------------------------------------

// <data dir>/cache/open.
std::filesystem::path open_cache_dir(const LinkNode& node);
// True when `path` lies strictly inside the open folder (after resolving "." and "..").
bool inside_open_cache(const LinkNode& node, const std::filesystem::path& path);
// The same rule for the open folder of the data directory `data_dir`.
bool inside_open_cache_of(const std::filesystem::path& data_dir, const std::filesystem::path& path);
// Creates `dir` and every folder between it and the open folder with mode 0700.
Status open_cache_make_dir(const LinkNode& node, const std::filesystem::path& dir);

// Opens the local Cloud file `id`, here or from the first storage device that holds it.
asio::awaitable<void> cloud_find_and_open(Link node, std::string id);
// Fetches `name` from the own device `device` into the open folder and opens it.
asio::awaitable<void> cloud_open_file(Link node, std::string device, std::string name);

// ---- pending deletions ----------------------------------------------------------------

// Device id -> names of copies that device still has to delete; kept in
// <data dir>/cloud_pending_deletes.json ({device: [name, ...]}, written whole).
using PendingDeletes = std::map<std::string, std::vector<std::string>>;
inline constexpr std::chrono::seconds kDeleteRetryWait{30};
inline constexpr std::size_t kPendingFileMax = 4u << 20;

// The feature's state on one node; the lock is held only to copy or change the map.
struct CloudBrowseState {
  std::mutex mu;
  PendingDeletes pending;
};
// REQUIRES: the node carries this feature.
CloudBrowseState& cloud_browse_state(LinkNode& node);
// The saved map; a missing or unreadable file reads as empty.
PendingDeletes pending_deletes_load(const std::filesystem::path& data_dir);
// Records that `device` still holds the copy `name`, and saves.
void pending_delete_add(LinkNode& node, const std::string& device, const std::string& name);
PendingDeletes pending_deletes(LinkNode& node);
// Asks `device` to delete what it still has to; forgets the names once it answered.
asio::awaitable<void> pending_deletes_retry(Link node, std::string device);

// ---- traffic statistics ---------------------------------------------------------------

asio::awaitable<void> netstats_request_task(Link node, std::string device);

// ---- the own-device requests served here ------------------------------------------------

// "preview": {"data", "exif"}, or the failure.
Result<nlohmann::json> serve_preview(LinkNode& node, const nlohmann::json& request);

}  // namespace korvel
