// Local sites: the sites own devices serve themselves, the "site_http" exchange on both
// ends and the proxy's forwarding of one browser request.
//
// "site_http" on a stream of "korvel/link/1": the framed header
// {"headers":[[n,v],...],"method","name","path","size","t":"site_http"}, then "size" raw
// body bytes; the answer {"headers","size","status"} then "size" raw bytes, or
// {"error": "device" | "too_large" | "no_site"} alone.
#include <algorithm>
#include <array>
#include <charconv>

#include <fmt/format.h>

#include "base/json.h"
#include "base/utf8.h"
#include "core/link/device_kinds.h"
#include "core/link/device_names.h"
#include "core/link/framed.h"
#include "core/link/link_conn.h"
#include "core/link/lock_state.h"
#include "core/link/netstats.h"
#include "core/link/own_devices.h"
#include "features/zone/sites_internal.h"

namespace korvel {

using Json = nlohmann::json;

namespace {

// Applied to headers in both directions: to JSON pairs in site_header_pairs and to the browser's
// own headers in the proxy.
constexpr std::size_t kHeaderPairsMax = 100;
constexpr std::chrono::seconds kServeDrain{10};
constexpr std::chrono::seconds kBodyLimit{120};
constexpr std::chrono::seconds kAttemptLimit{60};

std::shared_ptr<LocalSiteServer> site_server(LinkNode& node) {
  ZoneState& st = zone_state(node);
  // The lock covers only the pointer copy. The returned shared_ptr keeps the server alive through
  // a long serve() even if zone_set_local_site_server swaps it meanwhile.
  std::lock_guard lock(st.site_server_mu);
  return st.site_server;
}

Json pairs_json(const std::vector<std::pair<std::string, std::string>>& pairs) {
  Json out = Json::array();
  // Json::array is spelled out because the library may turn a bare braced list into an object when
  // its elements look like key and value pairs.
  for (const auto& [n, v] : pairs) out.push_back(Json::array({n, v}));
  return out;
}

std::string as_text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Sends head, then body, then shuts the sending half before lingering, so the browser sees the end
// of the answer while the socket is still open. The first failed write returns its error and skips
// the rest.
asio::awaitable<Status> write_answer(asio::ip::tcp::socket& s, const HttpAnswer& answer) {
  TcpSink sink(s);
  if (Status s_ = co_await sink.write(http_response_head(answer)); !s_) co_return fail(std::move(s_).error());
  if (Status s_ = co_await sink.write(answer.body); !s_) co_return fail(std::move(s_).error());
  sink.finish();
  co_await http_linger(s, std::chrono::seconds(2));
  co_return Status{};
}

// Accepts 1 to 16 ASCII capitals: "GET" passes, while "get", "M-SEARCH" and an empty method do
// not.
bool method_ok(std::string_view m) {
  return !m.empty() && m.size() <= 16 && std::all_of(m.begin(), m.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// Wraps the inner result so that with_timeout's own failure stays apart from the exchange's
// failure. The proxy loop tells three cases apart: no Attempt, an Attempt holding an error, and an
// Attempt holding an answer or an empty optional.
struct Attempt {
  Result<std::optional<LocalSiteAnswer>> result;
};

asio::awaitable<Attempt> attempt_once(Link node, std::string id, LocalSiteRequest request) {
  Result<std::optional<LocalSiteAnswer>> r = co_await local_site_http(std::move(node), std::move(id), std::move(request));
  co_return Attempt{std::move(r)};
}

// The site's headers for the "Bad Gateway" text that replaces its oversized body: they
// are kept as the site gave them, except those that describe the dropped body, which
// would make a browser misread the text (its length, encoding, range and type).
std::vector<std::pair<std::string, std::string>> bad_gateway_headers(
    std::vector<std::pair<std::string, std::string>> headers) {
  constexpr std::array<std::string_view, 5> kBodyHeaders = {"content-type", "content-length", "content-encoding",
                                                            "content-range", "transfer-encoding"};
  // Names are lowercased before the lookup, so the entries of kBodyHeaders must stay lowercase to
  // match.
  std::erase_if(headers, [&](const auto& h) {
    return std::find(kBodyHeaders.begin(), kBodyHeaders.end(), ascii_lower(h.first)) != kBodyHeaders.end();
  });
  // Added after the erase, so exactly one content type remains, the one for the plain text.
  headers.emplace_back("content-type", std::string(kHttpTextType));
  return headers;
}

// The two structs are filled by position and order their fields differently: here the status comes
// last, while in LocalSiteAnswer it comes first.
HttpAnswer to_http(LocalSiteAnswer a) { return HttpAnswer{std::move(a.headers), std::move(a.body), a.status}; }

}  // namespace

// A null server withdraws the device's sites: start is skipped, but the own record is still
// refreshed. The new server is stored before start and refresh run, so code they reach through
// site_server already sees it.
void zone_set_local_site_server(const Link& node, std::shared_ptr<LocalSiteServer> server) {
  ZoneState& st = zone_state(*node);
  {
    // Released before start and refresh, because anything they call that reaches site_server takes
    // this same mutex.
    std::lock_guard lock(st.site_server_mu);
    st.site_server = server;
  }
  if (server) server->start(node);
  node->refresh_own_record();
}

// Reads [[name, value], ...] from the other side without trusting its shape. Anything but an array
// gives no headers, and malformed entries are skipped without using up the limit. The cut comes
// before the sort, so of 120 good pairs the first 100 in the sender's order survive and are then
// sorted.
std::vector<std::pair<std::string, std::string>> site_header_pairs(const Json& value) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!value.is_array()) return out;
  for (const Json& e : value) {
    if (out.size() == kHeaderPairsMax) break;
    if (e.is_array() && e.size() >= 2 && e[0].is_string() && e[1].is_string()) {
      out.emplace_back(e[0].get<std::string>(), e[1].get<std::string>());
    }
  }
  // Orders by name and then by value, byte by byte, so repeated headers lose their sent order:
  // values "b" then "a" under one name come out as "a", "b".
  std::sort(out.begin(), out.end());
  return out;
}

// Returns the names served here in normalized form, sorted and without repeats. Callers must
// compare them with a normalized name: "Blog.DHT." is listed as "blog.dht".
std::vector<std::string> local_sites_collect(LinkNode& node) {
  std::shared_ptr<LocalSiteServer> server = site_server(node);
  if (!server) return {};
  std::vector<std::string> out;
  for (const std::string& name : server->sites()) {
    std::string n = normalize_host(name);
    if (n.size() >= 4 && n.ends_with(".dht")) out.push_back(std::move(n));
  }
  std::sort(out.begin(), out.end());
  // unique drops only neighbouring repeats, so it depends on the sort just above. Repeats can
  // arise when two spellings normalize to one name.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Decides whether a peer may ask for sites: its id must be in the topology, neither removed nor
// locked. An unknown id is refused.
bool local_sites_has(LinkNode& node, std::string_view id) {
  for (const DevRec& r : topo_snapshot(node)) {
    if (r.id == id) return !r.removed && !r.locked;
  }
  return false;
}

// Picks who answers for a host. This device wins over the others; otherwise the stationary own
// devices whose records list the site are returned, online ones first. A name outside .dht comes
// back with an empty route name, an unserved .dht name with its name set and no devices.
LocalSiteRoute local_sites_resolve(LinkNode& node, std::string_view host) {
  LocalSiteRoute route;
  const std::string n = normalize_host(host);
  if (n.size() < 4 || !n.ends_with(".dht")) return route;
  route.name = n;
  const auto own = local_sites_collect(node);
  if (std::find(own.begin(), own.end(), n) != own.end()) {
    route.kind = LocalSiteRoute::Kind::kHere;
    return route;
  }
  std::map<std::string, DevRec> tree;
  // emplace keeps the first record if an id repeats, the same choice local_sites_has makes.
  for (DevRec& r : topo_snapshot(node)) tree.emplace(r.id, std::move(r));
  std::vector<std::string> ids;
  for (const std::string& id : own_device_ids(node)) {
    auto it = tree.find(id);
    if (it == tree.end() || it->second.removed || !kind_is_stationary(it->second.kind)) continue;
    const auto& sites = it->second.sites;
    if (std::find(sites.begin(), sites.end(), n) != sites.end()) ids.push_back(id);
  }
  std::map<std::string, LinkCheckView> status;
  {
    // The status map is copied so that the ordering below runs without holding the node's lock.
    std::lock_guard lock(node.status_mu);
    status = node.status;
  }
  // Moves online devices to the front and keeps the own_device_ids order inside both groups: A
  // off, B on, C off, D on becomes B, D, A, C. Offline ones stay as a last resort, since the
  // status may be out of date.
  std::stable_partition(ids.begin(), ids.end(), [&](const std::string& id) {
    auto it = status.find(id);
    return it != status.end() && it->second.online;
  });
  if (ids.empty()) return route;
  route.kind = LocalSiteRoute::Kind::kDevices;
  route.devices = std::move(ids);
  return route;
}

// Asking side of the exchange. There are three outcomes: an answer, an empty optional when the
// device says it does not have the site, and a failure for everything else. The proxy relies on
// this split: it retries failures but moves straight on after an empty optional.
asio::awaitable<Result<std::optional<LocalSiteAnswer>>> local_site_http(Link node, std::string device_id,
                                                                    LocalSiteRequest request) {
  Result<p2p::Connection> conn = co_await link_connect(node, device_id);
  if (!conn) co_return fail(std::move(conn).error());
  Result<p2p::BiStream> bi = co_await conn->open_bi();
  if (!bi) co_return fail(std::move(bi).error());
  Json head = Json::object();
  head["headers"] = pairs_json(request.headers);
  head["method"] = request.method;
  head["name"] = request.name;
  head["path"] = request.path;
  // Must equal the bytes written after the header, because the serving side reads exactly this
  // many.
  head["size"] = request.body.size();
  head["t"] = "site_http";
  // The first step that fails ends the call with its own failure.
  if (Status sent = co_await send_json(bi->first, head); !sent) co_return fail(std::move(sent).error());
  if (Status sent = co_await bi->first.write_all(request.body); !sent) co_return fail(std::move(sent).error());
  if (Status finished = bi->first.finish(); !finished) co_return fail(std::move(finished).error());
  Result<Json> answer = co_await recv_json(bi->second);
  if (!answer) co_return fail(std::move(answer).error());
  if (auto refusal = json::member_as<std::string>(*answer, "error")) {
    if (*refusal == "no_site") co_return std::optional<LocalSiteAnswer>();
    co_return fail(ErrorKind::kRefused, "{}", *refusal);
  }
  const uint64_t size = json::member_as<uint64_t>(*answer, "size").value_or(0);
  // Checked before read_exact, so an announced size over the limit is never read. A missing size
  // counts as 0 and gives an empty body.
  if (size > kSiteBodyMax) co_return fail(ErrorKind::kLimit, "ответ сайта больше {} байт", kSiteBodyMax);
  Result<std::vector<uint8_t>> body = co_await bi->second.read_exact(size);
  if (!body) co_return fail(ErrorKind::kIo, "чтение: {:#}", body.error());
  LocalSiteAnswer out;
  const auto status = json::member_as<int64_t>(*answer, "status");
  // A missing status or one outside 100 to 599 becomes 502, so 99 and 700 both do. The range check
  // also keeps the narrowing to 16 bits lossless.
  out.status = status && *status >= 100 && *status <= 599 ? static_cast<uint16_t>(*status) : 502;
  const Json* headers = json::member_ptr(*answer, "headers");
  out.headers = site_header_pairs(headers ? *headers : Json(nullptr));
  out.body = as_text(*body);
  // Only the bodies of completed exchanges are counted; headers and failed attempts are not.
  node->stats->up[kNetDht].fetch_add(request.body.size());
  node->stats->down[kNetDht].fetch_add(out.body.size());
  co_return std::optional<LocalSiteAnswer>(std::move(out));
}

// Serving side of the exchange. The peer, size and name checks come before the body is read, so a
// refused request costs no body transfer. Refusals are returned as JSON; once the site has
// answered, the function writes to the stream itself and returns null.
asio::awaitable<Result<Json>> kind_site_http(LinkRequest& r) {
  LinkNode& node = *r.node;
  const Json& req = r.req;
  const std::string name = normalize_host(json::member_as<std::string>(req, "name").value_or(""));
  if (!local_sites_has(node, r.peer)) co_return Json{{"error", "device"}};
  const uint64_t size = json::member_as<uint64_t>(req, "size").value_or(0);
  if (size > kSiteBodyMax) co_return Json{{"error", "too_large"}};
  const auto served = local_sites_collect(node);
  if (std::find(served.begin(), served.end(), name) == served.end()) co_return Json{{"error", "no_site"}};
  Result<std::vector<uint8_t>> body = co_await r.recv.read_exact(size);
  if (!body) {
    // A body shorter than announced ends the request without an answer; the task logs it.
    r.answered = true;
    co_return fail(ErrorKind::kIo, "чтение: {:#}", body.error());
  }
  LocalSiteRequest request;
  request.name = name;
  request.method = json::member_as<std::string>(req, "method").value_or("GET");
  const std::string path = json::member_as<std::string>(req, "path").value_or("");
  // A path that is empty or lacks the leading slash becomes "/": "a.html" asks for the root page,
  // not for "/a.html".
  request.path = !path.empty() && path.front() == '/' ? path : "/";
  const Json* headers = json::member_ptr(req, "headers");
  request.headers = site_header_pairs(headers ? *headers : Json(nullptr));
  request.body = as_text(*body);
  // Fetched again because reading the body may suspend for a while, and the server can be
  // withdrawn after the earlier name check.
  std::shared_ptr<LocalSiteServer> server = site_server(node);
  if (!server) co_return Json{{"error", "no_site"}};
  LocalSiteAnswer answer = co_await server->serve(std::move(request));
  if (answer.body.size() > kSiteBodyMax) {
    answer = LocalSiteAnswer{502, bad_gateway_headers(std::move(answer.headers)), "Bad Gateway"};
  }
  Json head = Json::object();
  head["headers"] = pairs_json(answer.headers);
  head["size"] = answer.body.size();
  head["status"] = answer.status;
  // Set before the first write, so a failure halfway through is not followed by a second answer on
  // a stream that already carries part of this one.
  r.answered = true;
  if (Status s_ = co_await send_json(r.send, head); !s_) co_return fail(std::move(s_).error());
  if (Status s_ = co_await r.send.write_all(answer.body); !s_) co_return fail(std::move(s_).error());
  if (Status s_ = r.send.finish(); !s_) co_return fail(std::move(s_).error());
  auto taken = r.send.stopped();
  // The answer is out: a peer slow to take it is let go at the limit.
  (void)co_await with_timeout(std::move(taken), kServeDrain);
  co_return Json(nullptr);
}

// Answers one browser request and writes exactly one response on each path. Checks that need only
// the head come first, then the body is read, and only then is the route resolved.
asio::awaitable<Status> localsite_proxy_serve(const Link& node, asio::ip::tcp::socket stream, std::string host,
                                              uint16_t) {
  // A reference parameter is not kept alive by the coroutine, so this copy holds the node across
  // every suspension.
  Link self = node;
  Result<HttpRequest> head = co_await http_read_head_tcp(stream, kHttpHeadLimit);
  if (!head) co_return co_await write_answer(stream, http_text_answer(400, "Bad Request"));
  if (is_browser_locked(*self)) {
    co_return co_await write_answer(stream, http_text_answer(423, fmt::format("{} заблокирован", "Korvel Veko")));
  }
  if (!method_ok(head->method)) co_return co_await write_answer(stream, http_text_answer(405, "Method Not Allowed"));
  // The body is read by Content-Length alone, so a request with any transfer encoding is turned
  // away.
  if (http_header(*head, "transfer-encoding")) {
    co_return co_await write_answer(stream, http_text_answer(411, "Length Required"));
  }
  uint64_t length = 0;
  if (auto cl = http_header(*head, "content-length")) {
    auto [end, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), length);
    // The whole value must be digits: "12a" stops at the "a" and an overflowing number sets ec,
    // and both give 400.
    if (cl->empty() || ec != std::errc() || end != cl->data() + cl->size()) {
      co_return co_await write_answer(stream, http_text_answer(400, "Bad Request"));
    }
    if (length > kSiteBodyMax) co_return co_await write_answer(stream, http_text_answer(413, "Payload Too Large"));
  }
  // Allocated only after the size limit has been checked. Without a Content-Length the length is 0
  // and the body empty.
  std::string body(length, '\0');
  Status read = co_await with_timeout(http_read_exactly(stream, body), kBodyLimit);
  if (!read) co_return co_await write_answer(stream, http_text_answer(400, "Bad Request"));
  auto headers = http_headers_clean_map(head->headers, kHeaderPairsMax);
  // Gives a site served here the same header order that a peer's request gets from
  // site_header_pairs.
  std::sort(headers.begin(), headers.end());
  const LocalSiteRoute route = local_sites_resolve(*self, host);
  LocalSiteRequest request{route.name, head->method, head->target, std::move(headers), std::move(body)};
  if (route.kind == LocalSiteRoute::Kind::kHere || route.kind == LocalSiteRoute::Kind::kNone) {
    std::shared_ptr<LocalSiteServer> server = site_server(*self);
    // The server is checked again because it may be withdrawn between resolving and this point.
    if (!server || route.kind == LocalSiteRoute::Kind::kNone) {
      co_return co_await write_answer(stream, http_text_answer(404, "Not Found"));
    }
    LocalSiteAnswer answer = co_await server->serve(std::move(request));
    co_return co_await write_answer(stream, to_http(std::move(answer)));
  }
  // Each device gets up to two attempts of 60 seconds, so two silent devices can hold the browser
  // for about 240 seconds, plus the time spent in conn_forget.
  for (const std::string& id : route.devices) {
    for (int attempt = 1; attempt <= 2; ++attempt) {
      // The request is copied, not moved, since a later attempt or device needs it whole.
      auto once = attempt_once(self, id, request);
      Result<Attempt> got = co_await with_timeout(std::move(once), kAttemptLimit);
      Error why = got ? Error() : got.error();
      if (got) {
        if (got->result && *got->result) co_return co_await write_answer(stream, to_http(std::move(**got->result)));
        if (got->result) break;  // not served there: the next device at once
        why = got->result.error();
      } else {
        why = Error::make(ErrorKind::kTimeout, "сервер не ответил за {} с", kAttemptLimit.count());
      }
      self->env->log(fmt::format("local-sites: {} на «{}» (попытка {}): {:#}", route.name, device_name_of(*self, id),
                                 attempt, why));
      // Runs only between the two attempts, so the second does not begin with the connection
      // remembered from the failed one.
      if (attempt == 1) co_await conn_forget(self, id);
    }
  }
  // Reached once no device has given an answer, whether they failed twice or replied that they
  // lack the site.
  co_return co_await write_answer(stream, http_text_answer(502, "Ваш сервер Korvel с этим сайтом сейчас не на связи"));
}

}  // namespace korvel
