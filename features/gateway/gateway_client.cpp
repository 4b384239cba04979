// The guest side of "korvel/gateway/1": the one cached connection per gateway and its push
// listener, single requests, the browser's tunnels, and the joined records they keep
// current (status checks, the status worker, the periodic refresh, the route fallback).
#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/json.h"
#include "base/utf8.h"
#include "core/link/device_connect.h"
#include "core/link/device_kinds.h"
#include "core/link/device_names.h"
#include "core/link/framed.h"
#include "core/link/node.h"
#include "core/link/node_time.h"
#include "core/link/own_devices.h"
#include "core/link/ui_events.h"
#include "features/gateway/gateway_internal.h"
#include "features/proxy/proxy.h"
#include "platform/p2p/ticket.h"

namespace korvel::gw {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Runs the guest's side of gateway passes: joining by code, status checks, browser tunnels and
// pushes, over one cached connection per gateway host. The joined records are shared state under
// joined_mu; code copies a record, talks to the network without the lock, and writes the result
// back by id and host. Requests go through gw_call and gw_connect, and a failed call drops the
// cached connection so that the next one dials again. status_request feeds a queue that the worker
// drains through status_check, which updates the record and may move the browser back to the
// direct route. guest_start has to open that queue first, as requests made before it are dropped.
constexpr MonoDuration kConnectLimit = 15s;
constexpr MonoDuration kCallLimit = 20s;
constexpr size_t kAnswerMax = 64 * 1024;
constexpr MonoDuration kFirstRefresh = 5s;
constexpr MonoDuration kRefreshEvery = 60s;
constexpr size_t kNoticeTextMax = 500;
constexpr std::string_view kNoSuchGateway = "такого шлюза нет";

// Closed connections are dropped lazily, when the next lookup finds a close reason. The caller
// gets a copy of the handle and uses it after the lock is released.
std::optional<p2p::Connection> cached(GatewaySection& s, const std::string& host) {
  std::lock_guard lock(s.gateway_conns_mu);
  auto it = s.gateway_conns.find(host);
  if (it == s.gateway_conns.end()) return std::nullopt;
  if (it->second.close_reason()) {
    s.gateway_conns.erase(it);
    return std::nullopt;
  }
  return it->second;
}

void forget_conn(LinkNode& node, const std::string& host) {
  GatewaySection& s = section(node);
  std::lock_guard lock(s.gateway_conns_mu);
  // Only the cache entry goes; close() is not called here, because other tasks may still hold
  // copies of the handle.
  s.gateway_conns.erase(host);
}

// Ticket first (only when it names the gateway), then the device key alone.
Result<p2p::NodeAddr> address_of(const Joined& j) {
  if (auto addr = p2p::Ticket::parse(j.ticket); addr && addr->id.to_hex() == j.host) return std::move(*addr);
  auto id = p2p::NodeId::parse(j.host);
  if (!id) return fail(ErrorKind::kInvalid, "ключ шлюза: {}", id.error().message());
  p2p::NodeAddr addr;
  addr.id = *id;
  return addr;
}

// The JSON library keeps signed and unsigned integers apart, so both forms are accepted. 5 gives 5
// either way; -1, 1.5 and text give nullopt.
std::optional<uint64_t> non_negative(const Json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}

// Returns a static null for a missing key or a non-object, so lookups can be nested without
// checks, as in the pass id read by join. The reference points into `v` and must not outlive it.
const Json& member(const Json& v, std::string_view key) {
  static const Json none;
  if (!v.is_object()) return none;
  auto it = v.find(key);
  return it == v.end() ? none : *it;
}

// Without the test for an empty id, an empty id would match an empty `gw`, when no gateway is
// chosen.
bool routed_through(LinkNode& node, const std::string& id) { return !id.empty() && sec_copy(node).gw == id; }

// After a record changed: saved, shown, and the proxy state when the browser uses it.
void after_record_change(const Link& node, const std::string& id) {
  save_joined(*node);
  state_emit(*node);
  if (!routed_through(*node, id)) return;
  if (auto* proxy = node->published<ProxyApi>()) proxy->emit_state(*node);
}

// Applies `edit` to the record of `id` served by `host`; true when it changed.
template <typename F>
bool edit_record(LinkNode& node, const std::string& id, const std::string& host, F edit) {
  // `edit` runs under joined_mu, so it must not take that lock or wait. A record that has gone is
  // not created again: an answer that arrives after leave() returns false and is dropped.
  GatewaySection& s = section(node);
  std::lock_guard lock(s.joined_mu);
  for (Joined& j : s.joined) {
    if (j.id != id || j.host != host) continue;
    const Joined before = j;
    edit(j);
    return !(before == j);
  }
  return false;
}

asio::awaitable<Result<Json>> request_once(Link node, Joined j, Json request) {
  auto conn = co_await gw_connect(node, std::move(j));
  if (!conn) co_return std::unexpected(std::move(conn).error());
  auto bi = co_await conn->open_bi();
  if (!bi) co_return std::unexpected(std::move(bi).error());
  if (Status st = co_await send_json_last(bi->first, request); !st) co_return std::unexpected(std::move(st).error());
  co_return co_await recv_json(bi->second, kAnswerMax);
}

struct Opened {
  p2p::BiStream stream;
  Json answer;
};

asio::awaitable<Result<Opened>> tunnel_open(Link node, Joined j, std::string host, uint16_t port) {
  auto conn = co_await gw_connect(node, std::move(j));
  if (!conn) co_return std::unexpected(std::move(conn).error());
  auto bi = co_await conn->open_bi();
  if (!bi) co_return std::unexpected(std::move(bi).error());
  const Json request{{"t", "tcp"}, {"host", host}, {"port", port}};
  // Sent with send_json rather than send_json_last as in request_once, since this stream goes on
  // to carry the tunnel's own bytes after the answer.
  if (Status st = co_await send_json(bi->first, request); !st) co_return std::unexpected(std::move(st).error());
  auto answer = co_await recv_json(bi->second, kAnswerMax);
  if (!answer) co_return std::unexpected(std::move(answer).error());
  co_return Opened{std::move(*bi), std::move(*answer)};
}

// A copy lets refresh_status wait on the network for each record without holding joined_mu.
// Revoked passes are left out, so the periodic refresh stops asking about them.
std::vector<Joined> active_copy(LinkNode& node) {
  GatewaySection& s = section(node);
  std::lock_guard lock(s.joined_mu);
  std::vector<Joined> out;
  for (const Joined& j : s.joined) {
    if (j.state != "revoked") out.push_back(j);
  }
  return out;
}

asio::awaitable<void> status_worker(std::weak_ptr<LinkNode> weak) {
  for (;;) {
    std::optional<std::string> id;
    {
      Link node = weak.lock();
      if (!node) co_return;
      GatewaySection& s = section(*node);
      // The lock ends with this block, before anything is awaited. The id leaves the queue before
      // its check starts, so a status_request made during the check is queued again and not lost
      // as a duplicate.
      std::lock_guard lock(s.status_mu);
      if (!s.status_queue.empty()) {
        id = std::move(s.status_queue.front());
        s.status_queue.pop_front();
      }
    }
    if (!id) {
      Link node = weak.lock();
      if (!node) co_return;
      // The wait is bounded so that a node that ends does not stay held by this task.
      std::shared_ptr<Notify> wake = section(*node).status_wake;
      // `wake` is a shared pointer of its own, so it stays valid during the wait even if the node
      // is destroyed.
      node.reset();
      (void)co_await wake->wait_for(std::chrono::duration_cast<MonoDuration>(1s));
      continue;
    }
    Link node = weak.lock();
    if (!node) co_return;
    // The record may have been removed while its id was queued; then there is nothing to check.
    if (auto j = find_joined(*node, *id)) co_await status_check(node, std::move(*j));
  }
}

asio::awaitable<void> refresh_task(std::weak_ptr<LinkNode> weak) {
  co_await sleep_for(kFirstRefresh);
  for (;;) {
    {
      Link node = weak.lock();
      if (!node) co_return;
      co_await refresh_status(node);
    }
    // The pause starts when a pass ends, and the node is not held during it. If a pass takes 10 s,
    // the next starts 70 s after that one began.
    co_await sleep_for(kRefreshEvery);
  }
}

}  // namespace

