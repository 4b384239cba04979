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

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "core/link/feature.h"
#include "features/notify/notify_ports.h"
#include "features/proxy/proxy_ports.h"
#include "platform/p2p/endpoint.h"

namespace korvel {

class LinkNode;

// One HTTP request for a local site, as the serving device's site server gets it: `name`
// normalised, `path` beginning with "/", at most 100 headers, a body of at most 8 MiB.
struct LocalSiteRequest {
  std::string name;
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct LocalSiteAnswer {
  uint16_t status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// A server of this device's own local sites, handed to the node by the program (neither
// program of the system gives one; tests do). `serve` may be called concurrently.
class LocalSiteServer {
 public:
  virtual ~LocalSiteServer() = default;
  virtual void start(const Link& node) = 0;
  virtual std::vector<std::string> sites() = 0;
  virtual asio::awaitable<LocalSiteAnswer> serve(LocalSiteRequest request) = 0;
};

// Gives the node its local site server (null: none) and rebuilds the own record, whose
// "sites" lists what it serves. REQUIRES: the zone feature is attached.
void zone_set_local_site_server(const Link& node, std::shared_ptr<LocalSiteServer> server);

// The zone's part of the badges' "registrar" (registrar_openable) comes from their source,
// the browser proxy's ".dht" routes from the proxy's port.
class ZoneApi : public NotifyZoneSource, public ProxyZoneApi {
 public:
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
