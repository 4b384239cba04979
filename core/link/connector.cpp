#include "core/link/connector.h"

#include <mutex>

#include <fmt/format.h>

#include "base/runtime.h"
#include "core/link/devices.h"
#include "core/link/link_state.h"
#include "core/link/lock_state.h"
#include "core/link/netstats.h"
#include "core/link/own_devices.h"
#include "core/link/own_record.h"
#include "core/link/own_request.h"
#include "core/link/ping.h"
#include "core/link/tarni.h"

namespace korvel {
namespace {

using Json = nlohmann::json;

// Housekeeping duties in ticks of 10 s: the own record each minute, the purge each hour.
constexpr uint64_t kRecordEvery = 6;
constexpr uint64_t kPurgeEvery = 360;
// Cloud queue duties in ticks of 2 s: the statistics each minute.
constexpr uint64_t kStatsEvery = 30;

}  // namespace

asio::awaitable<void> network_watch(Link node) {
  p2p::Endpoint endpoint = node->endpoint;
  const bool online = co_await endpoint.wait_online(kNetworkWait);
  std::string relays;
  for (const auto& r : endpoint.relay_report()) relays += (relays.empty() ? "" : ", ") + r.url;
  node->env->log(fmt::format("link: {} relay: [{}]", online ? "в сети," : "за 30 с нет связи,", relays));
  publish_link_state(*node);
  push_topo(*node);
  push_tarni_settings(*node);
  if (const auto* last = node->published<NetworkWatchStep>()) co_await last->run(node);
}

asio::awaitable<void> device_connector_round(Link node) {
  co_await device_check(node);
  // Woken early or at the pause's end: the next round starts either way.
  (void)co_await node->connector_wake.wait_for(kConnectorPause);
}

asio::awaitable<void> device_connector_loop(Link node) {
  for (;;) co_await device_connector_round(node);
}

asio::awaitable<void> link_housekeeping_loop(Link node) {
  for (uint64_t n = 0;; ++n) {
    co_await sleep_for(kHousekeepingTick);
    if (n % kPurgeEvery == 0) retention_purge(*node);
    if (n % kRecordEvery == 0) refresh_own_record(node);
  }
}

asio::awaitable<void> cloud_queue_loop(Link node) {
  for (uint64_t n = 1;; ++n) {
    co_await sleep_for(kCloudQueueTick);
    if (n % kStatsEvery == 0 && node->stats) {
      if (Status saved = netstats_save(*node->stats); !saved) {
        node->env->log(fmt::format("link: счётчики трафика не сохранены: {:#}", saved.error()));
      }
    }
  }
}

asio::awaitable<void> resume_pending_work(Link node, std::string device_id) {
  // The whole tree, whatever changed while the device was away; a removed device only
  // learns of its removal, once.
  if (!topo_push_due(*node, device_id)) co_return;
  std::vector<DevRec> recs = topo_recs_for(topo_snapshot(*node), device_id);
  Json topo = topo_push_json(*node, recs);
  auto sent = co_await own_device_request_within(node, device_id, std::move(topo), kTopoPushLimit);
  removed_device_note(*node, device_id, recs, sent);
  if (device_removed(*node, device_id)) co_return;
  // The shared settings, merged both ways.
  co_await push_tarni_settings_to(node, device_id);
  if (const auto* notes = node->published<ResumeStep<ResumeStage::kNotifications>>()) {
    co_await notes->resume(node, device_id);
  }
  // The link requests that waited for this device, in their order.
  if (const auto* kept = node->published<KeptRequests>()) co_await kept->resume(node, device_id);
  if (const auto* queue = node->published<ResumeStep<ResumeStage::kCloudQueue>>()) {
    co_await queue->resume(node, device_id);
  }
}

void on_device_back(const Link& node, const std::string& device_id) {
  spawn(node->executor, resume_pending_work(node, device_id), "link resume");
  // What features hand a device that is back is not for a removed one.
  if (!device_removed(*node, device_id)) node->emit(DeviceBack{device_id});
}

void link_start_tasks(const Link& node) {
  spawn(node->executor, network_watch(node), "link network watch");
  spawn(node->executor, device_connector_loop(node), "link device connector");
  spawn(node->executor, link_housekeeping_loop(node), "link housekeeping");
  spawn(node->executor, cloud_queue_loop(node), "link cloud queue");
}

}  // namespace korvel
