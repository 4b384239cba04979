// Browser tab sync: every own device's open tabs, with their icons and page snapshots,
// kept on the user's storage devices. The feature owns the records (tabs_records.h),
// the set rules (tabs_sets.h) and the state files and picture store (tabs_store.h); its
// state object on the node is tabs::TabsState.
//
// Threads: the window's events are handled one at a time, in order, by one worker task
// per node; its state's locks are held only to copy or change a record, never across a
// wait, a file write, an event or a log line.
//
// The title bar reads the other devices' newest tab through the notify feature's port
// (NotifyTabsSource, features/notify/notify_ports.h), which this feature publishes.
#pragma once

#include <memory>

#include "core/link/feature.h"

namespace korvel {

std::shared_ptr<const Feature> tabs_feature();

}  // namespace korvel
