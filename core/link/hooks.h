// The replaceable steps of one node: the disk reading, the own-device request, the own
// record's refresh and the headless flag a device check reads. Features reach the kernel
// through published interfaces and typed events instead (core/link/feature.h); the
// battery and hardware readings come from one (HardwareProbes, core/link/own_record.h).
//
// Each node holds its own copy (LinkNode::hooks); link start fills the members that its
// options leave empty with the real ones. An empty member does nothing (or, for the
// probes, reads the system). Tests replace them per node.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/error.h"

namespace korvel {

class LinkNode;
using Link = std::shared_ptr<LinkNode>;

// What the screen reports refresh (what they set off in features goes out as the events
// BackFromAway and ScreenBack, core/link/events.h).
struct ScreenHooks {
  std::function<void(const Link&)> refresh_own_record;  // empty: the real one
};

// What a device check reads; `headless` left empty reads the node's environment.
struct DeviceCheckHooks {
  std::function<bool()> headless;
};

struct DiskReading {
  uint64_t free = 0;
  uint64_t total = 0;
};

// Where the own record (and a feature that checks free space) reads a folder's space;
// empty: statvfs. The kernel's own test seam: no feature fills it.
struct OwnRecordProbes {
  std::function<DiskReading(const std::filesystem::path& folder)> disk;
};

// Sends `request` to the own device `device_id` and waits for its answer.
using OwnDeviceRequest =
    std::function<asio::awaitable<Result<nlohmann::json>>(Link node, std::string device_id, nlohmann::json request)>;

struct LinkHooks {
  ScreenHooks screen;
  DeviceCheckHooks check;
  OwnRecordProbes probes;
  OwnDeviceRequest own_request;  // empty: the request over "korvel/link/1"
};

}  // namespace korvel