// ---- records ---------------------------------------------------------------------------------

std::optional<Joined> find_joined(LinkNode& node, std::string_view id) {
  GatewaySection& s = section(node);
  std::lock_guard lock(s.joined_mu);
  for (const Joined& j : s.joined) {
    if (j.id == id) return j;
  }
  return std::nullopt;
}

Status route_check(LinkNode& node, std::string_view id) {
  std::optional<Joined> j = find_joined(node, id);
  if (!j) return fail(ErrorKind::kNotFound, "{}", kNoSuchGateway);
  const std::string name = joined_display_name(*j);
  // The state is tested before allowed_now, so that a pending or revoked pass gets its own
  // message. allowed_now is the last stored answer and no request is made here, hence the hint to
  // refresh in the final message.
  if (j->state == "pending") return fail(ErrorKind::kDenied, "шлюз «{}» ждёт подтверждения владельца", name);
  if (j->state == "revoked") return fail(ErrorKind::kDenied, "пропуск на шлюз «{}» отозван", name);
  if (j->allowed_now) return {};
  return fail(ErrorKind::kDenied, "шлюз «{}»: {} — нажмите «Обновить» в «Шлюзах», если это уже не так", name,
              j->reason.empty() ? std::string("сейчас недоступен") : j->reason);
}

