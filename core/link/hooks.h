// The replaceable steps of one node: where the kernel reaches features that this build
// does not carry yet, the readings of the hardware, and the own-device request.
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

// What coming back to the screen sets off: the postman, chat sync and contact sync steps.
struct ScreenHooks {
  std::function<void(const Link&, std::string_view reason)> announce_online;
  // The same without the throttle (it restarts from this one).
  std::function<void(const Link&, std::string_view reason)> announce_online_now;
  // `own_devices`: the connections to own devices are reopened too.
  std::function<void(const Link&, std::string_view reason, bool own_devices)> reconnect_all;
  std::function<void(const Link&)> reset_announce;
  std::function<void(const Link&)> chatsync_kick;
  std::function<void(const Link&)> comm_sync_spawn;
  std::function<void(const Link&)> refresh_own_record;  // empty: the real one
};

// The operations of the device tree and the Cloud queue that a device check starts;
// `headless` empty reads the process flag.
struct DeviceCheckHooks {
  std::function<void(const Link&, const std::string&)> resume_pending_work;
  std::function<void(const Link&, const std::string&)> peer_forget;
  std::function<void(const Link&)> on_removed_elsewhere;
  std::function<bool()> headless;
};

struct BatteryReading {
  uint8_t percent = 0;
  bool charging = false;
};
struct DiskReading {
  uint64_t free = 0;
  uint64_t total = 0;
};
struct HwReading {
  bool camera = false;
  std::string link;  // "wifi", "wired", "cellular", "unknown" or other
  std::optional<std::string> model;
};

// Where the own record reads the device's readings; an empty member uses the system
// (battery from /sys/class/power_supply, the disk by statvfs, no hardware probe).
struct OwnRecordProbes {
  std::function<std::optional<BatteryReading>()> battery;
  std::function<DiskReading(const std::filesystem::path& folder)> disk;
  std::function<HwReading()> hw;
};

// Sends `request` to the own device `device_id` and waits for its answer.
using OwnDeviceRequest =
    std::function<asio::awaitable<Result<nlohmann::json>>(Link node, std::string device_id, nlohmann::json request)>;

struct LinkHooks {
  ScreenHooks screen;
  DeviceCheckHooks check;
  OwnRecordProbes probes;
  OwnDeviceRequest own_request;  // empty: the request over "korvel/link/1"
  // Runs once this device was removed on another own device and has no owner left;
  // empty: nothing.
  std::function<void(const Link&)> owner_lost;
  // The shared state of own devices: the adoption of a name set for this device on
  // another own device and the notice about own devices that have not caught up (empty:
  // nothing).
  std::function<void(const Link&)> shared_adopt_device_name;
  std::function<void(const Link&)> shared_notice;
  // The end of the terminal's sessions with a device, every device for an empty id;
  // empty: no terminal on this node.
  std::function<void(LinkNode&, std::string_view device_id)> term_close_revoked;
  // Closes the media connections with a device, and all of them; empty: no media here.
  std::function<void(LinkNode&, std::string_view device_id)> media_close_device;
  std::function<void(LinkNode&)> media_close_all;
};

}  // namespace korvel
