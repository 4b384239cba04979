// The notify feature's ports: what the badges and the title-bar summary read from the
// features built on notify. Each such feature publishes its source on the node while it
// attaches; notify looks it up by type on every recount, so a source may be called from
// any thread and must only copy its state under its own short locks. An absent source is
// a feature not in the build and counts as empty.
#pragma once

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvel {

class LinkNode;

// Published by the contacts feature.
class NotifyContactsSource {
 public:
  virtual ~NotifyContactsSource() = default;
  // The contact-list event as the window receives it (comm_contacts_event).
  virtual nlohmann::json contacts_event(LinkNode& node) const = 0;
};

// Published by the family feature.
class NotifyFamilySource {
 public:
  virtual ~NotifyFamilySource() = default;
  // The family members' records ("key", "state", ...).
  virtual std::vector<nlohmann::json> members_load(LinkNode& node) const = 0;
};

// Published by the update feature.
class NotifyUpdateSource {
 public:
  virtual ~NotifyUpdateSource() = default;
  // The "update" event as it would be sent now: {"type":"update","state",...}.
  virtual nlohmann::json state_json(LinkNode& node) const = 0;
};

// Published by the gateway feature.
class NotifyGatewaySource {
 public:
  virtual ~NotifyGatewaySource() = default;
  // Guest devices of every pass that wait for the owner's confirmation.
  virtual uint64_t pending_guests(LinkNode& node) const = 0;
};

// Published by the zone feature.
class NotifyZoneSource {
 public:
  virtual ~NotifyZoneSource() = default;
  // The zone's part of the badges' "registrar": a Registrar module is loaded and this
  // device holds a zone key or knows a zone server device. The caller checks the run
  // (not headless, a stationary device).
  virtual bool registrar_openable(LinkNode& node) const = 0;
};

// Published by the terminal feature.
class NotifyTerminalSource {
 public:
  virtual ~NotifyTerminalSource() = default;
  // The open sessions of both directions for the title bar: {"sessions": [...]}.
  virtual nlohmann::json sessions_json(LinkNode& node) const = 0;
};

// Published by the tabs feature.
class NotifyTabsSource {
 public:
  virtual ~NotifyTabsSource() = default;
  // The tab last made active on another own device, among the sets this node keeps as a
  // storage device: {"active_at", "device", "name", "title", "url"}, or null when no
  // other device has a selected "normal" tab with an active time. The device's name is
  // read while the tabs store's lock is held, so that lock comes before the node's
  // settings, device tree and peer list locks.
  virtual nlohmann::json other_device_tab(LinkNode& node) const = 0;
};

// Published by the devices feature.
class NotifyDevicesSource {
 public:
  virtual ~NotifyDevicesSource() = default;
  // The own-device list of the title bar: every device's entry, sorted.
  virtual nlohmann::json device_entries(LinkNode& node) const = 0;
};

// Published by the feature that saves files into the Cloud.
class NotifyImportSource {
 public:
  virtual ~NotifyImportSource() = default;
  // True while a bulk move or addition of files into the Cloud runs in this process.
  virtual bool bulk_import_active(LinkNode& node) const = 0;
};

// Published by the delivery feature.
class NotifyTransferSource {
 public:
  virtual ~NotifyTransferSource() = default;
  // transfer_status: the Cloud storage, the Cloud outbox and the transfers.
  virtual nlohmann::json status(LinkNode& node) const = 0;
};

}  // namespace korvel
