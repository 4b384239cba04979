/*
 * Carries out the routes a site may call on the bridge: information, the request for access,
 * reading, writing, deleting and listing its objects in the vault, and notifications to the user's
 * devices. tarni_bridge_handle picks the handler, and each handler turns its outcome into a status
 * and a short JSON code, while details go at most to the log. Object work runs as jobs on the
 * blocking pool, since vault calls would stall the runtime's workers. When a read finds that the
 * content is gone from this device, the handler looks for a sealed copy on the storage nodes.
 * Pending questions, refusals and notification times live in the shared SitesState, each under its
 * own mutex, and none of these locks is held across a co_await.
 */
#include <algorithm>
#include <charconv>
#include <filesystem>
#include <limits>
#include <utility>

#include <asio/buffer.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/codec.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/runtime.h"
#include "base/utf8.h"
#include "core/environment.h"
#include "core/link/device_names.h"
#include "core/link/node.h"
#include "core/link/notification_checks.h"
#include "core/link/ui_events.h"
#include "core/vault_pending.h"
#include "features/cloud/cloud.h"
#include "features/cloud_nodes/cloud_nodes.h"
#include "features/notify/notify.h"
#include "features/sites/sites.h"
#include "features/sites/sites_internal.h"

namespace korvel {
namespace {

using Json = nlohmann::json;
using Entries = std::vector<std::pair<std::string, ObjMeta>>;

constexpr std::string_view kOctetStream = "application/octet-stream";
// Applies to each storage node separately: an object with three unresponsive holders can keep its
// request waiting for 90 s.
constexpr std::chrono::seconds kCopyFetchLimit{30};

// ---- the vault on the blocking pool: each job owns its arguments ----------------------

Result<std::optional<SiteObject>> job_get(std::shared_ptr<Vault> v, std::string site, std::string name) {
  return vault_site_get(*v, site, name);
}
Result<ObjMeta> job_put(std::shared_ptr<Vault> v, std::string site, std::string name, std::string ctype,
                        std::string body) {
  return vault_site_put(*v, site, name, ctype, body, kSiteAreaQuota, kSiteAreaMaxObjects);
}
Result<bool> job_delete(std::shared_ptr<Vault> v, std::string site, std::string name) {
  return vault_site_delete(*v, site, name);
}
Result<Entries> job_list(std::shared_ptr<Vault> v, std::string site, std::string prefix) {
  // One entry more than a reply may hold, so that handle_list can tell a full list from a cut one.
  return vault_site_list(*v, site, prefix, kSiteListMax + 1);
}

// A job that ends abnormally counts as a failure of its operation.
template <typename T, typename F, typename... Args>
asio::awaitable<Result<T>> on_pool(F fn, Args... args) {
  try {
    co_return co_await run_blocking(fn, std::move(args)...);
  } catch (const std::exception& e) {
    // Cancellation is rethrown, not turned into an Error, so that a cancelled request unwinds
    // instead of going on to answer.
    if (is_cancellation(std::current_exception())) throw;
    co_return fail(Error(ErrorKind::kOther, e.what()));
  }
}

void log_line(LinkNode& node, std::string_view site, std::string_view what, const Error& e) {
  if (what.empty()) {
    node.env->log(fmt::format("tarni-bridge: {}: {:#}", site, e));
  } else {
    node.env->log(fmt::format("tarni-bridge: {}: {}: {:#}", site, what, e));
  }
}

// The vault when the local Cloud is open or opens without asking the user.
std::optional<std::shared_ptr<Vault>> open_vault(LinkNode& node) {
  const auto* cloud = node.published<CloudApi>();
  if (!cloud || !cloud->ensure_open(node)) return std::nullopt;
  return node.vault;
}

// The refusal for Get, Delete and List when the vault does not open.
BridgeAnswer closed_answer(LinkNode& node, RouteKind kind) {
  // An existing vault that stays closed may hold objects, so the answer is "locked". With no vault
  // at all nothing can be stored: the list is empty and a single object is not found.
  if (vault_exists(*node.vault)) return json_error(423, "locked");
  if (kind == RouteKind::kList) return json_reply(200, Json{{"items", Json::array()}, {"truncated", false}});
  return json_error(404, "not_found");
}

// Digits only: "+5", "5 " and an empty text are refused, and so is 18446744073709551616, one past
// the largest uint64_t, which from_chars reports as out of range.
std::optional<uint64_t> decimal_u64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// `max` is in bytes and inclusive, `time` covers the reading of the whole body, and `open_vault`
// asks for the vault to be opened first.
struct BodyLimits {
  uint64_t max = 0;
  std::chrono::milliseconds time{};
  bool open_vault = false;
};

// The body of a Put or a Notify, or the refusal. The length is judged before anything is
// read, and for a Put the vault is opened before the body is taken.
asio::awaitable<std::variant<std::string, BridgeAnswer>> read_body(LinkNode& node, const HttpRequest& request,
                                                                   asio::ip::tcp::socket& stream, BodyLimits limits) {
  using Out = std::variant<std::string, BridgeAnswer>;
  // Only bodies with a declared length are read; a chunked one is refused even if it also carries
  // a Content-Length.
  if (http_header(request, "transfer-encoding")) co_return Out(json_error(411, "length_required"));
  auto given = http_header(request, "content-length");
  std::optional<uint64_t> length = given ? decimal_u64(*given) : std::nullopt;
  if (!length) co_return Out(json_error(411, "length_required"));
  if (*length > limits.max) co_return Out(json_error(413, "too_large"));
  if (limits.open_vault && !open_vault(node)) co_return Out(json_error(423, "locked"));
  // The size comes from the client, so the allocation has to stay below the check against
  // `limits.max`.
  std::string body(static_cast<std::size_t>(*length), '\0');
  // A declared length of 0 is valid and skips the read: a Put then stores an empty object.
  if (!body.empty()) {
    // A timeout and a connection that ends early look the same to the page: 400 "body".
    Status got = co_await with_timeout(http_read_exactly(stream, body), limits.time);
    if (!got) co_return Out(json_error(400, "body"));
  }
  co_return Out(std::move(body));
}

BridgeAnswer object_answer(const ObjMeta& meta, std::string content) {
  // The stored type passes the filter again on the way out, so the header value is printable ASCII
  // whatever the metadata holds.
  BridgeAnswer a{200, site_content_type(meta.ctype), std::move(content), {}};
  a.extra.emplace_back("X-Tarni-Modified", std::to_string(meta.at));
  return a;
}

// ---- routes -----------------------------------------------------------------------------

BridgeAnswer handle_info(LinkNode& node, const std::string& site) {
  const bool allowed = tarni_site_allowed(node, site);
  Json out{{"site", site}, {"allowed", allowed}, {"quota", kSiteAreaQuota}, {"max_object", kSiteMaxObject}};
  // Asking for information does not open the vault. "used" is left out while the vault is closed
  // or the site has no access, and a failed count is shown as 0.
  if (allowed && vault_is_open(*node.vault)) {
    auto sum = vault_area_sum(*node.vault, site);
    out["used"] = sum ? sum->bytes : 0;
  }
  return json_reply(200, out);
}

// Simultaneous requests of one site share one question: the first creates the ask and shows it,
// later ones join it and wait on the same OneShot. A grant already given and a refusal held in
// `denied` are answered without asking the user.
asio::awaitable<BridgeAnswer> handle_permission(Link node, std::string site) {
  if (tarni_site_allowed(*node, site)) co_return json_reply(200, Json{{"allowed", true}});
  SitesState& state = sites_state(*node);
  {
    std::lock_guard lock(state.denied_mu);
    if (state.denied.contains(site)) co_return json_error(403, "permission");
  }
  SiteAsk ask;
  bool made = false;
  {
    std::lock_guard lock(state.asks_mu);
    auto it = state.asks.find(site);
    if (it == state.asks.end()) {
      // The sequence number tells this ask from a later one for the same site; the timeout branch
      // below relies on it.
      ask = SiteAsk{++state.ask_seq, 1, std::make_shared<OneShot<SiteAnswer>>()};
      state.asks.emplace(site, ask);
      made = true;
    } else {
      ++it->second.waiters;
      ask = it->second;
    }
  }
  // Only the request that created the ask logs and emits, after the lock is released, so the user
  // sees one question however many tabs are waiting.
  if (made) {
    node->env->log(fmt::format("tarni-bridge: {} просит доступ к Облаку", site));
    emit_ui_event(*node, Json{{"type", "site_ask"}, {"kind", "tarni"}, {"id", ask.id}, {"site", site}});
  }
  Result<SiteAnswer> answer = co_await ask.answer->wait_for(state.limits.answer_wait);
  if (!answer) {
    bool dropped = false;
    {
      std::lock_guard lock(state.asks_mu);
      auto it = state.asks.find(site);
      // The site may have a newer ask by now. Erasing by site alone would drop a question that
      // other requests are still waiting on.
      if (it != state.asks.end() && it->second.id == ask.id) {
        state.asks.erase(it);
        dropped = true;
      }
    }
    if (dropped) {
      // Releases the requests that joined this ask. If A asked and B joined, A's timeout gives A a
      // 408, while B receives kDismiss and answers 403.
      ask.answer->set(SiteAnswer::kDismiss);
      emit_ui_event(*node, Json{{"type", "site_ask_cancel"}, {"id", ask.id}});
      co_return json_error(408, "timeout");
    }
    // Answered or dropped at the same moment: that outcome stands.
    answer = ask.answer->try_get().value_or(SiteAnswer::kDismiss);
  }
  // A refusal and a dismissed question look alike to the page: both give 403.
  if (*answer == SiteAnswer::kAllow) co_return json_reply(200, Json{{"allowed", true}});
  co_return json_error(403, "permission");
}

// A sealed copy on another storage node: fetched into a folder of its own, read, and the
// folder removed whatever happened.
asio::awaitable<Result<std::string>> copy_from_node(Link node, std::string holder, std::string node_file) {
  // The random suffix gives each fetch its own folder, so parallel fetches of one object do not
  // overwrite each other's copy.bin.
  auto dir = vault_send_dir(*node->vault, "get-" + hex_encode(node->env->random()->bytes(16)));
  if (!dir) co_return fail(std::move(dir).error());
  const std::filesystem::path file = *dir / "copy.bin";
  Status fetched = co_await with_timeout(recv_file_part(node, std::move(holder), std::move(node_file), file),
                                         kCopyFetchLimit);
  Result<std::string> bytes = fetched ? read_file(file) : Result<std::string>(fail(std::move(fetched).error()));
  if (!bytes && is_timeout_error(bytes.error())) {
    bytes = fail(ErrorKind::kTimeout, "узел не ответил");
  }
  std::error_code ignored;
  // The bytes are already in memory here. A failed removal is ignored, as it must not turn a
  // fetched copy into an error.
  std::filesystem::remove_all(*dir, ignored);
  co_return bytes;
}

// The object's sealed copy back from a storage node, after this device lost its content.
asio::awaitable<BridgeAnswer> fetch_copy(Link node, std::string site, std::string name) {
  Error error(ErrorKind::kNotFound, std::string(kNoSuchObjectText));
  std::optional<BridgeAnswer> reply;
  Vault& vault = *node->vault;
  // The vault lists by prefix, so asking for "a" also brings "ab"; the loop below picks the exact
  // name. The limit is lifted because the wanted entry could otherwise be cut off.
  auto listed = vault_site_list(vault, site, name, std::numeric_limits<uint64_t>::max());
  std::optional<ObjMeta> meta;
  if (!listed) {
    error = listed.error();
  } else {
    for (auto& [n, m] : *listed) {
      if (n == name) meta = m;
    }
  }
  auto mk = meta ? vault_master_key(vault) : Result<SecretKey>(fail(error));
  if (meta && !mk) error = mk.error();
  if (meta && mk) {
    const std::string node_file = vault_site_object_name(mk->view(), site, name);
    const std::string me = own_id(*node);
    // Reset here so that an object with no recorded holders, for which the loop does not run,
    // still logs a fitting reason.
    error = Error(ErrorKind::kNotFound, "копий на узлах нет");
    for (const auto& [holder, ver] : meta->sent) {
      // No co_await inside a conditional expression: g++ 12 destroys its temporaries twice.
      Result<std::string> bytes;
      // This device can be among the holders; its copy is then read straight from the cloud
      // folder, with no transfer.
      if (holder == me) {
        bytes = read_file(node->cloud_dir / node_file);
      } else {
        bytes = co_await copy_from_node(node, holder, node_file);
      }
      if (!bytes) {
        error = bytes.error();
        continue;
      }
      // A copy that arrived may still be unusable. It counts only once the vault has turned it
      // into content; otherwise the next holder is tried.
      auto content = vault_site_accept_copy(vault, site, name, *bytes);
      if (!content) {
        error = content.error();
        continue;
      }
      reply = object_answer(*meta, std::move(*content));
      break;
    }
  }
  if (reply) co_return std::move(*reply);
  log_line(*node, site, "объект не получен с узла", error);
  co_return json_error(502, "node_unavailable");
}

asio::awaitable<BridgeAnswer> handle_get(Link node, std::string site, std::string name) {
  auto v = open_vault(*node);
  if (!v) co_return closed_answer(*node, RouteKind::kGet);
  auto got = co_await on_pool<std::optional<SiteObject>>(job_get, *v, site, name);
  // Three outcomes are kept apart: an empty optional means no such object, a value is the object,
  // and an error is sorted further down.
  if (got && !*got) co_return json_error(404, "not_found");
  if (got) co_return object_answer((*got)->meta, std::move((*got)->content));
  // The object is known but its content is not on this device, so this is no storage failure yet.
  if (is_no_local_copy(got.error())) co_return co_await fetch_copy(node, std::move(site), std::move(name));
  log_line(*node, site, "", got.error());
  co_return json_error(500, "storage");
}

asio::awaitable<BridgeAnswer> handle_put(Link node, std::string site, std::string name, const HttpRequest& request,
                                         asio::ip::tcp::socket& stream) {
  auto body = co_await read_body(*node, request, stream,
                                 BodyLimits{kSiteMaxObject, sites_limits(*node).put_body, /*open_vault=*/true});
  if (auto* refusal = std::get_if<BridgeAnswer>(&body)) co_return std::move(*refusal);
  std::string ctype = site_content_type(http_header(request, "content-type").value_or(""));
  // node->vault can be used directly because read_body has already opened it; a vault that would
  // not open ended the request there with 423.
  auto put = co_await on_pool<ObjMeta>(job_put, node->vault, site, name, std::move(ctype),
                                       std::get<std::string>(std::move(body)));
  if (put) {
    // The drain is only spawned: the page gets its answer as soon as the vault has the object.
    tarni_bridge_spawn_drain(node);
    co_return json_reply(200, Json{{"ok", true}, {"size", put->size}, {"at", put->at}});
  }
  // A full area is the site's own limit and gets its own code, so the page can tell it from a
  // storage fault and free some space.
  if (is_area_full(put.error())) co_return json_error(507, "quota");
  log_line(*node, site, "запись", put.error());
  co_return json_error(500, "storage");
}

asio::awaitable<BridgeAnswer> handle_delete(Link node, std::string site, std::string name) {
  auto v = open_vault(*node);
  if (!v) co_return closed_answer(*node, RouteKind::kDelete);
  auto gone = co_await on_pool<bool>(job_delete, *v, std::move(site), std::move(name));
  if (!gone) co_return json_error(500, "storage");
  if (!*gone) co_return json_error(404, "not_found");
  tarni_bridge_spawn_drain(node);
  co_return json_reply(200, Json{{"ok", true}});
}

asio::awaitable<BridgeAnswer> handle_list(Link node, std::string site, std::string prefix) {
  auto v = open_vault(*node);
  if (!v) co_return closed_answer(*node, RouteKind::kList);
  auto listed = co_await on_pool<Entries>(job_list, *v, std::move(site), std::move(prefix));
  if (!listed) co_return json_error(500, "storage");
  // If kSiteListMax were 100, the job would return up to 101 entries: 101 means truncated and the
  // last one is cut, while exactly 100 is a complete list.
  const bool truncated = listed->size() > kSiteListMax;
  if (truncated) listed->resize(kSiteListMax);
  co_return json_reply(200, Json{{"items", site_objects_json(*listed)}, {"truncated", truncated}});
}

asio::awaitable<BridgeAnswer> handle_notify(Link node, std::string site, const HttpRequest& request,
                                            asio::ip::tcp::socket& stream) {
  // `open_vault` stays false here, so a site can notify while the Cloud is closed.
  auto body = co_await read_body(*node, request, stream, BodyLimits{kSiteNotifyMax, sites_limits(*node).notify_body});
  if (auto* refusal = std::get_if<BridgeAnswer>(&body)) co_return std::move(*refusal);
  auto doc = json::parse(std::get<std::string>(body));
  if (!doc) co_return json_error(400, "json");
  std::string title(trim_unicode_space(json::member_as<std::string>(*doc, "title").value_or("")));
  if (title.empty()) co_return json_error(400, "title");
  auto link = notify_site_link(site, json::member_as<std::string>(*doc, "path").value_or(""));
  if (!link) co_return json_error(400, "path");
  // Last of the checks because a passed call uses up one place in the site's hourly allowance;
  // malformed requests must not cost any.
  if (!notify_rate_check(*node, site, node->clock->mono_now())) co_return json_error(429, "rate_limit");
  // The site's name is put before the title it chose, so the user sees who is speaking.
  Notif n = notif_new(*node, fmt::format("{}: {}", site, title), json::member_as<std::string>(*doc, "body").value_or(""),
                      *link);
  const std::size_t devices = notify_own_devices(node, n);
  co_return json_reply(200, Json{{"ok", true}, {"devices", devices}});
}

// Covers control characters and the space (up to 32), DEL and the C1 controls (127 to 159), other
// Unicode spaces, and the backslash, which browsers read as a slash in http links.
bool forbidden_link_char(char32_t c) {
  return c <= 32 || (c >= 127 && c <= 159) || c == U'\\' || is_unicode_space(c);
}

}  // namespace

// The text ends up in a response header, so a control character or a non-ASCII byte anywhere
// replaces the whole value: "text/html\r\nX: 1" becomes application/octet-stream. The outer spaces
// are trimmed before the 127-byte limit is applied.
std::string site_content_type(std::string_view text) {
  std::string_view t = trim_unicode_space(text);
  if (t.empty() || t.size() > 127) return std::string(kOctetStream);
  for (char c : t) {
    if (c < 0x20 || c > 0x7E) return std::string(kOctetStream);
  }
  return std::string(t);
}

Json site_objects_json(const Entries& entries) {
  Json items = Json::array();
  for (const auto& [name, meta] : entries) items.push_back(Json{{"key", name}, {"size", meta.size}, {"at", meta.at}});
  return items;
}

// Builds a link that stays on the calling site. All leading slashes go first, so "//a/b" becomes
// the path "/a/b" of this site and not a link to a host named "a"; an empty path gives the site's
// root.
std::optional<std::string> notify_site_link(std::string_view site, std::string_view path) {
  std::string_view rest = trim_unicode_space(path);
  while (rest.starts_with('/')) rest.remove_prefix(1);
  // The limit is in bytes, so Cyrillic text reaches it at about 500 letters.
  if (rest.size() > 1000) return std::nullopt;
  for (std::size_t i = 0; i < rest.size();) {
    std::size_t len = 1;
    std::optional<char32_t> c = utf8_decode(rest, i, len);
    if (!c || forbidden_link_char(*c)) return std::nullopt;
    // Moves at least one byte even if the decoder reports a length of 0; otherwise the loop would
    // not end.
    i += len == 0 ? 1 : len;
  }
  std::string link = fmt::format("http://{}/{}", site, rest);
  if (!notif_url_valid(link)) return std::nullopt;
  return link;
}

// A sliding window per site: it asks for a place and takes it under one lock, so parallel requests
// cannot both use the last one.
bool notify_rate_check(LinkNode& node, std::string_view site, MonoTime now) {
  SitesState& state = sites_state(node);
  const auto window = state.limits.notify_window;
  std::lock_guard lock(state.rate_mu);
  // The oldest stamp is in front. The loop drops those at least one window old and leaves a stamp
  // later than `now`, which is possible because callers read the clock before taking the lock.
  auto& times = state.notify_rate[std::string(site)];
  while (!times.empty() && times.front() <= now && now - times.front() >= window) times.pop_front();
  // A refused call is not recorded, so repeated attempts do not push back the moment when the site
  // may notify again.
  if (times.size() >= kSiteNotifyPerHour) return false;
  times.push_back(now);
  return true;
}

// `request` and `stream` are references, so the caller must keep both alive until this coroutine
// finishes; bridge_answer_for does so by awaiting it.
asio::awaitable<BridgeAnswer> tarni_bridge_handle(Link node, BridgeRoute route, std::string site,
                                                  const HttpRequest& request, asio::ip::tcp::socket& stream) {
  switch (route.kind) {
    case RouteKind::kInfo: co_return handle_info(*node, site);
    case RouteKind::kPermission: co_return co_await handle_permission(node, std::move(site));
    case RouteKind::kGet: co_return co_await handle_get(node, std::move(site), std::move(route.arg));
    case RouteKind::kPut: co_return co_await handle_put(node, std::move(site), std::move(route.arg), request, stream);
    case RouteKind::kDelete: co_return co_await handle_delete(node, std::move(site), std::move(route.arg));
    case RouteKind::kList: co_return co_await handle_list(node, std::move(site), std::move(route.arg));
    case RouteKind::kNotify: co_return co_await handle_notify(node, std::move(site), request, stream);
  }
  co_return json_error(500, "storage");
}

}  // namespace korvel
