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
#include "core/link/term_records.h"

namespace korvel {

class LinkNode;
using Link = std::shared_ptr<LinkNode>;

// What the screen reports refresh (what they set off in features goes out as the events
// BackFromAway and ScreenBack, core/link/events.h).
struct ScreenHooks {
  std::function<void(const Link&)> refresh_own_record;  // empty: the real one
};

// What a device check reads; `headless` empty reads the process flag.
struct DeviceCheckHooks {
  // The link requests kept for a device, sent once it is back (the last step of the
  // kernel's resumption); empty: none are kept.
  std::function<asio::awaitable<void>(Link, std::string)> resume_requests;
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

// The communicator's part of pairing: the summary sent in "hello", the check of the
// other side's summary (a failure refuses the pairing; true asks the user to choose) and
// the choice itself. Empty members: no communicator on this node.
struct PairingHooks {
  std::function<nlohmann::json(LinkNode&)> summary;
  std::function<Result<bool>(LinkNode&, const nlohmann::json&)> check;
  std::function<void(LinkNode&, std::string_view id, std::string_view name, const nlohmann::json&)> ask_choice;
};

// This device's own wake pair as its record publishes it: both empty when there is none.
struct WakePair {
  std::string id;
  std::string key;
};

struct LinkHooks {
  ScreenHooks screen;
  PairingHooks pairing;
  DeviceCheckHooks check;
  OwnRecordProbes probes;
  OwnDeviceRequest own_request;  // empty: the request over "korvel/link/1"
  // The wake pair the own record publishes; empty: none.
  std::function<WakePair(LinkNode&)> own_wake_pair;
  // This device's local sites, which its own record lists; empty: none.
  std::function<std::vector<std::string>(LinkNode&)> own_sites;
  // The sites list event of the site bridge; empty: none is sent.
  std::function<nlohmann::json(LinkNode&)> sites_list;
  // The family member a request from `from` proves to be by its signed proof; empty: no
  // family on this node.
  std::function<Result<nlohmann::json>(LinkNode&, std::string_view from, const nlohmann::json& req)> family_verify;
  // Shows here too the lift request `req` of the verified family `member`, which an own
  // device passed on from the member's device `member_device`; empty: nothing is shown.
  std::function<void(const Link&, std::string_view member_device, const nlohmann::json& req,
                     const nlohmann::json& member)>
      family_ask;
  // The shared state of own devices: its newest stamp (empty: the shared settings'
  // newest stamp).
  std::function<uint64_t(LinkNode&)> shared_version;
  // The terminal's incoming sessions (own record) and its session list {"sessions": [...]}
  // (title bar); empty: no terminal on this node.
  std::function<std::vector<TermSess>(LinkNode&)> term_sessions;
  std::function<nlohmann::json(LinkNode&)> term_sessions_json;
  // The display name of the joined gateway with this id, nothing when none has it; empty:
  // no gateway on this node.
  std::function<std::optional<std::string>(LinkNode&, std::string_view gw_id)> joined_gateway_name;
  // Runs the family-Cloud command `type` (every "fc_" name that is not a row) as a task
  // of its own; empty: the command is not supported in this build.
  std::function<void(const Link&, std::string type, nlohmann::json command)> family_cloud_command;
  // The label of a family-cloud storage node ("fc:" + id); empty: its short id.
  std::function<std::string(LinkNode&, std::string_view node_id)> famcloud_node_label;
};

}  // namespace korvel