void status_request(LinkNode& node, const std::string& id) {
  GatewaySection& s = section(node);
  {
    std::lock_guard lock(s.status_mu);
    if (!s.status_open) return;
    // An id already waiting is not added again, so a burst of failed tunnels leads to one queued
    // check. The worker is woken after the lock is released.
    if (std::find(s.status_queue.begin(), s.status_queue.end(), id) != s.status_queue.end()) return;
    s.status_queue.push_back(id);
  }
  s.status_wake->notify_one();
}

void route_fallback(const Link& node, const std::string& id, const std::string& reason) {
  // Does nothing unless the browser uses this gateway now, so callers may call it for any record.
  // The toast appears only if the switch to the direct route succeeded.
  if (!routed_through(*node, id)) return;
  const std::optional<Joined> j = find_joined(*node, id);
  const std::string name = j ? joined_display_name(*j) : std::string();
  if (!set_browser_route(node, "")) return;
  emit_toast(*node, fmt::format("Шлюз «{}»: {} — интернет напрямую", name, reason));
}

void joined_revoked(const Link& node, const std::string& id, const std::string& host) {
  const uint64_t now = link_now_ms(*node);
  bool matched = false;
  {
    GatewaySection& s = section(*node);
    std::lock_guard lock(s.joined_mu);
    for (Joined& j : s.joined) {
      if (j.id != id || j.host != host) continue;
      // The record stays in the list as revoked, so the user still sees it until leaving. The lock
      // must be released before route_fallback, which takes joined_mu again through find_joined.
      j.state = "revoked";
      j.allowed_now = false;
      j.reason = "пропуск отозван";
      j.updated = now;
      matched = true;
    }
  }
  if (!matched) return;
  save_joined(*node);
  route_fallback(node, id, "пропуск отозван");
  state_emit(*node);
}

void joined_offline(const Link& node, const std::string& id, const std::string& host, const Error& why) {
  const uint64_t now = link_now_ms(*node);
  // Only the availability fields change; state, pass and usage keep their last known values, and
  // the browser route is not moved here.
  const bool changed = edit_record(*node, id, host, [&](Joined& j) {
    j.allowed_now = false;
    j.reason = fmt::format("шлюз не на связи ({})", why.long_text());
    j.updated = now;
  });
  if (changed) after_record_change(node, id);
}

