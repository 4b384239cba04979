// The sites feature: .dht web sites that keep their data in the local Cloud.
//
// Three parts: the site areas of the vault (features/sites/site_areas.h); the site access
// table (the "sites" registers of the shared local-cloud settings, so an answer given on
// one own device holds on all of them), the questions put to the user and the sites turned
// down since start, with the commands "site_answer", "tarni_sites", "tarni_site_revoke"
// and "tarni_site_clear"; and the site bridge, the plain HTTP/1.1 service that the browser
// proxy hands every connection to the reserved host tarni.dht to (the local service
// "tarni").
//
// Bridge wire (one request per connection, then close): the site is the last two labels of
// the Origin's .dht host; GET /v1 (info), POST /v1/permission, GET /v1/o/?prefix= (list),
// GET|PUT|DELETE /v1/o/<name>, POST /v1/notify {"title","body","path"}. Refusals are
// {"error": code} with an HTTP status; every answer after the Origin check carries the
// cross-origin lines for that Origin. Bodies need a Content-Length (8 MiB for objects,
// 8 KiB for notifications), checked before any body byte is read.
//
// Locks: the settings lock (the node's), the lock of the open questions, the lock of the
// turned-down sites and the lock of the notification counts are each held for one lookup
// or change, never two at once, never across a wait, an event or a file write. Vault work
// runs on the blocking pool.
//
// Threads: the commands and the bridge may run on any thread; the bridge is one coroutine
// per connection on the node's executor.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "core/link/feature.h"
#include "features/sites/site_areas.h"

namespace korvel {

class LinkNode;
using Link = std::shared_ptr<LinkNode>;

std::shared_ptr<const Feature> sites_feature();

inline constexpr uint64_t kSiteMaxObject = 8'388'608;
inline constexpr uint64_t kSiteNotifyMax = 8'192;
inline constexpr std::size_t kSiteListMax = 1'000;
inline constexpr std::size_t kSiteNotifyPerHour = 30;
inline constexpr std::string_view kNotDhtSiteText = "это не сайт .dht";

// The times of the bridge; tests shorten them per node (sites_limits).
struct SiteLimits {
  std::chrono::milliseconds head{std::chrono::seconds(15)};
  std::chrono::milliseconds put_body{std::chrono::seconds(120)};
  std::chrono::milliseconds notify_body{std::chrono::seconds(15)};
  std::chrono::milliseconds answer_wait{std::chrono::seconds(60)};
  std::chrono::milliseconds copy_fetch{std::chrono::seconds(30)};
  std::chrono::seconds notify_window{3600};
};
// The node's limits, to change before the bridge serves. REQUIRES: the node carries this
// feature.
SiteLimits& sites_limits(LinkNode& node);

enum class SiteAnswer { kAllow = 0, kDeny = 1, kDismiss = 2 };

// ---- access table --------------------------------------------------------------------

bool tarni_site_allowed(LinkNode& node, std::string_view site);
// Sets the site's register (saved and pushed to the own devices when it changed) and emits
// the sites list in every case.
void tarni_site_set_access(LinkNode& node, std::string_view site, bool allowed);
// Ends the open question `id` with the answer; an unknown id does nothing.
void tarni_site_answer(LinkNode& node, uint64_t id, SiteAnswer answer);
// `site` is a page host or address without the scheme; «это не сайт .dht» when it names
// no site.
Status tarni_site_revoke(LinkNode& node, std::string_view site);
Status tarni_site_erase(LinkNode& node, std::string_view site);
// {"type":"tarni_sites","items":[{"site","allowed","bytes","count"}],"quota"}; the kernel's
// tarni_sites_json (core/link/tarni.h) reaches it as the published SiteListing.
nlohmann::json sites_list_json(LinkNode& node);
// Starts the Cloud drain to the storage nodes in a task of its own; returns at once.
void tarni_bridge_spawn_drain(const Link& node);

// ---- bridge ------------------------------------------------------------------------------

// Serves one connection of the browser to `host` (the tunnel's target host): one request,
// one answer, then the sending side is shut.
asio::awaitable<void> tarni_bridge_serve(Link node, asio::ip::tcp::socket stream, std::string host);

}  // namespace korvel
