// Starting link nodes that carry the devices feature with test readings.
#pragma once

#include <memory>
#include <string>

#include "core/link/link_start.h"
#include "features/devices/devices.h"
#include "host/features.h"
#include "tests/support/link_harness.h"

namespace korvel::testing {

// The host's features with the devices feature built on `options`.
inline LinkStartOptions devices_options(DevicesOptions options) {
  LinkStartOptions o = TestDevice::loopback_options();
  FeatureList features;
  for (auto& f : o.features) {
    if (f->name() != "devices") features.push_back(f);
  }
  features.push_back(devices_feature(std::move(options)));
  o.features = std::move(features);
  return o;
}

// Readings that never touch the machine: facts and sound devices from memory, no power
// watch.
struct MemoryDevices {
  std::shared_ptr<MemoryFacts> facts = std::make_shared<MemoryFacts>();
  std::shared_ptr<MemoryAudioDevices> audio = std::make_shared<MemoryAudioDevices>();
  DevicesOptions options() const {
    DevicesOptions o;
    o.facts = facts;
    o.audio = audio;
    o.power_watch = [] { return std::unique_ptr<PowerWatch>(); };
    return o;
  }
};

// Puts `id` into `node`'s device map as a desktop computer named `name` (kind "desktop",
// a stationary kind).
inline void add_desktop_record(LinkNode& node, const std::string& id, const std::string& name) {
  DevRec rec;
  rec.id = id;
  rec.name = name;
  rec.kind = "desktop";
  rec.platform = "Linux";
  rec.ver = 1;
  std::lock_guard lock(node.topo_mu);
  node.topo[rec.id] = rec;
}

}  // namespace korvel::testing
