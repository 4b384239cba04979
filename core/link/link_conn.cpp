#include "core/link/link_conn.h"

#include <fmt/format.h>

#include "base/runtime.h"
#include "core/link/device_connect.h"
#include "core/link/device_names.h"
#include "core/link/own_devices.h"

namespace korvel {

namespace {

// Connects within the limit. Kept separate so that its arguments are named values, never
// temporaries in the co_await expression of the caller.
asio::awaitable<Result<p2p::Connection>> connect_once(p2p::Endpoint endpoint, p2p::NodeAddr addr) {
  co_return co_await endpoint.connect(std::move(addr), std::string(kLinkAlpn));
}

}  // namespace

asio::awaitable<std::optional<p2p::Connection>> conn_cached(Link node, std::string device_id) {
  auto guard = co_await node->conn_cache_mu.lock();
  auto it = node->conn_cache.find(device_id);
  if (it == node->conn_cache.end()) co_return std::nullopt;
  if (!it->second.close_reason()) co_return it->second;
  node->conn_cache.erase(it);
  co_return std::nullopt;
}

asio::awaitable<void> conn_forget(Link node, std::string device_id) {
  auto guard = co_await node->conn_cache_mu.lock();
  node->conn_cache.erase(device_id);
}

asio::awaitable<void> conn_drop(Link node, std::string device_id, p2p::Connection conn) {
  auto guard = co_await node->conn_cache_mu.lock();
  auto it = node->conn_cache.find(device_id);
  if (it != node->conn_cache.end() && it->second == conn) node->conn_cache.erase(it);
}

asio::awaitable<std::string> conn_cached_path_text(Link node, std::string device_id) {
  auto guard = co_await node->conn_cache_mu.lock();
  auto it = node->conn_cache.find(device_id);
  if (it == node->conn_cache.end()) co_return std::string();
  co_return conn_path_text(it->second);
}

asio::awaitable<Result<p2p::Connection>> link_connect(Link node, std::string device_id, bool to_removed) {
  if (!to_removed && device_removed(*node, device_id)) {
    co_return fail(ErrorKind::kDenied, "{}", kRemovedDeviceRefusal);
  }
  if (auto c = co_await conn_cached(node, device_id)) co_return std::move(*c);
  std::shared_ptr<ConnSlot> slot = conn_slot(*node, device_id);
  auto connect_guard = co_await slot->lock.lock();
  if (auto c = co_await conn_cached(node, device_id)) co_return std::move(*c);

  auto addr = paired_device_addr(*node, device_id);
  if (!addr) co_return fail(std::move(addr).error());
  auto attempt = connect_once(node->endpoint, std::move(*addr));
  auto conn = co_await with_timeout(std::move(attempt), kLinkConnectLimit);
  if (!conn) {
    if (conn.error().is(ErrorKind::kTimeout))
      co_return fail(ErrorKind::kTimeout, "устройство не ответило за 15 с");
    co_return fail(err_connect(std::move(conn).error()));
  }
  node->env->log(fmt::format("link: соединение с {} ({})", short_id(device_id), conn_path_text(*conn)));
  {
    auto guard = co_await node->conn_cache_mu.lock();
    node->conn_cache.insert_or_assign(device_id, *conn);
  }
  co_return std::move(*conn);
}

bool conn_try_close(LinkNode& node, std::string_view device_id, uint64_t code, std::string_view reason) {
  auto guard = node.conn_cache_mu.try_lock();
  if (!guard) return false;
  auto it = node.conn_cache.find(std::string(device_id));
  if (it == node.conn_cache.end()) return true;
  p2p::Connection conn = it->second;
  node.conn_cache.erase(it);
  guard->unlock();
  conn.close(code, reason);
  return true;
}

void conn_close_removed(const Link& node, std::string device_id) {
  if (conn_try_close(*node, device_id, 0, "removed")) return;
  // The cache is busy (a lookup or a connect's insertion): close it a moment later. The
  // connect lock is taken first, so an attempt that is dialling now lands in the cache
  // before this task looks.
  auto task = [](Link node, std::string device_id) -> asio::awaitable<void> {
    auto slot = conn_slot(*node, device_id);
    auto connect_guard = co_await slot->lock.lock();
    std::optional<p2p::Connection> conn;
    {
      auto guard = co_await node->conn_cache_mu.lock();
      auto it = node->conn_cache.find(device_id);
      if (it != node->conn_cache.end()) {
        conn = it->second;
        node->conn_cache.erase(it);
      }
    }
    if (conn) conn->close(0, "removed");
  };
  spawn(node->executor, task(node, std::move(device_id)), "conn-close-removed");
}

IncomingConn::IncomingConn(const Link& node, std::string device_id, p2p::Connection conn) : node_(node) {
  std::lock_guard lock(node->incoming_mu);
  key_ = node->incoming_next++;
  node->incoming.emplace(key_, std::make_pair(std::move(device_id), std::move(conn)));
}

IncomingConn::~IncomingConn() {
  Link node = node_.lock();
  if (!node) return;
  std::optional<p2p::Connection> dropped;  // released after the lock
  std::lock_guard lock(node->incoming_mu);
  if (auto it = node->incoming.find(key_); it != node->incoming.end()) {
    dropped = std::move(it->second.second);
    node->incoming.erase(it);
  }
}

void conn_close_device(const Link& node, std::string device_id) {
  std::vector<p2p::Connection> open;
  {
    std::lock_guard lock(node->incoming_mu);
    for (const auto& [key, entry] : node->incoming) {
      if (entry.first == device_id) open.push_back(entry.second);
    }
  }
  for (auto& c : open) c.close(0, "removed");
  conn_close_removed(node, std::move(device_id));
}

size_t conn_close_all_for_resume(LinkNode& node) {
  auto guard = node.conn_cache_mu.try_lock();
  if (!guard) return 0;
  std::map<std::string, p2p::Connection> all;
  all.swap(node.conn_cache);
  guard->unlock();
  for (auto& [id, conn] : all) conn.close(0, "resume");
  return all.size();
}

}  // namespace korvel
