// The zone feature: one private ".dht" zone across the user's own stationary devices.
// The device that created the zone holds its secret key and signs every change; the
// others hold the same signed table, compared and exchanged over "korvel/link/1"
// ("zone_sync", "zone_push"), and a device marked as zone server passes on the signed
// Registrar module ("zone_module").
//
// What other features reach through the node (LinkNode::published<ZoneApi>(), null when
// the feature is not in the build). Every call may run on any thread; each takes one of
// the zone's locks at a time for a short copy.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "core/link/feature.h"

namespace korvel {

class LinkNode;

class ZoneApi {
 public:
  virtual ~ZoneApi() = default;
  // The zone's part of the badges' "registrar": a Registrar module is loaded and this
  // device holds a zone key or knows a zone server device. The caller checks the run
  // (not headless, a stationary device).
  virtual bool registrar_openable(LinkNode& node) const = 0;
  // The files of the loaded Registrar module (name → content); none when none is loaded.
  virtual std::optional<std::map<std::string, std::string>> registrar_files(LinkNode& node) const = 0;
  // The zone state object ("type":"zone").
  virtual nlohmann::json state_json(LinkNode& node) const = 0;
  // One request of the Registrar page: "cmd" "create", "node", "name_set" or "name_del"
  // with the arguments of the matching command; the failure text of the command.
  virtual Status page_command(const Link& node, const nlohmann::json& request) const = 0;
};

std::shared_ptr<const Feature> zone_feature();

}  // namespace korvel
