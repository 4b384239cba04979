/*
 * Exchanges tab sets, settings and pictures with the user's own devices over one cached connection
 * per device. The push and fetch functions handle this device's own id locally; for another device
 * they go through tabs_call, which takes a connection from the cache or dials one, then runs a
 * single request and answer on a new stream. When that exchange fails, the cached connection is
 * dropped and the next call dials again. Failed pushes are logged here, so callers get at most a
 * yes or no. The last function picks which storage devices the current setting selects.
 */
#include "features/tabs/tabs_client.h"

#include <set>

#include <fmt/format.h>

#include "base/codec.h"
#include "core/link/device_connect.h"
#include "core/link/device_names.h"
#include "core/link/framed.h"
#include "core/link/link_state.h"
#include "core/link/node.h"
#include "core/link/peer_answer.h"
#include "core/link/tarni.h"
#include "core/link/ui_events.h"
#include "features/cloud/cloud.h"
#include "features/cloud_nodes/cloud_nodes.h"
#include "features/tabs/tabs_server.h"
#include "features/tabs/tabs_sets.h"
#include "features/tabs/tabs_store.h"

namespace korvel::tabs {
namespace {

using Json = nlohmann::json;

// Runs one request per stream. Finishing the sending half before reading tells the peer that the
// request is complete.
asio::awaitable<Result<Json>> exchange(p2p::Connection conn, Json request) {
  auto bi = co_await conn.open_bi();
  if (!bi) co_return fail(std::move(bi).error());
  if (Status sent = co_await send_json(bi->first, request); !sent) co_return fail(std::move(sent).error());
  if (Status done = bi->first.finish(); !done) co_return fail(std::move(done).error());
  auto answer = co_await recv_json(bi->second);
  if (!answer) co_return fail(std::move(answer).error());
  // A peer can answer properly and still report an error. Turning that into a failure here gives
  // callers one path to check.
  if (auto error = answer_error(*answer, kTabsFixedTexts)) co_return fail(std::move(*error));
  co_return std::move(*answer);
}

// The lock is held through the dial, so two calls for the same device end up sharing one
// connection instead of opening two. Calls for other devices wait for that time too, which is
// bounded by kConnectLimit.
asio::awaitable<Result<p2p::Connection>> connection_to(Link node, const std::string& device) {
  TabsConnections& cache = node->feature<TabsConnections>();
  auto guard = co_await cache.mu.lock();
  if (auto it = cache.open.find(device); it != cache.open.end()) {
    // A close reason means the connection has ended, so the entry is removed and a new dial
    // follows.
    if (!it->second.close_reason()) co_return it->second;
    cache.open.erase(it);
  }
  auto addr = own_device_addr(*node, device);
  if (!addr) co_return fail(std::move(addr).error());
  // Checked just before dialing, so no new connection is opened while the mode is on.
  if (node->stealth_is_on()) co_return fail(ErrorKind::kRefused, "режим невидимки — связи с устройствами нет");
  p2p::Endpoint endpoint = node->endpoint;
  auto conn = co_await with_timeout(endpoint.connect(std::move(*addr), std::string(kAlpnV2)), kConnectLimit);
  if (!conn) {
    if (conn.error().kind() == ErrorKind::kTimeout)
      co_return fail(ErrorKind::kTimeout, "устройство не ответило за {} с", kConnectLimit.count());
    co_return fail(err_connect(std::move(conn).error()));
  }
  cache.open.insert_or_assign(device, *conn);
  co_return *conn;
}

std::string why(const Error& e) { return e.long_text(); }

// Takes the hash by value so that the job has its own copy while it runs apart from the calling
// coroutine.
std::optional<std::string> blob_read_job(LinkNode& node, std::string hash) {
  return tabs_blob_read(node.feature<TabsState>(), hash);
}

}  // namespace

asio::awaitable<Result<Json>> tabs_call(Link node, std::string device, Json request) {
  auto conn = co_await connection_to(node, device);
  if (!conn) co_return fail(std::move(conn).error());
  auto answer = co_await with_timeout(exchange(*conn, std::move(request)), kAnswerLimit);
  if (answer) co_return std::move(*answer);
  // Reached after a timeout, a broken stream or an error reported by the peer. In each case the
  // cached connection is given up, and the cache lock has to be taken again because connection_to
  // released it on return.
  TabsConnections& cache = node->feature<TabsConnections>();
  {
    auto guard = co_await cache.mu.lock();
    cache.open.erase(device);
  }
  if (answer.error().kind() == ErrorKind::kTimeout) co_return fail(ErrorKind::kTimeout, "нет ответа");
  co_return fail(std::move(answer).error());
}

// For this device the result is a copy made under store_mu, with no network involved; another
// device is asked with "get".
asio::awaitable<Result<NodeStore>> tabs_fetch_store(Link node, std::string device) {
  if (device == own_id(*node)) {
    TabsState& st = node->feature<TabsState>();
    std::lock_guard lock(st.store_mu);
    co_return st.store;
  }
  Json request{{"t", "get"}};
  auto answer = co_await tabs_call(node, device, std::move(request));
  if (!answer) co_return fail(std::move(answer).error());
  co_return node_store_from_json(*answer);
}

asio::awaitable<bool> tabs_push_set(Link node, std::string device) {
  TabsState& st = node->feature<TabsState>();
  TabSet set;
  {
    // Works on a snapshot, so tabs may change during the sending without the lock being held
    // across a wait.
    std::lock_guard lock(st.local_mu);
    set = st.local.set;
  }
  if (device == own_id(*node)) {
    co_await run_blocking_on(node, tabs_node_put_set, own_id(*node), std::move(set));
    co_return true;
  }
  std::vector<std::string> present;
  // Only pictures present in the local store are offered, because the others could not be read for
  // sending anyway.
  for (const auto& h : tabset_picture_hashes(set, true, true))
    if (tabs_blob_exists(st, h)) present.push_back(h);
  // Pictures go ahead of the set that names them, so the receiver can have the files by the time
  // it learns the hashes. Their failure does not stop the set from being sent.
  co_await tabs_push_pictures(node, device, std::move(present));
  Json tabs = Json::array();
  for (const auto& t : set.tabs) tabs.push_back(Json::parse(to_json(t).dump()));
  Json request{{"t", "put"}, {"tabs", std::move(tabs)}};
  auto answer = co_await tabs_call(node, device, std::move(request));
  if (answer) co_return true;
  node->env->log(fmt::format("tabs: набор для {} не отправлен: {}", short_id(device), why(answer.error())));
  co_return false;
}

// The time stamp travels with the value on both paths, local and remote.
asio::awaitable<bool> tabs_push_settings(Link node, std::string device, Settings settings) {
  if (device == own_id(*node)) {
    co_await run_blocking_on(node, tabs_node_put_settings, settings.ts, settings.ask_open_active);
    co_return true;
  }
  Json request{{"t", "settings"}, {"ask_open_active", settings.ask_open_active}, {"ts", settings.ts}};
  auto answer = co_await tabs_call(node, device, std::move(request));
  if (answer) co_return true;
  node->env->log(fmt::format("tabs: настройка для {} не отправлена: {}", short_id(device), why(answer.error())));
  co_return false;
}

// Asks first which hashes the device lacks and sends only those, which saves repeating files it
// already holds.
asio::awaitable<void> tabs_push_pictures(Link node, std::string device, std::vector<std::string> hashes) {
  if (device == own_id(*node) || hashes.empty()) co_return;
  Json ask{{"t", "blob_has"}, {"hashes", hashes}};
  auto answer = co_await tabs_call(node, device, std::move(ask));
  if (!answer) {
    node->env->log(fmt::format("tabs: файлы для {} не проверены: {}", short_id(device), why(answer.error())));
    co_return;
  }
  std::vector<std::string> missing;
  // The list is used only if each element is a string; one other element leaves missing empty and
  // nothing is sent. Without this check the conversion below would throw.
  if (auto it = answer->find("missing"); it != answer->end() && it->is_array() &&
                                         std::all_of(it->begin(), it->end(), [](const Json& h) { return h.is_string(); }))
    missing = it->get<std::vector<std::string>>();
  for (const auto& hash : missing) {
    auto bytes = co_await run_blocking_on(node, blob_read_job, hash);
    // The file may have gone from the store since the list was made; it is skipped and the rest
    // continue.
    if (!bytes) continue;
    // The kind is worked out from the bytes, as a hash does not tell it: whatever passes the icon
    // check is sent as an icon, the rest as a snapshot.
    const std::string kind = tabs_blob_check("icon", *bytes) ? "icon" : "snapshot";
    Json put{{"t", "blob_put"}, {"kind", kind}, {"data", base64_encode(*bytes)}};
    auto sent = co_await tabs_call(node, device, std::move(put));
    if (!sent) node->env->log(fmt::format("tabs: файл для {} не отправлен: {}", short_id(device), why(sent.error())));
  }
}

void tabs_emit_local_set(LinkNode& node) {
  TabSet set;
  {
    TabsState& st = node.feature<TabsState>();
    std::lock_guard lock(st.local_mu);
    // Copied under local_mu; the JSON is built and the event sent after the lock is released.
    set = st.local.set;
  }
  emit_ui_event(node, Json{{"type", "tabs"}, {"kind", "set"}, {"from", "local"},
                           {"set", Json::parse(tabset_to_json(set).dump())}});
}

// Resolves the storage setting against the probed candidates. No valid choice gives an empty list.
// With candidates A, B and C, a target of B returns only B, and no target returns all three.
// Offline devices stay in the list with their flag, so the caller decides what to do with them.
asio::awaitable<std::vector<StorageEntry>> tabs_storage_nodes(Link node, bool probe) {
  const std::vector<StorageCandidate> candidates = co_await cloud_storage_nodes_probed(node, probe);
  const StorageSetting setting = storage_setting_normalize(tarni_settings(*node).storage.value);
  std::vector<StorageEntry> out;
  auto choice = cloud_mode_resolve(setting.mode, setting.node, candidates, std::nullopt);
  if (!choice) co_return out;
  for (const auto& c : candidates) {
    // One chosen device only where the mode names it ("default") or only one exists.
    if (choice->target && c.id != *choice->target) continue;
    out.push_back(StorageEntry{c.id, c.online});
  }
  co_return out;
}

}  // namespace korvel::tabs