void joined_apply_status(const Link& node, const std::string& id, const std::string& host, const Json& answer,
                         bool allowed, std::string reason) {
  const uint64_t now = link_now_ms(*node);
  const Json& used = member(answer, "used");
  // Missing or negative counters are stored as 0: an answer with only used.down = 1000 gives
  // used_down 1000, used_up 0 and period_ends 0. Any state other than "pending" becomes "ok",
  // which is how a record leaves "pending" once the owner has confirmed.
  const bool changed = edit_record(*node, id, host, [&](Joined& j) {
    j.pass = member(answer, "pass");
    j.used_down = non_negative(member(used, "down")).value_or(0);
    j.used_up = non_negative(member(used, "up")).value_or(0);
    j.period_ends = non_negative(member(answer, "period_ends")).value_or(0);
    j.allowed_now = allowed;
    j.reason = reason;
    j.state = json::text_or_empty(answer, "state") == "pending" ? "pending" : "ok";
    j.updated = now;
  });
  if (changed) after_record_change(node, id);
}

void joined_remove(std::vector<Joined>& list, std::string_view id) {
  // Takes no lock itself; callers hold joined_mu when they pass the shared list.
  std::erase_if(list, [&](const Joined& j) { return j.id == id; });
}

// ---- the connection and requests -------------------------------------------------------------

asio::awaitable<Result<p2p::Connection>> gw_connect(Link node, Joined j) {
  GatewaySection& s = section(*node);
  if (auto c = cached(s, j.host)) co_return *c;
  std::shared_ptr<ConnSlot> slot = conn_slot(*node, "gw:" + j.host);
  auto connecting = co_await slot->lock.lock();
  // Checked again under the slot lock, because another task may have connected while this one
  // waited. Two tunnels opened at once to a new gateway thus dial once, and the second takes the
  // first's connection.
  if (auto c = cached(s, j.host)) co_return *c;
  p2p::NodeAddr addr = CO_TRY(address_of(j));
  if (node->stealth_is_on()) co_return fail(ErrorKind::kDenied, "режим невидимки — связи с устройствами нет");
  p2p::Endpoint endpoint = node->endpoint;
  auto conn = co_await with_timeout(endpoint.connect(std::move(addr), std::string(kAlpn)), kConnectLimit);
  if (!conn) {
    if (is_timeout_error(conn.error())) co_return fail(ErrorKind::kTimeout, "шлюз не ответил за 15 с");
    co_return fail(ErrorKind::kClosed, "нет связи со шлюзом: {}", conn.error().long_text());
  }
  {
    // Stored while the slot lock is still held, so that tasks waiting on the slot find the
    // connection in their second check.
    std::lock_guard lock(s.gateway_conns_mu);
    s.gateway_conns.insert_or_assign(j.host, *conn);
  }
  // Started only after a fresh dial, not on a cache hit, so that a connection has a single push
  // listener. The host goes with it, letting push_handle tell which gateway sent a push.
  spawn(node->executor, serve_pushes(node, *conn, j.host, kPushNoticeBounds, push_handle, "gateway push"),
        "gateway pushes");
  co_return *conn;
}

asio::awaitable<Result<Json>> gw_call(Link node, Joined j, Json request) {
  // Copied first because `j` is moved into the request, while the failure path still needs the
  // host.
  const std::string host = j.host;
  // The 20 s cover connecting, which alone may take up to 15 s, as well as sending and the answer.
  auto answer = co_await with_timeout(request_once(node, std::move(j), std::move(request)), kCallLimit);
  if (answer) co_return answer;
  forget_conn(*node, host);
  if (is_timeout_error(answer.error())) co_return fail(ErrorKind::kTimeout, "шлюз не ответил");
  co_return std::unexpected(std::move(answer).error());
}

