// Browser tab sync: every own device's open tabs, with their icons and page snapshots,
// kept on the user's storage devices. The feature owns the records (tabs_records.h),
// the set rules (tabs_sets.h) and the state files and picture store (tabs_store.h); its
// state object on the node is tabs::TabsState.
//
// Threads: the window's events are handled one at a time, in order, by one worker task
// per node; its state's locks are held only to copy or change a record, never across a
// wait, a file write, an event or a log line.
//
// What other features reach through the node (LinkNode::published<TabsApi>(), null when
// the tabs are not in the build). Every call may run on any thread.
#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include "core/link/feature.h"

namespace korvel {

class LinkNode;

class TabsApi {
 public:
  virtual ~TabsApi() = default;
  // The tab last made active on another own device, among the sets this node keeps as a
  // storage device: {"active_at", "device", "name", "title", "url"}, or null when no
  // other device has a selected "normal" tab with an active time. The device's name is
  // read while the store's lock is held, so that lock comes before the node's settings,
  // device tree and peer list locks.
  virtual nlohmann::json other_device_tab(LinkNode& node) const = 0;
};

std::shared_ptr<const Feature> tabs_feature();

}  // namespace korvel
