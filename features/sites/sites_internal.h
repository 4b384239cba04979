// What the files of the sites feature share: its state on one node, the routes of the
// bridge and the request handling behind them.
//
// Threads: as features/sites/sites.h says.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/runtime.h"
#include "core/local_http.h"
#include "features/sites/sites.h"

namespace korvel {

// One open question of a site; every request waiting for it waits on `answer`. Set to
// kDismiss when the question is dropped without an answer.
struct SiteAsk {
  uint64_t id = 0;
  std::size_t waiters = 0;
  std::shared_ptr<OneShot<SiteAnswer>> answer;
};

struct SitesState {
  SiteLimits limits;

  std::mutex asks_mu;
  std::map<std::string, SiteAsk> asks;  // site → its open question
  uint64_t ask_seq = 0;                 // the last id given out

  std::mutex denied_mu;
  std::set<std::string> denied;  // turned down since start; never saved

  std::mutex rate_mu;
  std::map<std::string, std::deque<MonoTime>> notify_rate;  // accepted notifications, oldest first
};

SitesState& sites_state(LinkNode& node);

enum class RouteKind { kInfo, kPermission, kList, kGet, kPut, kDelete, kNotify };
struct BridgeRoute {
  RouteKind kind = RouteKind::kInfo;
  std::string arg;  // the listing prefix or the object name
};

// The route of a request whose path decoded, or the refusal.
std::variant<BridgeRoute, BridgeAnswer> tarni_bridge_route(const HttpRequest& request);

// The answer to an accepted request; reads a body from `stream` where the route has one.
asio::awaitable<BridgeAnswer> tarni_bridge_handle(Link node, BridgeRoute route, std::string site,
                                                  const HttpRequest& request, asio::ip::tcp::socket& stream);

// The content type to store: the trimmed text when 1..127 printable ASCII bytes, else
// "application/octet-stream".
std::string site_content_type(std::string_view text);
nlohmann::json site_objects_json(const std::vector<std::pair<std::string, ObjMeta>>& entries);
// The notification link of a site's path, or nothing when it is not acceptable.
std::optional<std::string> notify_site_link(std::string_view site, std::string_view path);
// Accepts and records, or refuses, one notification of the site at `now`.
bool notify_rate_check(LinkNode& node, std::string_view site, MonoTime now);

}  // namespace korvel
