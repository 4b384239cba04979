// What the Cloud management tasks share.
//
// Threads: the tasks run on the node's executor, their file work on the blocking pool;
// nothing here holds a lock across a wait.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "features/cloud_manage/cloud_manage.h"

namespace korvel {

// An "fc:" id of a joined family cloud.
bool is_family_place(std::string_view device);

// Item names grouped by device, devices in the order they first appear.
std::vector<std::pair<std::string, std::vector<std::string>>> group_by_device(const std::vector<CloudItem>& items);

// "«{device name}»: {error with causes}".
std::string device_failure(LinkNode& node, std::string_view device, const Error& e);

// The hooks of the node's state, copied under its lock.
CloudManageHooks manage_hooks(LinkNode& node);

}  // namespace korvel