asio::awaitable<Result<p2p::BiStream>> proxy_open(Link node, std::string id, std::string host, uint16_t port) {
  std::optional<Joined> j = find_joined(*node, id);
  if (!j) co_return fail(ErrorKind::kNotFound, "{}", kNoSuchGateway);
  const std::string gateway = j->host;
  auto opened = co_await with_timeout(tunnel_open(node, std::move(*j), std::move(host), port), kCallLimit);
  if (!opened) {
    forget_conn(*node, gateway);
    if (is_timeout_error(opened.error())) co_return fail(ErrorKind::kTimeout, "шлюз не ответил");
    // The failure may come from a changed pass, so the record is checked in the background while
    // the browser gets its error at once.
    status_request(*node, id);
    co_return std::unexpected(std::move(opened).error());
  }
  const std::string refusal = json::text_or_empty(opened->answer, "error");
  if (!refusal.empty() || !member(opened->answer, "ok").is_boolean()) {
    // Only a refusal marked denied queues a status check; one without the mark, for example for a
    // single unreachable site, leaves the record alone.
    if (member(opened->answer, "denied") == Json(true)) status_request(*node, id);
    co_return fail(ErrorKind::kRefused, "{}", refusal.empty() ? std::string("шлюз ответил без туннеля") : refusal);
  }
  co_return std::move(opened->stream);
}

// ---- status ------------------------------------------------------------------------------------

asio::awaitable<void> status_check(Link node, Joined j) {
  const Json request{{"t", "status"}};
  auto answer = co_await gw_call(node, j, request);
  if (!answer) {
    // No answer marks the record unavailable but leaves the browser route as it is; only a
    // revocation or an answer without permission moves it.
    joined_offline(node, j.id, j.host, answer.error());
    co_return;
  }
  if (json::text_or_empty(*answer, "error") == "revoked") {
    joined_revoked(node, j.id, j.host);
    co_return;
  }
  // Only a JSON true counts; a missing field, null or text means not allowed.
  const bool allowed = member(*answer, "allowed_now") == Json(true);
  std::string reason = json::text_or_empty(*answer, "reason");
  joined_apply_status(node, j.id, j.host, *answer, allowed, reason);
  // Called after the record is updated, so that the stored state already shows the refusal when
  // the route changes.
  if (!allowed) route_fallback(node, j.id, reason.empty() ? std::string("сейчас недоступен") : reason);
}

asio::awaitable<void> refresh_status(Link node) {
  // Gateways are asked one after another, each for up to 20 s, so three silent ones can make a
  // pass last a minute.
  for (Joined& j : active_copy(*node)) co_await status_check(node, std::move(j));
}

void guest_start(const Link& node) {
  GatewaySection& s = section(*node);
  {
    std::lock_guard lock(s.status_mu);
    // Set before the worker starts; until then status_request returns without queuing. Both tasks
    // below receive weak pointers, so they do not keep the node alive between steps.
    s.status_open = true;
  }
  spawn(node->executor, status_worker(node), "gateway status worker");
  spawn(node->executor, refresh_task(node), "gateway refresh");
}

// ---- joining and leaving ---------------------------------------------------------------------

