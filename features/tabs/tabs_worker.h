// The tabs sync worker: one task per running link that handles the tabs events one at a
// time, in order. An op changes this device's own set and goes to every storage device
// (the whole set instead where a device drifted or missed a change, remembered in
// Local.pending); Sets fetches and merges the storage devices' stores and repairs stale
// copies; Ask changes the ask setting; Pull shows the own set.
//
// Thread safety: post() may be called from any thread and never waits; the queue lock is
// held only to add or take an event.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "base/runtime.h"
#include "core/link/kinds.h"
#include "features/tabs/tabs_records.h"

namespace korvel::tabs {

struct EvOp {
  Op op;
};
struct EvPull {};
struct EvSets {
  std::string for_;
};
struct EvAsk {
  std::optional<bool> here;
  std::optional<bool> all;
};
using TabsEvent = std::variant<EvOp, EvPull, EvSets, EvAsk>;

// The worker's channel. The events come from this device's own window only.
struct TabsWorker {
  std::mutex mu;
  std::deque<TabsEvent> queue;
  bool running = false;
  Notify wake;
};

// Starts the worker (link start, once the state is loaded); once per node: a later call
// starts nothing and returns false.
bool tabs_start_worker(const Link& node);
// Posts one event; dropped when no worker runs. False when dropped.
bool tabs_notify_worker(LinkNode& node, TabsEvent event);
bool tabs_worker_running(LinkNode& node);

}  // namespace korvel::tabs
