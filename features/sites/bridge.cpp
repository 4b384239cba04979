/*
 * Serves one browser connection to the local bridge: it reads a single request head, decides which
 * site is asking, turns method and path into a route, and writes one answer. tarni_bridge_serve
 * owns the socket and frames the answer that bridge_answer_for produces; the work of an accepted
 * route is done by tarni_bridge_handle. The checks run in a fixed order: host, origin, preflight,
 * browser lock, path, route, then the site's permission. Refusals made before the origin is
 * accepted go out without cross-origin lines, so a page cannot read them.
 */
#include <utility>

#include "core/link/node.h"
#include "features/sites/sites.h"
#include "features/sites/sites_internal.h"

namespace korvel {
namespace {

// The trailing slash matters: exactly this path is the list, anything longer is an object name,
// and the same path without the slash is unknown (404).
constexpr std::string_view kObjects = "/v1/o/";
// How long a connection waits for the browser to close after the answer.
constexpr std::chrono::seconds kLingerLimit{2};

// Ignores ASCII case and trailing dots, so "Tarni.DHT." matches. A port is not stripped here:
// "tarni.dht:80" fails on length.
bool is_bridge_host(std::string_view host) {
  while (host.ends_with('.')) host.remove_suffix(1);
  constexpr std::string_view kHost = "tarni.dht";
  if (host.size() != kHost.size()) return false;
  for (std::size_t i = 0; i < host.size(); ++i) {
    char c = host[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kHost[i]) return false;
  }
  return true;
}

// A site without a grant must still be able to look at its state and ask for access.
bool needs_access(RouteKind kind) { return kind != RouteKind::kInfo && kind != RouteKind::kPermission; }

}  // namespace

// Gives either a route to run or a finished refusal. `request.path` is dereferenced at once, so
// the caller must have checked that it is set.
std::variant<BridgeRoute, BridgeAnswer> tarni_bridge_route(const HttpRequest& request) {
  const std::string& m = request.method;
  const std::string& path = *request.path;
  if (m == "GET" && (path == "/v1" || path == "/v1/")) return BridgeRoute{RouteKind::kInfo, {}};
  if (m == "POST" && path == "/v1/permission") return BridgeRoute{RouteKind::kPermission, {}};
  if (m == "POST" && path == "/v1/notify") return BridgeRoute{RouteKind::kNotify, {}};
  if (m == "GET" && path == kObjects) return BridgeRoute{RouteKind::kList, query_param(request, "prefix").value_or("")};
  if (path.starts_with(kObjects)) {
    std::string name = path.substr(kObjects.size());
    // The name is judged before the method, so a bad name sent with POST gets 400, not 405.
    if (auto code = bridge_key_check(name)) return json_error(400, *code);
    if (m == "GET") return BridgeRoute{RouteKind::kGet, std::move(name)};
    if (m == "PUT") return BridgeRoute{RouteKind::kPut, std::move(name)};
    if (m == "DELETE") return BridgeRoute{RouteKind::kDelete, std::move(name)};
    return json_error(405, "method");
  }
  if (path == "/v1" || path == "/v1/" || path == "/v1/notify" || path == "/v1/permission") {
    return json_error(405, "method");
  }
  return json_error(404, "not_found");
}

namespace {

// The answer to one connection; `origin` is set once the Origin is accepted, and from
// then on the answer carries the cross-origin lines.
asio::awaitable<BridgeAnswer> bridge_answer_for(Link node, asio::ip::tcp::socket& stream, std::string host,
                                                std::optional<std::string>& origin) {
  // Why a head failed to read is told to nobody: the page learns only "request".
  Result<HttpRequest> request = co_await http_read_head_tcp(stream, sites_limits(*node).head);
  if (!request) co_return json_error(400, "request");
  if (!is_bridge_host(host)) co_return json_error(404, "not_found");
  // Read early but reported only after the origin is accepted, so that the page is able to read
  // the 423.
  const bool locked = node->is_browser_locked();
  std::optional<std::string> given = http_header(*request, "origin");
  std::optional<std::string> site;
  if (given) site = parse_dht_site_url(*given);
  if (!site) co_return json_error(403, "origin");
  origin = given;
  // Preflights are answered before the lock, path and permission checks: a browser takes a non-2xx
  // preflight as a failure and would hide the real status from the page.
  if (request->method == "OPTIONS") co_return BridgeAnswer{204, "text/plain", {}, {}};
  if (locked) co_return json_error(423, "locked");
  if (!request->path) co_return json_error(400, "path");
  auto routed = tarni_bridge_route(*request);
  if (auto* refusal = std::get_if<BridgeAnswer>(&routed)) co_return std::move(*refusal);
  BridgeRoute route = std::get<BridgeRoute>(std::move(routed));
  if (needs_access(route.kind) && !tarni_site_allowed(*node, *site)) co_return json_error(403, "permission");
  co_return co_await tarni_bridge_handle(node, std::move(route), *site, *request, stream);
}

}  // namespace

asio::awaitable<void> tarni_bridge_serve(Link node, asio::ip::tcp::socket stream, std::string host) {
  std::optional<std::string> origin;
  BridgeAnswer answer = co_await bridge_answer_for(node, stream, std::move(host), origin);
  // The head must be built before the body is moved out of `answer` on the next line.
  std::string head = bridge_answer_head(answer, origin);
  Status written = co_await http_write_answer(stream, std::move(head), std::move(answer.body));
  if (written) co_await http_linger(stream, kLingerLimit);
}

}  // namespace korvel
