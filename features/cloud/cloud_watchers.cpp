// The background work of the Cloud folder that runs for as long as the link runs: the
// thumbnail sweep once per start and the disk-space check once a minute.
#include <chrono>
#include <filesystem>

#include "base/runtime.h"
#include "core/link/device_kinds.h"
#include "core/link/node.h"
#include "features/cloud/cloud_internal.h"
#include "features/cloud/cloud_thumbs.h"
#include "features/cloud/space_watch.h"

namespace korvel {
namespace {

constexpr auto kSpaceFirst = std::chrono::seconds(10);
constexpr auto kSpaceEvery = std::chrono::seconds(60);

void space_watch_of(Link node) { space_watch(*node); }

asio::awaitable<void> space_watch_loop(Link node) {
  co_await sleep_for(kSpaceFirst);
  for (;;) {
    co_await run_blocking(space_watch_of, node);
    co_await sleep_for(kSpaceEvery);
  }
}

void thumbs_sweep_job(std::shared_ptr<CloudCaches> caches, std::filesystem::path folder, std::filesystem::path cache) {
  cloud_cache_upkeep_job(*caches, folder, cache);
}

asio::awaitable<void> thumbs_sweep_once(std::shared_ptr<CloudCaches> caches, std::filesystem::path folder,
                                        std::filesystem::path cache) {
  co_await run_blocking(thumbs_sweep_job, std::move(caches), std::move(folder), std::move(cache));
}

}  // namespace

std::filesystem::path cloud_thumb_cache_folder(const LinkNode& node) { return node.data_dir / "cache" / "cloud-thumbs"; }

void cloud_watchers_start(const Link& node) {
  if (this_device_is_stationary(*node) && !node->cloud_dir.empty()) {
    spawn(node->executor,
          thumbs_sweep_once(cloud_caches_shared(*node), node->cloud_dir, cloud_thumb_cache_folder(*node)),
          "cloud thumbnail sweep");
  }
  spawn(node->executor, space_watch_loop(node), "disk-space watch");
}

}  // namespace korvel
