// The tabs state of a node: its own tabs (`Local`), the sets it keeps as a storage device
// (`NodeStore`), their state files, and the picture store `tabs_blobs`.
//
// Files in the data directory:
//   link_tabs_local.json  Local, pretty JSON; also read by the browser's own script
//   link_tabs2.json       NodeStore, pretty JSON
//   link_tabs.json        an older file: deleted unread at load
//   tabs_blobs/<name>     a favicon (PNG) or page snapshot (JPEG), named by the BLAKE3 of
//                         its bytes (64 lower-case hex); never rewritten
// Both state files are replaced whole through a sibling temporary file: the browser
// script reads the first every second, and a torn file would lose every tab. A file
// that does not read is moved aside and the default record used (core/link/loaders.h).
// A picture is published by a rename, so a reader sees no file or the whole file.
//
// Thread safety: each record has its own lock, held only for in-memory work (a copy or a
// change), never during file I/O; the clean-up holds one at a time (the paired own
// devices come in its view, read before). The store's lock comes before the node's
// settings, device tree and peer list locks: the title bar reads a device's name under it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "core/environment.h"
#include "features/tabs/tabs_records.h"

namespace korvel {

struct TabBlob {
  std::string hash;  // BLAKE3, 64 hex characters
  uint32_t side = 0;
};
// Checks a tab icon ("icon", PNG) or page snapshot ("snapshot", JPEG) before it is stored.
Result<TabBlob> tabs_blob_check(std::string_view kind, std::string_view bytes);

}  // namespace korvel

namespace korvel::tabs {

inline constexpr std::string_view kLocalFile = "link_tabs_local.json";
inline constexpr std::string_view kStoreFile = "link_tabs2.json";
inline constexpr std::string_view kOldFile = "link_tabs.json";
inline constexpr std::string_view kBlobFolder = "tabs_blobs";
// At most one clean-up per this long; unreferenced pictures younger than the age stay.
inline constexpr auto kCleanupEvery = std::chrono::seconds(60);
inline constexpr auto kUnreferencedAge = std::chrono::minutes(10);

struct TabsState {
  // `env`: the node's; nullptr gives the process's.
  explicit TabsState(std::filesystem::path dir, std::shared_ptr<Environment> env = nullptr)
      : data_dir(std::move(dir)), env(env ? std::move(env) : std::make_shared<ProcessEnvironment>()) {}
  const std::filesystem::path data_dir;
  // Where its loaders and savers report; never null.
  const std::shared_ptr<Environment> env;

  std::mutex local_mu;
  Local local;
  std::mutex store_mu;
  NodeStore store;
  std::mutex cleanup_mu;
  std::optional<MonoTime> last_cleanup;
};

// Reads both state files (the own set normalised) and deletes the older file.
void tabs_state_load(TabsState& state);
// Write the current record whole; a failed write is logged and the record kept, so the
// next save writes it again.
void tabs_local_save(TabsState& state);
void tabs_node_save(TabsState& state);

// The path of picture `name` in the store, or none for a name that is not a picture name.
std::optional<std::filesystem::path> tabs_blob_path(const std::filesystem::path& data_dir, std::string_view name);
bool tabs_blob_exists(const TabsState& state, std::string_view name);
std::optional<std::string> tabs_blob_read(const TabsState& state, std::string_view name);
struct StoredBlob {
  std::string hash;
  uint32_t size = 0;  // the larger side in pixels
};
// Checks the picture as `kind` ("icon" PNG, "snapshot" JPEG) and stores it once.
Result<StoredBlob> tabs_blob_store(const TabsState& state, std::string_view kind, std::string_view bytes);
void tabs_blob_remove(const TabsState& state, std::string_view name);

std::set<std::string> tabset_picture_hashes(const TabSet& set, bool icons, bool snapshots);
// In list order, repeats kept.
std::vector<std::string> op_picture_hashes(const Op& op);

// What the clean-up needs to know of the node.
struct CleanupView {
  bool stationary = false;
  std::string own_id;
  std::set<std::string, std::less<>> own_devices;  // the paired own devices
  MonoTime mono_now{};
  WallTime wall_now{};
};
// At most once per kCleanupEvery: on a storage device drops the sets of devices that are
// no longer own; removes the pictures that nothing refers to once they are
// kUnreferencedAge old (or dated in the future).
void tabs_cleanup(TabsState& state, const CleanupView& view);

}  // namespace korvel::tabs
