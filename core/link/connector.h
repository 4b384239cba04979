// The link's background tasks: the network watch at start, the device connector, the
// housekeeping clock, the Cloud queue clock, and the resumption of work for an own
// device that came back on line.
//
//   network_watch            once: waits up to 30 s for the network, publishes the link
//                            state, pushes the tree and the shared settings to every own
//                            device, then runs the wake-up registration (NetworkWatchStep).
//   device_connector_loop    for ever: one check of all own devices (device_check), then
//                            60 s or the connector wake-up (a wake-up raised during a pass
//                            ends the next wait at once; several count as one).
//   link_housekeeping_loop   ticks of 10 s: the own record every 6th tick (the first at
//                            once), the retention purge every 360th.
//   cloud_queue_loop         ticks of 2 s: the traffic statistics every 30th tick.
//   resume_pending_work      for one returning device, each step to its end before the
//                            next: the tree, the shared settings, the notifications for
//                            it and from it, the link requests that waited for it, one
//                            pass of the Cloud outbox and of the family-cloud drain.
// Ticks are counted, not timed: a long tick delays the following ones. Every wait runs
// on the clock of the node's runtime, so tests drive them with a manual clock.
#pragma once

#include <chrono>
#include <string>

#include <asio/awaitable.hpp>

#include "core/link/node.h"

namespace korvel {

inline constexpr std::chrono::seconds kNetworkWait{30};
inline constexpr std::chrono::seconds kConnectorPause{60};
inline constexpr std::chrono::seconds kHousekeepingTick{10};
inline constexpr std::chrono::seconds kCloudQueueTick{2};

asio::awaitable<void> network_watch(Link node);
asio::awaitable<void> device_connector_loop(Link node);
asio::awaitable<void> link_housekeeping_loop(Link node);
asio::awaitable<void> cloud_queue_loop(Link node);
asio::awaitable<void> resume_pending_work(Link node, std::string device_id);
// The own device `device_id` came back on line: starts resume_pending_work for it, then
// emits DeviceBack.
void on_device_back(const Link& node, const std::string& device_id);

// The link requests kept for an own device while it was away, sent in their order once it
// is back: the last step of resume_pending_work. Published by the feature that keeps
// them; without one none are kept.
class KeptRequests {
 public:
  virtual ~KeptRequests() = default;
  virtual asio::awaitable<void> resume(Link node, std::string device_id) const = 0;
};

// The features' steps of resume_pending_work, by stage: the notifications that wait for
// the returning device (and, when this device is not stationary and it is, those that
// wait on it for this one) come right after the shared settings; the Cloud outbox and the
// family-cloud drain come last, after the kept requests. Each is published by the feature
// that keeps it, one per stage; a stage nobody publishes is skipped.
enum class ResumeStage { kNotifications, kCloudQueue };
template <ResumeStage S>
class ResumeStep {
 public:
  virtual ~ResumeStep() = default;
  virtual asio::awaitable<void> resume(Link node, std::string device_id) const = 0;
};

// The last step of network_watch, run to its end: the wake-up registration, published by
// the feature that keeps it; without one network_watch ends after the pushes.
class NetworkWatchStep {
 public:
  virtual ~NetworkWatchStep() = default;
  virtual asio::awaitable<void> run(Link node) const = 0;
};

// One round of the connector (the check, then the wait); exposed for tests.
asio::awaitable<void> device_connector_round(Link node);

// Starts network_watch and the three loops above, once per link start.
void link_start_tasks(const Link& node);

}  // namespace korvel
