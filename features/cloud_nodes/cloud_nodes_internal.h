// What the files of this feature share: placing a finished file under a free name, the
// copy of a file beside its target, the speed text and the steps of features this build
// does not carry yet.
//
// Threads: as features/cloud_nodes/cloud_nodes.h says; these helpers take no lock.
#pragma once

#include <filesystem>
#include <string>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <asio/awaitable.hpp>

#include "base/error.h"
#include "core/link/kinds.h"
#include "core/link/node.h"

namespace korvel {

// Makes the new names in a folder durable; empty means fsync_folder. Tests hand in one
// that fails.
using FolderSync = std::function<Status(const std::filesystem::path&)>;

// Moves the finished file `tmp` (in `dir`) to a free name for `name` in `dir` without ever
// replacing an existing file: the first free name of unique_path_in_dir that no other
// placement takes first. The final path; on a failure no file is left under a final name.
Result<std::filesystem::path> place_new_file(const std::filesystem::path& tmp, const std::filesystem::path& dir,
                                             std::string_view name, const FolderSync& sync = {});
// Moves `tmp` over `dir`/`name`, replacing what is there (internal copies only).
Result<std::filesystem::path> place_over(const std::filesystem::path& tmp, const std::filesystem::path& dir,
                                         std::string_view name);
// A fresh hidden partial file in `dir` for `name` ("." + 16 hex + ".part"), created
// exclusively; the listing of the outbox and the Cloud views never show it.
std::filesystem::path partial_path_for(const std::filesystem::path& dir);
// Copies `source` into `dir` under a free name for `name` (creating `dir`); blocking. On a
// failure no copy is left in `dir`.
Result<std::filesystem::path> copy_to_free_name(std::filesystem::path source, std::filesystem::path dir,
                                                std::string name, FolderSync sync = {});
// "за {:.1} с, {:.2} МБ/с".
std::string timing_text(double seconds, uint64_t size);

// Whether this device has joined a family cloud; none when the build has no family Cloud.
bool famcloud_any_joined(LinkNode& node);

}  // namespace korvel

namespace korvel {

// One bulk import begins (true) or ends (false).
void bulk_import_set(LinkNode& node, bool on);
asio::awaitable<void> tarni_download_task(Link node, std::filesystem::path path, std::string url, std::string name,
                                          std::string mime);
asio::awaitable<void> cloud_share_task(Link node, std::vector<std::string> paths, std::optional<std::string> target,
                                       std::string batch);
// `free_space`: the bytes available beside the data directory; nothing when unknown.
asio::awaitable<void> cloud_import_task(Link node, std::vector<std::string> paths, uint64_t spare_bytes,
                                        std::function<std::optional<uint64_t>()> free_space);
// Removes the partial files a receive or copy left in `dir` when the program stopped.
void remove_stale_partials(const std::filesystem::path& dir);
// Serves the request "get": the file's bytes raw after {"ok", "size"}.
asio::awaitable<Result<nlohmann::json>> serve_get(LinkRequest& request);

}  // namespace korvel