Result<Code> code_parse(std::string_view text) {
  // A code is a ticket, then "?gw=", then 32 hex digits, with spaces allowed around the whole and
  // around the key. The key is put in lower case, so AB and ab give the same stored key.
  const std::string_view t = trim_unicode_space(text);
  const size_t at = t.find("?gw=");
  if (at == std::string_view::npos) return fail(ErrorKind::kInvalid, "это не код шлюза");
  auto addr = p2p::Ticket::parse(t.substr(0, at));
  if (!addr) return fail(ErrorKind::kInvalid, "код шлюза повреждён");
  const std::string_view key = trim_unicode_space(t.substr(at + 4));
  const bool hex = std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
  // The length test also rejects an empty key, for which all_of returns true.
  if (key.size() != 32 || !hex) return fail(ErrorKind::kInvalid, "код шлюза повреждён");
  Code out{std::move(*addr), std::string(key)};
  for (char& c : out.key) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

asio::awaitable<Status> join(Link node, Code code) {
  const std::string host = code.addr.id.to_hex();
  if (host == own_id(*node)) co_return fail(ErrorKind::kInvalid, "это код шлюза этого же устройства");
  if (is_own_device(*node, host)) co_return fail(ErrorKind::kInvalid, "это ваше устройство — выберите его в «Маршруте»");
  const std::string kind_now = device_kind_current(sec_copy(*node), node->env->headless());
  // Any kind other than phone or tablet is reported to the gateway as a computer.
  const std::string kind = kind_now == "phone" || kind_now == "tablet" ? kind_now : "computer";
  Joined record;
  record.host = host;
  record.ticket = p2p::Ticket::format(code.addr);
  record.key = code.key;
  emit_toast(*node, "Соединяюсь со шлюзом…");
  const Json request{{"t", "activate"}, {"key", code.key}, {"device", {{"kind", kind}, {"name", device_name(*node)}}}};
  auto answer = co_await gw_call(node, record, request);
  if (!answer) co_return std::unexpected(std::move(answer).error());
  // The second test catches an error field that is present but empty, which text_or_empty cannot
  // tell from a missing one.
  if (const std::string refusal = json::text_or_empty(*answer, "error"); !refusal.empty() || member(*answer, "error").is_string()) {
    co_return fail(ErrorKind::kRefused, "{}", refusal);
  }
  const bool pending = member(*answer, "pending") == Json(true);
  record.id = json::text_or_empty(member(*answer, "pass"), "id");
  // The pass id is the key of the record, so without one nothing is stored.
  if (record.id.empty()) co_return fail(ErrorKind::kRefused, "шлюз ответил без пропуска");
  record.pass = member(*answer, "pass");
  record.state = pending ? "pending" : "ok";
  record.updated = link_now_ms(*node);
  {
    GatewaySection& s = section(*node);
    std::lock_guard lock(s.joined_mu);
    // A pass id names one gateway's pass: another gateway cannot take over its record.
    for (const Joined& j : s.joined) {
      if (j.id == record.id && j.host != host) co_return fail(ErrorKind::kRefused, "этот пропуск уже принадлежит другому шлюзу");
    }
    // The host check, removal and insertion share one lock, so joining again with the same pass
    // replaces its record and leaves no duplicate.
    joined_remove(s.joined, record.id);
    s.joined.push_back(record);
  }
  save_joined(*node);
  // Fills in usage and permission, which the activation answer is not read for. If this check gets
  // no answer, join still succeeds and the record shows as unavailable. The record is then read
  // again for its name, with the local copy as a fallback if it was removed meanwhile.
  co_await status_check(node, record);
  const std::string name = joined_display_name(find_joined(*node, record.id).value_or(record));
  node->env->journal("network", fmt::format("Шлюз «{}»: пропуск получен", name), "");
  emit_toast(*node, pending ? fmt::format("Шлюз «{}»: ждём подтверждения владельца", name)
                            : fmt::format("Шлюз «{}» подключён — выберите его в «Маршруте»", name));
  state_emit(*node);
  co_return Status{};
}

asio::awaitable<Status> leave(Link node, std::string id) {
  std::optional<Joined> j = find_joined(*node, id);
  if (!j) co_return fail(ErrorKind::kNotFound, "{}", kNoSuchGateway);
  // The browser leaves the gateway first; if that fails, the function returns with the record
  // still in place.
  if (routed_through(*node, id)) CO_TRY(set_browser_route(node, ""));
  if (j->state != "revoked") {
    const Json request{{"t", "leave"}};
    // The user leaves either way; the line says the gateway may still list this device.
    if (auto told = co_await gw_call(node, *j, request); !told) {
      node->env->log(fmt::format("gateway: уход не сообщён шлюзу: {:#}", told.error()));
    }
  }
  GatewaySection& s = section(*node);
  {
    std::lock_guard lock(s.joined_mu);
    joined_remove(s.joined, id);
  }
  save_joined(*node);
  // Another pass on the same gateway device keeps using the connection.
  {
    // joined_mu is taken inside gateway_conns_mu below. Code that needs both must keep this order,
    // or two threads could block each other.
    std::lock_guard conns_lock(s.gateway_conns_mu);
    auto it = s.gateway_conns.find(j->host);
    if (it != s.gateway_conns.end()) {
      p2p::Connection conn = it->second;
      s.gateway_conns.erase(it);
      bool shared = false;
      {
        std::lock_guard lock(s.joined_mu);
        // The record being left is already out of the list, so a match here is another pass on
        // this host. With such a pass the connection stays open; without one it is closed.
        shared = std::any_of(s.joined.begin(), s.joined.end(), [&](const Joined& o) { return o.host == j->host; });
      }
      if (!shared) conn.close(0, "leave");
    }
  }
  // `j` is the copy taken at the start, so the name is still available after the removal.
  node->env->journal("network", fmt::format("Шлюз «{}» удалён", joined_display_name(*j)), "");
  state_emit(*node);
  co_return Status{};
}

// ---- pushes --------------------------------------------------------------------------------

void push_handle(const Link& node, const std::string& host, const Json& notice) {
  const std::string t = json::text_or_empty(notice, "t");
  const std::string id = json::text_or_empty(notice, "id");
  if (t == "revoked" || t == "device_removed") {
    // Only the gateway that holds the pass may revoke it; another one changes nothing.
    std::optional<Joined> j = find_joined(*node, id);
    if (j && j->host != host) return;
    const std::string name = j ? joined_display_name(*j) : std::string();
    if (j) joined_revoked(node, id, host);
    emit_toast(*node, fmt::format("Пропуск на шлюз «{}» отозван владельцем", name));
  } else if (t == "changed") {
    std::optional<Joined> j = find_joined(*node, id);
    if (!j || j->host != host) return;
    // The push is used only as a signal: the new terms come from the status answer. The check is
    // queued because this function is not a coroutine and cannot wait for it.
    status_request(*node, id);
    emit_toast(*node, fmt::format("Шлюз «{}»: условия пропуска изменились", joined_display_name(*j)));
  } else if (t == "notice") {
    std::string name;
    {
      GatewaySection& s = section(*node);
      std::lock_guard lock(s.joined_mu);
      // A notice concerns the gateway and not one pass, so the first record on that host supplies
      // the name; without a record the name is made from the host alone.
      auto it = std::find_if(s.joined.begin(), s.joined.end(), [&](const Joined& j) { return j.host == host; });
      name = it != s.joined.end() ? joined_display_name(*it) : joined_display_name(Joined{.host = host});
    }
    const uint64_t at = non_negative(member(notice, "at_ms")).value_or(0);
    const uint64_t now = link_now_ms(*node);
    // The values are unsigned, so a moment in the past is turned into 0 rather than wrapping
    // round. With 45500 ms left the text says 45 s; under 1000 ms, or with no at_ms, it says now.
    const uint64_t left = at > now ? at - now : 0;
    // The text comes from the other device, so it is cleaned and limited to kNoticeTextMax before
    // it reaches the journal and the interface; if nothing remains, a default line is used.
    std::string text = clean_peer_text(json::text_or_empty(notice, "text"), kNoticeTextMax);
    if (text.empty()) text = "шлюз обновляется";
    const std::string moment = left < 1000 ? std::string("сейчас") : fmt::format("через {} с", left / 1000);
    node->env->journal("network", fmt::format("Шлюз «{}» обновится {}", name, moment), text);
    emit_toast(*node, fmt::format("Шлюз «{}» обновится {}: связь прервётся примерно на минуту", name, moment));
    emit_ui_event(*node, Json{{"type", "gw_notice"},
                              {"host", host},
                              {"name", name},
                              {"kind", member(notice, "kind")},
                              {"at_ms", member(notice, "at_ms")},
                              {"text", text}});
  }
}

}  // namespace korvel::gw
